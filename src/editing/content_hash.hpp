#pragma once
// The content hash of a file: SHA-256 of its bytes exactly as stored, as 64
// lowercase hexadecimal characters. Callers compare it as plain text, so an
// upper-case hash never matches.

#include <string>
#include <string_view>

namespace editing {

std::string content_hash(std::string_view bytes);

}  // namespace editing
