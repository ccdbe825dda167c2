#include "tools/text_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "editing/content_hash.hpp"
#include "json/utf8.hpp"

namespace tools {

std::expected<void, platform::IoError> read_up_to(int fd, std::string& out, std::size_t cap, std::size_t size_hint) {
    const std::size_t base = out.size();
    std::size_t total = 0;
    // One byte past the expected size, so end of file shows in one call.
    std::size_t room = std::min(cap, size_hint == static_cast<std::size_t>(-1) ? size_hint : size_hint + 1);
    if (room == 0 && cap != 0) room = std::min<std::size_t>(cap, 64 * 1024);
    std::optional<platform::IoError> failure;
    bool ended = false;
    // The buffer grows without being zero-filled first: a reused buffer is
    // not written twice, and every byte kept is one read() wrote.
    for (;;) {
        out.resize_and_overwrite(base + room, [&](char* data, std::size_t) {
            while (total < room) {
                const ssize_t got = ::read(fd, data + base + total, room - total);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    failure = platform::last_io_error();
                    break;
                }
                if (got == 0) {
                    ended = true;
                    break;
                }
                total += static_cast<std::size_t>(got);
            }
            return base + total;
        });
        if (failure) return std::unexpected(*failure);
        if (ended || total >= cap) return {};
        room = std::min(cap, std::max<std::size_t>(room * 2, 64 * 1024));
    }
}

bool looks_binary(std::string_view bytes) {
    const std::size_t probe = std::min(bytes.size(), binary_probe_bytes);
    return probe != 0 && std::memchr(bytes.data(), 0, probe) != nullptr;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const json::Utf8Check check = json::check_utf8(bytes);
    if (check.valid_up_to == bytes.size()) return std::nullopt;
    const std::string index = std::to_string(check.valid_up_to);
    if (check.error_length == 0) return "incomplete utf-8 byte sequence from index " + index;
    return "invalid utf-8 sequence of " + std::to_string(check.error_length) + " bytes from index " + index;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t line_end = end;
        if (line_end > start && text[line_end - 1] == '\r') --line_end;
        lines.push_back(text.substr(start, line_end - start));
        start = end + 1;
    }
    return lines;
}

// One content hash for reading and editing: what read_file reports is what
// the edit tools compare against.
std::string sha256_hex(std::string_view bytes) { return editing::content_hash(bytes); }

}  // namespace tools
