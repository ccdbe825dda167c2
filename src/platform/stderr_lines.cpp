#include "platform/stderr_lines.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "json/utf8.hpp"

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_held;  // with its line feed; empty when nothing is held

// Writes every byte of the pieces, resuming after partial writes.
void write_pieces(iovec* pieces, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(STDERR_FILENO, pieces, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}

iovec piece(std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

void send_held_locked() {
    if (g_held.empty()) return;
    iovec pieces[] = {piece(g_held)};
    write_pieces(pieces, 1);
    g_held.clear();
}

}  // namespace

void write_stderr_line(std::string_view line) {
    const std::string shown = json::escape_control_characters(line);
    std::lock_guard lock(g_mutex);
    iovec pieces[] = {piece(g_held), piece(shown), piece("\n")};
    write_pieces(pieces, 3);
    g_held.clear();
}

void hold_stderr_line(std::string_view line) {
    std::string shown = json::escape_control_characters(line);
    shown.push_back('\n');
    std::lock_guard lock(g_mutex);
    send_held_locked();
    g_held = std::move(shown);
}

void release_held_stderr_line() {
    std::lock_guard lock(g_mutex);
    send_held_locked();
}

}  // namespace platform
