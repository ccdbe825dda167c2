#include "json/code_points.hpp"

#include <bit>

#include "json/utf8.hpp"
#include "json/word_scan.hpp"

namespace json {

namespace {

constexpr std::size_t kAsciiBlock = 16;

// Passes over the ASCII bytes at `pos`, sixteen at a time while they last,
// but no more than `most`, and returns how many it passed. Each ASCII byte
// is a character of its own wherever a walk stands, so it needs no decoder;
// every other byte is stepped over as the decoder reads it, which keeps
// what invalid text counts as exactly what next_code_point makes of it.
inline std::size_t pass_ascii(std::string_view text, std::size_t pos, std::uint64_t most) {
    const std::size_t start = pos;
    while (text.size() - pos >= kAsciiBlock && most >= kAsciiBlock) {
        const unsigned mask = word_scan::non_ascii_mask(text.data() + pos);
        if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask)) - start;
        pos += kAsciiBlock;
        most -= kAsciiBlock;
    }
    while (pos < text.size() && most > 0 && static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
        --most;
    }
    return pos - start;
}

// The length of the character at `pos` that is not ASCII, as
// next_code_point steps over it: the whole sequence when it is valid UTF-8,
// else the one byte. The same lead and continuation checks as the decoder,
// without building the code point nobody here reads.
inline std::size_t non_ascii_length(std::string_view text, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t left = text.size() - pos;
    const Utf8Lead lead = utf8_lead(*p);
    if (lead.length == 0 || lead.length > left) return 1;
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (!fits_utf8_lead(lead, k, p[k])) return 1;
    }
    return lead.length;
}

}  // namespace

std::uint64_t count_code_points(std::string_view text) {
    std::uint64_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) >= 0x80) {
            pos += non_ascii_length(text, pos);
            ++n;
            continue;
        }
        const std::size_t ascii = pass_ascii(text, pos, text.size());
        pos += ascii;
        n += ascii;
    }
    return n;
}

std::size_t code_point_offset(std::string_view text, std::uint64_t count) {
    std::size_t pos = 0;
    while (count > 0 && pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) >= 0x80) {
            pos += non_ascii_length(text, pos);
            --count;
            continue;
        }
        const std::size_t ascii = pass_ascii(text, pos, count);
        pos += ascii;
        count -= ascii;
    }
    return pos;
}

}  // namespace json
