#pragma once
// UTF-8 helpers shared by the reader and the protocol's line handling.

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

// What the first byte of a UTF-8 sequence says about the sequence: its
// length (1 for ASCII, 0 for a byte that starts no sequence) and the range
// its second byte must fall in, which rules out overlong forms, UTF-16
// surrogates and code points past U+10FFFF. Later bytes are 80..BF.
struct Utf8Lead {
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char c) {
    if (c < 0x80) return {1};
    if (c >= 0xC2 && c <= 0xDF) return {2};
    using Byte = unsigned char;
    if (c >= 0xE0 && c <= 0xEF) return {3, Byte(c == 0xE0 ? 0xA0 : 0x80), Byte(c == 0xED ? 0x9F : 0xBF)};
    if (c >= 0xF0 && c <= 0xF4) return {4, Byte(c == 0xF0 ? 0x90 : 0x80), Byte(c == 0xF4 ? 0x8F : 0xBF)};
    return {0};

}

// Whether `b` may stand at position `k` (1 or later) of a sequence that
// `lead` starts.
constexpr bool fits_utf8_lead(const Utf8Lead& lead, std::size_t k, unsigned char b) {
    return k == 1 ? b >= lead.second_low && b <= lead.second_high : b >= 0x80 && b <= 0xBF;
}

// Unicode White_Space (tab through carriage return, space, NEL, no-break
// space, the Zs spaces, line and paragraph separators).
bool is_unicode_space(char32_t cp);

// The text without leading and trailing Unicode white space. The text must
// be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// Valid UTF-8 copy of arbitrary bytes: each maximal invalid sequence becomes
// U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// How far a text is valid UTF-8. `error_length` 0 with `valid_up_to` short of
// the end means the text ends inside a character that more bytes may still
// complete; otherwise it is the length of the bad sequence (its maximal
// subpart) at `valid_up_to`.
struct Utf8Check {
    std::size_t valid_up_to = 0;
    std::size_t error_length = 0;
};
Utf8Check check_utf8(std::string_view text);

// The longest start of `text` no longer than `limit` bytes that does not
// end inside a character: a text cut there stays UTF-8 when it was.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// The character starting at `pos`, which moves past it. A byte that starts
// no valid sequence reads as U+FFFD and is passed over alone.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Code points of a text (invalid bytes as above), and back.
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view code_points);

// The text as a diagnostic line shows it, whatever it holds: each control
// character (U+0000 to U+001F, U+007F to U+009F) becomes a visible escape
// (\n, \r, \t, \x1b, \u{9b}) and each byte that starts no valid UTF-8
// sequence becomes \xNN; everything else, valid multi-byte characters and
// backslashes included, is kept as it is. The result holds no line break
// and no byte a terminal acts on.
std::string escape_control_characters(std::string_view text);

// Appends the UTF-8 encoding of one code point (which must be a Unicode
// scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace json
