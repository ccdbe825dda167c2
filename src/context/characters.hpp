#pragma once
// Character counts in the context subsystem are counts of Unicode scalar
// values; cuts fall between characters, never inside one.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace context {

std::uint64_t character_count(std::string_view text);
// Byte offset of character `count` (the text's length when it is shorter).
std::size_t byte_offset_of_character(std::string_view text, std::uint64_t count);

}  // namespace context
