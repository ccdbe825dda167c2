#include "json/code_points.hpp"

#include <cstring>

#include "json/utf8.hpp"

namespace json {

namespace {

bool is_ascii_block(std::string_view text, std::size_t pos) {
    if (text.size() - pos < 8) return false;
    std::uint64_t v = 0;
    std::memcpy(&v, text.data() + pos, 8);
    return (v & 0x8080808080808080ULL) == 0;
}

// Moves past one character: an ASCII byte alone, anything else through the
// decoder.
void step_code_point(std::string_view text, std::size_t& pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
    } else {
        next_code_point(text, pos);
    }
}

}  // namespace

std::uint64_t count_code_points(std::string_view text) {
    std::uint64_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Runs of ASCII are taken eight bytes at a time while they last.
        if (is_ascii_block(text, pos)) {
            pos += 8;
            n += 8;
            continue;
        }
        step_code_point(text, pos);
        ++n;
    }
    return n;
}

std::size_t code_point_offset(std::string_view text, std::uint64_t count) {
    std::size_t pos = 0;
    for (std::uint64_t n = 0; n < count && pos < text.size(); ++n) step_code_point(text, pos);
    return pos;
}

}  // namespace json
