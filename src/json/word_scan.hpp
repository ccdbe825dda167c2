#pragma once
// Eight bytes at a time: tests on one 64-bit word that tell whether any of
// its bytes is a given byte, a control byte or a non-ASCII byte. The writer
// skips the plain stretches of a string this way; the readers, the UTF-8
// check and the character count sixteen bytes at a time where the processor
// has the instructions (next_string_stop, non_ascii_mask).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes a string holds as they are, which the readers pass over:
// printable ASCII but the quote and the backslash.
inline constexpr auto kReadsPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

inline std::uint64_t load(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// One bit per byte of the 16 at `p` (lowest bit first) that is not ASCII.
inline unsigned non_ascii_mask(const char* p) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#else
    unsigned mask = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (static_cast<unsigned char>(p[i]) >= 0x80) mask |= 1U << i;
    }
    return mask;
#endif
}

// None of the 8 bytes needs escaping when written: no quote, backslash or
// control byte.
inline bool writes_plain(const char* p) {
    const std::uint64_t v = load(p);
    return (has_byte(v, '"') | has_byte(v, '\\') | has_control(v)) == 0;
}

// The first byte at or after `p` that a string cannot simply hold: a
// quote, a backslash, a control byte or a non-ASCII byte; `end` if none.
inline const char* next_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Compared as signed bytes, every non-ASCII byte is below the space too.
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmplt_epi8(v, space));
        const int mask = _mm_movemask_epi8(stops);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    for (; end - p >= 8; p += 8) {
        const std::uint64_t v = load(p);
        if (((has_byte(v, '"') | has_byte(v, '\\') | has_control(v) | v) & kHighs) != 0) break;
    }
#endif
    while (p != end && kReadsPlain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

}  // namespace json::word_scan
