#pragma once
// Counting and cutting a text by characters. Counts of characters are
// counts of Unicode scalar values, never of bytes, and each character is
// read as json::next_code_point reads it, so a byte that starts no valid
// sequence is one character.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json {

// The number of characters in a text.
std::uint64_t count_code_points(std::string_view text);

// The byte offset at which character `count` of a text starts: the text's
// length when it has fewer. A cut there never splits a character.
std::size_t code_point_offset(std::string_view text, std::uint64_t count);

}  // namespace json
