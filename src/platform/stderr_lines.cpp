/*
 * Escapes each line, then under one mutex either adds it to a shared buffer or writes it behind
 * that buffer's contents, so lines go out in the order they took the lock. A line waits when it is
 * held or when its thread is the recorded batcher. Helpers ending in _locked, and batching_here,
 * need the mutex already held.
 */
#include "platform/stderr_lines.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "json/utf8.hpp"

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_waiting;       // held and batched lines, each with its line feed
std::thread::id g_batcher;   // the thread whose lines wait; none when no one batches
constexpr std::size_t kBatchLimit = 64 * 1024;

// Writes every byte of the pieces, resuming after partial writes.
void write_pieces(iovec* pieces, int count) {
    while (count > 0) {
        const ssize_t n = ::writev(STDERR_FILENO, pieces, count);
        if (n < 0 && errno == EINTR) continue;
        // The rest is dropped: callers clear the buffer whatever happened here, so no line is sent
        // twice.
        if (n <= 0) return;
        auto left = static_cast<std::size_t>(n);
        // With pieces of 10, 5 and 1 bytes and n = 12, the first is skipped and the second resumes
        // at its byte 2 with 3 left. Empty pieces are skipped too.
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

// A default id equals no running thread's, so this is false while no one batches.
bool batching_here() { return g_batcher == std::this_thread::get_id(); }

void send_waiting_locked() {
    if (g_waiting.empty()) return;
    iovec pieces[] = {piece(g_waiting)};
    write_pieces(pieces, 1);
    g_waiting.clear();
}

void add_line_locked(std::string_view line) {
    g_waiting.append(line);
    g_waiting.push_back('\n');
}

}  // namespace

void write_stderr_line(std::string_view text) {
    const std::string line = json::escape_control_characters(text);
    std::lock_guard lock(g_mutex);
    if (batching_here()) {
        add_line_locked(line);
        if (g_waiting.size() >= kBatchLimit) send_waiting_locked();
        return;
    }
    iovec pieces[] = {piece(g_waiting), piece(line), piece("\n")};
    write_pieces(pieces, 3);
    g_waiting.clear();
}

void hold_stderr_line(std::string text) {
    const std::string line = json::escape_control_characters(text);
    std::lock_guard lock(g_mutex);
    if (!batching_here()) send_waiting_locked();
    add_line_locked(line);
}

void release_held_stderr_line() {
    std::lock_guard lock(g_mutex);
    if (!batching_here()) send_waiting_locked();
}

void flush_stderr_lines() {
    std::lock_guard lock(g_mutex);
    send_waiting_locked();
}

void begin_stderr_batch() {
    std::lock_guard lock(g_mutex);
    g_batcher = std::this_thread::get_id();
}

void end_stderr_batch() {
    std::lock_guard lock(g_mutex);
    send_waiting_locked();
    // A call from another thread sends the lines but leaves the batch open.
    if (batching_here()) g_batcher = std::thread::id();
}

}  // namespace platform
