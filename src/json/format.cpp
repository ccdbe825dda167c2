#include "json/format.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "json/error.hpp"
#include "json/hex.hpp"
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

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The letter after the backslash of each control byte's escape; 'u' for
// those written \u00XX.
constexpr std::array<char, 0x20> kControlEscapes = [] {
    std::array<char, 0x20> letters{};
    letters.fill('u');
    letters['\b'] = 'b';
    letters['\t'] = 't';
    letters['\n'] = 'n';
    letters['\f'] = 'f';
    letters['\r'] = 'r';
    return letters;
}();

// The bytes an escape adds to a byte that needs one.
inline std::size_t escape_extra(unsigned char c) { return c < 0x20 && kControlEscapes[c] == 'u' ? 5 : 1; }

// Writes the escape of `c` at `out` and returns the end of it.
inline char* put_escape(char* out, unsigned char c) {
    *out++ = '\\';
    if (c >= 0x20) {
        *out++ = static_cast<char>(c);
        return out;
    }
    *out++ = kControlEscapes[c];
    if (kControlEscapes[c] == 'u') {
        const char digits[4] = {'0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
        std::memcpy(out, digits, 4);
        out += 4;
    }
    return out;
}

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
        if (needs_escape(static_cast<unsigned char>(p[i]))) mask |= 1U << i;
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
        if (needs_escape(static_cast<unsigned char>(*p))) size += extra(static_cast<unsigned char>(*p));
    }
    return size;
}

}  // namespace

std::size_t quoted_size(std::string_view text) { return escaped_size(text, escape_extra) + 2; }

std::size_t twice_quoted_size(std::string_view text) {
    // An escape's backslash, and the quote or backslash it stands for, are
    // escaped again: \" and \\ become 4 bytes, \n 3, \u00XX 7.
    const auto extra = [](unsigned char c) -> std::size_t {
        if (c >= 0x20) return 3;
        return kControlEscapes[c] == 'u' ? 6 : 2;
    };
    // The quotes around the text come back as \" each, inside new quotes.
    return escaped_size(text, extra) + 6;
}

// The exact size is counted first, so that the text is written in place
// with no check of room at each escape.
void append_quoted(std::string& out, std::string_view text) {
    const std::size_t at = out.size();
    const std::size_t size = quoted_size(text);
    out.resize_and_overwrite(at + size, [&](char* buffer, std::size_t) {
        char* o = buffer + at;
        *o++ = '"';
        const char* p = text.data();
        const char* const end = p + text.size();
        const char* run = p;
        // Unescaped runs go out whole.
        const auto escape = [&](const char* byte) {
            std::memcpy(o, run, static_cast<std::size_t>(byte - run));
            o = put_escape(o + (byte - run), static_cast<unsigned char>(*byte));
            run = byte + 1;
        };
        for (; end - p >= static_cast<std::ptrdiff_t>(kBlock); p += kBlock) {
            for (unsigned mask = escape_mask(p); mask != 0; mask &= mask - 1) escape(p + std::countr_zero(mask));
        }
        for (; p < end; ++p) {
            if (needs_escape(static_cast<unsigned char>(*p))) escape(p);
        }
        std::memcpy(o, run, static_cast<std::size_t>(end - run));
        o += end - run;
        *o++ = '"';
        return static_cast<std::size_t>(o - buffer);
    });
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
