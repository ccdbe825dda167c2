#pragma once
// What the reading tools share about a file's bytes: telling text from
// binary, the UTF-8 check with its description, splitting lines and the
// content hash.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace tools {

// Only this many leading bytes are inspected for a NUL.
inline constexpr std::size_t binary_probe_bytes = 8192;

// A NUL among the first binary_probe_bytes bytes.
bool looks_binary(std::string_view bytes);

// Nothing for valid UTF-8; otherwise a description of the first invalid
// sequence: "invalid utf-8 sequence of {n} bytes from index {i}", or
// "incomplete utf-8 byte sequence from index {i}" when the text ends inside
// a sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

// The line feeds in [from, from + count), counted sixteen bytes at a time
// where the CPU has SSE2 (every x86-64 does): a count byte by byte is not
// vectorised at -O2, and numbering lines counts every line feed before them.
std::size_t count_line_feeds(const char* from, std::size_t count);

// The lines of a text: each ends at "\n", a "\r" right before it belongs to
// the terminator, a last line without terminator counts, and a final
// terminator starts no further line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tools
