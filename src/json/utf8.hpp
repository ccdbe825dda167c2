#pragma once
// UTF-8 helpers shared by the reader and the protocol's line handling.

#include <string>
#include <string_view>

namespace json {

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
