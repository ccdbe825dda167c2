#include "tools/text_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "editing/content_hash.hpp"

namespace tools {

std::expected<void, platform::IoError> read_up_to(int fd, std::string& out, std::size_t cap, std::size_t size_hint) {
    const std::size_t base = out.size();
    std::size_t total = 0;
    // One byte past the expected size, so end of file shows in one call.
    std::size_t room = std::min(cap, size_hint == static_cast<std::size_t>(-1) ? size_hint : size_hint + 1);
    if (room == 0 && cap != 0) room = std::min<std::size_t>(cap, 64 * 1024);
    out.resize(base + room);
    while (total < cap) {
        if (total == room) {
            room = std::min(cap, std::max<std::size_t>(room * 2, 64 * 1024));
            out.resize(base + room);
        }
        const ssize_t got = ::read(fd, out.data() + base + total, room - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            out.resize(base + total);
            return std::unexpected(platform::last_io_error());
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    out.resize(base + total);
    return {};
}

bool looks_binary(std::string_view bytes) {
    const std::size_t probe = std::min(bytes.size(), binary_probe_bytes);
    return probe != 0 && std::memchr(bytes.data(), 0, probe) != nullptr;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The valid range of the second byte depends on the lead byte; the
        // other continuation bytes are 0x80..0xBF.
        std::size_t width = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        const auto invalid = [&](std::size_t length) {
            return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(i);
        };
        if (width == 0) return invalid(1);
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const unsigned char c = s[i + k];
            const unsigned char low = k == 1 ? lo : 0x80;
            const unsigned char high = k == 1 ? hi : 0xBF;
            if (c < low || c > high) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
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
