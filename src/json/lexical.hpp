#pragma once
// The lexical rules of JSON text, written once for every walker over it:
// the strict reader (text_reader.hpp), which builds values and words
// faults; the quick first pass (skim.hpp), which answers "same as the
// strict reader" or "not sure"; the compact-form check (compact_form.hpp),
// which measures what the writer would write; and the journal's line-head
// scanner. What a byte means (white space, an escape, a number's next
// character, a UTF-8 character, a surrogate pair, how deep containers may
// nest) is decided here; each walker decides only what to make of it.
// Everything is inline, so a walker pays what its own spelling cost.

#include <array>
#include <cstddef>
#include <cstdint>

#include "json/hex.hpp"
#include "json/utf8.hpp"

namespace json::lexical {

// Why a scan stopped short of a whole token.
enum class Fault : unsigned char {
    none,
    ended,           // the text ended inside the token
    bad_byte,        // `stop` is the byte that cannot stand there
    lone_surrogate,  // a surrogate half without its partner; `stop` is just past its digits
    unpaired,        // `stop` is the byte where a leading surrogate's partner should begin
};

// ------------------------------------------------------------ white space

[[gnu::always_inline]] constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte at or after `p` that is not white space; `end` when none.
[[gnu::always_inline]] inline const char* skip_space(const char* p, const char* end) {
    // Compact text has none: one test for the usual case.
    if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
    while (p != end && is_space(*p)) ++p;
    return p;
}

[[gnu::always_inline]] constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- escapes

// The byte an escape of one character stands for, by the byte after its
// backslash; 0 where that byte starts no such escape ('u' starts the
// longer \uXXXX form, read by scan_hex_escape).
inline constexpr auto kEscapedByte = [] {
    std::array<char, 256> escaped{};
    escaped['"'] = '"';
    escaped['\\'] = '\\';
    escaped['/'] = '/';
    escaped['b'] = '\b';
    escaped['f'] = '\f';
    escaped['n'] = '\n';
    escaped['r'] = '\r';
    escaped['t'] = '\t';
    return escaped;
}();

[[gnu::always_inline]] constexpr bool is_single_escape(char after_backslash) {
    return kEscapedByte[static_cast<unsigned char>(after_backslash)] != 0;
}

// The bytes the writer escapes: those a string cannot hold as they are.
// The slash, which has an escape, is written as it stands.
constexpr bool writes_escaped(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The letter the writer puts after the backslash of a byte it escapes: that
// of the byte's escape of one character, or 'u' for the \u00XX form (hex
// digits in lower case) where the byte has none.
inline constexpr auto kEscapeLetter = [] {
    std::array<char, '\\' + 1> letters{};
    for (unsigned c = 0; c < letters.size(); ++c) {
        if (writes_escaped(static_cast<unsigned char>(c))) letters[c] = 'u';
    }
    for (unsigned after = 0; after < kEscapedByte.size(); ++after) {
        const auto byte = static_cast<unsigned char>(kEscapedByte[after]);
        if (byte != 0 && writes_escaped(byte)) letters[byte] = static_cast<char>(after);
    }
    return letters;
}();

// The four hex digits of the \u form of a byte the writer writes so.
constexpr std::array<char, 4> written_hex_escape(unsigned char c) {
    return {'0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
}

constexpr bool is_leading_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_trailing_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

struct HexEscape {
    const char* stop = nullptr;  // past the escape (or the pair), or where it failed
    Fault fault = Fault::none;
    char32_t code_point = 0;
};

// The rest of a \uXXXX escape, `p` just after its 'u': four hex digits of
// either case, and after a leading surrogate the \uXXXX of the trailing one
// it must pair with into one code point. A trailing surrogate alone, or a
// leading one followed by anything but a trailing one, is a lone surrogate.
constexpr HexEscape scan_hex_escape(const char* p, const char* end) {
    const auto hex4 = [end](const char*& at, std::uint32_t& out) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k, ++at) {
            if (at == end) return Fault::ended;
            const int digit = hex_digit_value(*at);
            if (digit < 0) return Fault::bad_byte;
            v = (v << 4) | static_cast<std::uint32_t>(digit);
        }
        out = v;
        return Fault::none;
    };
    std::uint32_t unit = 0;
    if (const Fault f = hex4(p, unit); f != Fault::none) return {p, f, 0};
    if (is_trailing_surrogate(unit)) return {p, Fault::lone_surrogate, 0};
    if (!is_leading_surrogate(unit)) return {p, Fault::none, unit};
    for (const char expected : {'\\', 'u'}) {
        if (p == end) return {p, Fault::ended, 0};
        if (*p != expected) return {p, Fault::unpaired, 0};
        ++p;
    }
    std::uint32_t low = 0;
    if (const Fault f = hex4(p, low); f != Fault::none) return {p, f, 0};
    if (!is_trailing_surrogate(low)) return {p, Fault::lone_surrogate, 0};
    return {p, Fault::none, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)};
}

// ------------------------------------------------------------------ UTF-8

struct Utf8Char {
    std::size_t length = 0;  // of the whole character; 0 when it is not one
    std::size_t fault = 0;   // when not: the offset of the first byte that does not fit
    bool ended = false;      // when not: the text ended inside the character
};

// The character at `p`, whose first byte is not ASCII: well formed, not an
// overlong form, a surrogate or past U+10FFFF.
[[gnu::always_inline]] constexpr Utf8Char scan_utf8_char(const char* p, const char* end) {
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(*p));
    if (lead.length < 2) return {0, 0, false};
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (p + k == end) return {0, k, true};
        if (!fits_utf8_lead(lead, k, static_cast<unsigned char>(p[k]))) return {0, k, false};
    }
    return {lead.length, 0, false};
}

// ---------------------------------------------------------------- numbers

struct NumberLexeme {
    const char* stop = nullptr;  // past the number, or where it failed
    Fault fault = Fault::none;
    bool negative = false;
    bool integer = true;         // neither a fraction nor an exponent
    bool overflow = false;       // the integer digits' magnitude passes 64 bits
    std::uint64_t magnitude = 0; // of the integer digits, when it does not
};

// The number at `p`, whose first byte is a minus or a digit: an optional
// minus, zero or digits without a leading zero, then an optional fraction
// of at least one digit, then an optional exponent (e or E, an optional
// sign, at least one digit). What follows the number is not looked at.
[[gnu::always_inline]] inline NumberLexeme scan_number(const char* p, const char* end) {
    NumberLexeme n;
    const auto fail = [&n](const char* at, Fault fault) {
        n.stop = at;
        n.fault = fault;
        return n;
    };
    if (p != end && *p == '-') {
        n.negative = true;
        ++p;
    }
    if (p == end) return fail(p, Fault::ended);
    if (*p == '0') {
        ++p;
        if (p != end && is_digit(*p)) return fail(p, Fault::bad_byte);
    } else if (is_digit(*p)) {
        // Nineteen digits always fit 64 bits: only later ones are checked.
        const char* const fits = p + (end - p < 19 ? end - p : 19);
        std::uint64_t v = 0;
        for (; p != fits && is_digit(*p); ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        for (; p != end && is_digit(*p); ++p) {
            const auto digit = static_cast<std::uint64_t>(*p - '0');
            n.overflow = n.overflow || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, digit, &v);
        }
        n.magnitude = v;
    } else {
        return fail(p, Fault::bad_byte);
    }
    if (p != end && *p == '.') {
        n.integer = false;
        ++p;
        if (p == end) return fail(p, Fault::ended);
        if (!is_digit(*p)) return fail(p, Fault::bad_byte);
        while (p != end && is_digit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        n.integer = false;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end) return fail(p, Fault::ended);
        if (!is_digit(*p)) return fail(p, Fault::bad_byte);
        while (p != end && is_digit(*p)) ++p;
    }
    n.stop = p;
    return n;
}

// Whether a number is read as an integer (held unsigned when it is not
// below zero, "-0" among those, else signed) rather than as a double.
constexpr bool reads_as_integer(const NumberLexeme& n) {
    return n.fault == Fault::none && n.integer && !n.overflow &&
           (!n.negative || n.magnitude <= (std::uint64_t{1} << 63));
}

// ---------------------------------------------------------------- nesting

// Containers may nest 127 deep; the one that would take the 128th level is
// refused.
inline constexpr int kDepthBudget = 128;

// How many more containers may be opened where a reader with `depth_budget`
// left (TextReader::depth_budget()) stands, `opened` of them already opened
// by the walker asking: as many as TextReader::enter() grants, so a walker
// that goes ahead of the reader refuses where the reader would.
constexpr int containers_left(int depth_budget, int opened = 0) { return depth_budget - 1 - opened; }

}  // namespace json::lexical
