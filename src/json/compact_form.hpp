#pragma once
// Whether JSON text is already what the writer makes of it. A reader that
// keeps a value only to write it back compactly can then keep the bytes as
// they stand, instead of building the value and writing it again.
//
//   const std::size_t n = json::compact_form_length(text, depth);
//   if (n != 0) keep(text.substr(0, n));  // == json::write_compact(read of it)
//
// Only the forms the writer makes are taken: no white space; object keys
// in byte order, each once and without escapes; strings escaped exactly as
// the writer escapes them (a quote, a backslash, the five control bytes
// that have a letter, other control bytes as lower-case \u00XX, nothing
// else); integers in their shortest form within 64 bits; floats in the
// writer's shortest round-trip form. Everything else is not sure (0),
// though much of it reads and writes back alike: the caller then reads the
// value.

#include <cstddef>
#include <string_view>

namespace json {

// The length of the value at the start of `text` when it is sure that
// json::write_compact of the value TextReader reads there gives exactly
// those bytes, with containers nested at most `depth` deep; 0 otherwise.
// Whatever follows the value is not looked at.
std::size_t compact_form_length(std::string_view text, int depth);

}  // namespace json
