#include "tools/text_file.hpp"

#include <algorithm>
#include <cstring>

#include "editing/content_hash.hpp"
#include "json/utf8.hpp"

namespace tools {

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
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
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
