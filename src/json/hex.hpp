#pragma once
// Lower-case hexadecimal digits, as JSON escapes, diagnostics and digest
// texts (SHA-256 checksums, content hashes) write them.

#include <span>
#include <string>

namespace json {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits a byte, the high half first.
inline std::string lower_hex(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        out += kLowerHexDigits[byte >> 4];
        out += kLowerHexDigits[byte & 0x0F];
    }
    return out;
}

}  // namespace json
