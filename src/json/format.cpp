#include "json/format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "json/error.hpp"
#include "json/hex.hpp"
#include "json/lexical.hpp"
#include "json/value.hpp"
#include "json/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

std::string Error::to_string() const {
    if (!position) return message;
    std::string out = message;
    out += " at line ";
    append_u64(out, position->line);
    out += " column ";
    append_u64(out, position->column);
    return out;
}

void append_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_float(std::string& out, double value) {
    // Shortest round-trip digits come from to_chars; the layout is ours.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    std::size_t n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    int exponent = 0;
    if (p < end) {
        ++p;  // 'e'
        bool negative = *p == '-';
        ++p;  // sign
        std::from_chars(p, end, exponent);
        if (negative) exponent = -exponent;
    }
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            const auto int_digits = static_cast<std::size_t>(exponent) + 1;
            if (n <= int_digits) {
                out.append(digits, n);
                out.append(int_digits - n, '0');
                out += ".0";
            } else {
                out.append(digits, int_digits);
                out += '.';
                out.append(digits + int_digits, n - int_digits);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, n);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    append_u64(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

std::string format_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

namespace {

// The escape of each byte that needs one, padded to eight bytes so that it
// is written with one store whatever its length; the last byte holds the
// length. Bytes written past the length are overwritten by what follows.
constexpr std::size_t kEscapeStore = 8;
constexpr auto kEscapes = [] {
    std::array<std::array<char, kEscapeStore>, '\\' + 1> escapes{};
    for (unsigned c = 0; c < escapes.size(); ++c) {
        const auto byte = static_cast<unsigned char>(c);
        if (!lexical::writes_escaped(byte)) continue;
        auto& e = escapes[c];
        e[0] = '\\';
        e[1] = lexical::kEscapeLetter[c];
        e[kEscapeStore - 1] = 2;
        if (e[1] == 'u') {
            const std::array<char, 4> digits = lexical::written_hex_escape(byte);
            std::copy(digits.begin(), digits.end(), e.begin() + 2);
            e[kEscapeStore - 1] = 6;
        }
    }
    return escapes;
}();

// The length of the escape of a byte that needs one.
inline std::size_t escape_length(unsigned char c) { return static_cast<std::size_t>(kEscapes[c][kEscapeStore - 1]); }

constexpr std::size_t kBlock = 16;

// One bit per byte of the 16 at `p` (lowest bit first) that needs escaping.
// Texts sent to the model are escaped at every step, and texts that are
// JSON themselves hold an escape every few bytes: finding each escape at
// once, sixteen bytes at a time, halves the cost of writing them.
inline unsigned escape_mask(const char* p) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
#else
    unsigned mask = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        if (lexical::writes_escaped(static_cast<unsigned char>(p[i]))) mask |= 1U << i;
    }
    return mask;
#endif
}

// The text's length plus what `extra` gives for each byte that needs an
// escape.
template <class Extra>
std::size_t escaped_size(std::string_view text, Extra extra) {
    std::size_t size = text.size();
    const char* p = text.data();
    const char* const end = p + text.size();
    for (; end - p >= static_cast<std::ptrdiff_t>(kBlock); p += kBlock) {
        for (unsigned mask = escape_mask(p); mask != 0; mask &= mask - 1) {
            size += extra(static_cast<unsigned char>(p[std::countr_zero(mask)]));
        }
    }
    for (; p < end; ++p) {
        if (lexical::writes_escaped(static_cast<unsigned char>(*p))) size += extra(static_cast<unsigned char>(*p));
    }
    return size;
}

}  // namespace

std::size_t quoted_size(std::string_view text) {
    return escaped_size(text, [](unsigned char c) { return escape_length(c) - 1; }) + 2;
}

std::size_t twice_quoted_size(std::string_view text) {
    // An escape's backslash, and the quote or backslash it stands for, are
    // escaped again: \" and \\ become 4 bytes, \n 3, \u00XX 7.
    const auto extra = [](unsigned char c) -> std::size_t {
        if (c >= 0x20) return 3;
        return lexical::kEscapeLetter[c] == 'u' ? 6 : 2;
    };
    // The quotes around the text come back as \" each, inside new quotes.
    return escaped_size(text, extra) + 6;
}

namespace {

// The most a block of `n` bytes writes past where it starts: each byte's
// escape at most six bytes, then a whole block copied after the last one.
constexpr std::size_t block_room(std::size_t n) { return 6 * n + kBlock; }

// Writes the first `n` bytes at `p` (n <= 16), whose bytes that need an
// escape `mask` marks, escaped at `o`, and returns the end of what they
// became. The block is copied whole, and after each escape the block's
// rest is copied whole again right after it, so that a text with an escape
// every few bytes costs two stores an escape instead of a copy of each run
// between them. The 32 bytes from `p` are read and up to block_room(n)
// bytes from `o` are written; what lies past the returned end is left for
// the next block to overwrite.
inline char* put_block(char* o, const char* p, unsigned mask, std::size_t n) {
    std::memcpy(o, p, kBlock);
    // `o` is where byte 0 would land: byte i lands at o + i.
    for (; mask != 0; mask &= mask - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(mask));
        const auto& escape = kEscapes[static_cast<unsigned char>(p[i])];
        char* const at = o + i;
        const auto length = static_cast<std::size_t>(escape[kEscapeStore - 1]);
        std::memcpy(at, escape.data(), kEscapeStore);
        std::memcpy(at + length, p + i + 1, kBlock);
        o += length - 1;
    }
    return o + n;
}

}  // namespace

bool append_plain_quoted(std::string& out, std::string_view text, char before, char after) {
    if (text.size() > kBlock) return false;
    char padded[kBlock];
    std::memset(padded, ' ', sizeof padded);
    if (!text.empty()) std::memcpy(padded, text.data(), text.size());
    if (escape_mask(padded) != 0) return false;
    const std::size_t at = out.size();
    const std::size_t lead = before != '\0' ? 1 : 0;
    const std::size_t trail = after != '\0' ? 1 : 0;
    const std::size_t end = at + lead + text.size() + 2 + trail;
    // With room for the whole padded block it is copied in one store, and
    // what follows the text overwrites its padding; a string that has room
    // for the quoted text alone is not grown for it.
    const std::size_t block_end = at + lead + kBlock + 2 + trail;
    const bool whole_block = out.capacity() >= block_end;
    out.resize_and_overwrite(whole_block ? block_end : end, [&](char* buffer, std::size_t) {
        char* o = buffer + at;
        if (lead != 0) *o++ = before;
        *o++ = '"';
        if (whole_block) {
            std::memcpy(o, padded, kBlock);
        } else if (!text.empty()) {
            std::memcpy(o, text.data(), text.size());
        }
        o += text.size();
        *o++ = '"';
        if (trail != 0) *o = after;
        return end;
    });
    return true;
}

// One pass: sixteen bytes at a time into room that has space for the worst
// a block can become, growing the string only when the text has more
// escapes than its room allows. Counting the exact size first would read a
// long text twice, and it is often read cold.
void append_quoted(std::string& out, std::string_view text) {
    // Keys and most short values need no escape: a request or a record
    // writes thousands of them, and for those the room and block set-up
    // below would cost more than the copy.
    if (append_plain_quoted(out, text, '\0', '\0')) return;
    const char* p = text.data();
    const char* const end = p + text.size();
    bool opened = false;
    bool closed = false;
    // Room that the quoted text may fit is used as it is, like an exact
    // count would; otherwise the string grows for the text and about one
    // escape in eight bytes.
    const auto room_for = [](std::size_t bytes) { return bytes + bytes / 8 + block_room(2 * kBlock) + 2; };
    const bool may_fit = out.capacity() - out.size() >= text.size() + 2;
    std::size_t want = may_fit ? out.capacity() : out.size() + room_for(text.size());
    while (!closed) {
        const std::size_t at = out.size();
        out.resize_and_overwrite(want, [&](char* buffer, std::size_t size) {
            char* o = buffer + at;
            const char* const limit = buffer + size;
            if (!opened) {
                *o++ = '"';
                opened = true;
            }
            // The blocks read up to 32 bytes ahead, so the last 16 to 31
            // bytes go through a padded copy.
            while (end - p >= static_cast<std::ptrdiff_t>(2 * kBlock) &&
                   static_cast<std::size_t>(limit - o) >= block_room(kBlock)) {
                o = put_block(o, p, escape_mask(p), kBlock);
                p += kBlock;
            }
            const auto rest = static_cast<std::size_t>(end - p);
            if (rest < 2 * kBlock && static_cast<std::size_t>(limit - o) > block_room(rest)) {
                // Spaces need no escape, so the padding adds nothing to the masks.
                char padded[3 * kBlock];
                std::memset(padded, ' ', sizeof padded);
                if (rest != 0) std::memcpy(padded, p, rest);
                o = put_block(o, padded, escape_mask(padded), std::min(rest, kBlock));
                if (rest > kBlock) o = put_block(o, padded + kBlock, escape_mask(padded + kBlock), rest - kBlock);
                p = end;
                *o++ = '"';
                closed = true;
                return static_cast<std::size_t>(o - buffer);
            }
            // Too little room is left for whole blocks: byte by byte while
            // the room lasts, so that a string with room for the quoted text
            // is never grown.
            for (; p < end; ++p) {
                const auto c = static_cast<unsigned char>(*p);
                const std::size_t length = lexical::writes_escaped(c) ? escape_length(c) : 1;
                if (static_cast<std::size_t>(limit - o) < length) break;
                if (length == 1) {
                    *o = static_cast<char>(c);
                } else {
                    std::memcpy(o, kEscapes[c].data(), length);
                }
                o += length;
            }
            if (p == end && o < limit) {
                *o++ = '"';
                closed = true;
            }
            return static_cast<std::size_t>(o - buffer);
        });
        want = out.size() + room_for(static_cast<std::size_t>(end - p));
    }
}

namespace {


struct Range {
    char32_t lo, hi;
};

// Combining marks most often met in text; they are shown escaped so a
// message never glues an invisible mark onto its quote.
constexpr Range kCombining[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200C, 0x200C}, {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Characters that print nothing visible: controls, format characters,
// separators other than space, private use and non-characters.
constexpr Range kNonPrinting[] = {
    {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x115F, 0x1160},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200B}, {0x200D, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x3000, 0x3000}, {0x3164, 0x3164}, {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE001F}, {0xE0080, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) {
    for (const auto& r : ranges) {
        if (cp >= r.lo && cp <= r.hi) return true;
    }
    return false;
}

}  // namespace

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = json::next_code_point(text, pos);
        switch (cp) {
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            default: break;
        }
        if (cp != 0x20 && (in_ranges(kNonPrinting, cp) || in_ranges(kCombining, cp))) {
            out += "\\u{";
            char buf[8];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
            out.append(buf, r.ptr);
            out += '}';
            continue;
        }
        append_utf8(out, cp);
    }
    out += '"';
    return out;
}

std::string describe_float(double value) {
    std::string out = "floating point `";
    append_float(out, value);
    out += '`';
    return out;
}

std::string describe_u64(std::uint64_t value) {
    std::string out = "integer `";
    append_u64(out, value);
    out += '`';
    return out;
}

std::string describe_i64(std::int64_t value) {
    std::string out = "integer `";
    append_i64(out, value);
    out += '`';
    return out;
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe(const Value& value) {
    switch (value.kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return describe_bool(value.as_bool());
        case Kind::U64: return describe_u64(value.as_u64());
        case Kind::I64: return describe_i64(value.as_i64());
        case Kind::F64: return describe_float(value.as_f64());
        case Kind::String: return describe_string(value.as_string());
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "null";
}

}  // namespace json
