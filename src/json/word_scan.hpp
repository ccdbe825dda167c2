#pragma once
// Eight bytes at a time: tests on one 64-bit word that tell whether any of
// its bytes is a given byte, a control byte or a non-ASCII byte. The string
// reader and the writer skip the plain stretches of a string this way.

#include <cstdint>
#include <cstring>

namespace json::word_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte that is zero (exact on the lowest such byte,
// which is all callers ask: "is there one").
inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline std::uint64_t has_byte(std::uint64_t v, unsigned char b) { return has_zero_byte(v ^ (kOnes * b)); }
// Bytes below 0x20; only exact for bytes below 0x80, so callers pair it
// with the high-bit test or accept the extra stop.
inline std::uint64_t has_control(std::uint64_t v) { return (v - kOnes * 0x20) & ~v & kHighs; }

inline std::uint64_t load(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// None of the 8 bytes needs escaping when written: no quote, backslash or
// control byte.
inline bool writes_plain(const char* p) {
    const std::uint64_t v = load(p);
    return (has_byte(v, '"') | has_byte(v, '\\') | has_control(v)) == 0;
}

// None of the 8 bytes ends a string, starts an escape, is refused or starts
// a UTF-8 sequence the reader must check: printable ASCII only.
inline bool reads_plain(const char* p) {
    const std::uint64_t v = load(p);
    return ((has_byte(v, '"') | has_byte(v, '\\') | has_control(v) | v) & kHighs) == 0;
}

}  // namespace json::word_scan
