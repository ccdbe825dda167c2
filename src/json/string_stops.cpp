#include "json/string_stops.hpp"

#include <cstdint>

#include "json/word_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace json::string_stops {

namespace {

#if defined(__SSE2__)
// Of the stops of a block of `width` bytes at `p` (bit k for its byte k:
// quotes, controls, non-ASCII bytes and backslashes), the first the caller
// must look at; nothing when all were escapes it may pass.
inline const char* first_stop(const char* p, std::uint32_t stops, std::uint32_t backslashes, int width,
                              const Passable& passable, bool& escaped) {
    while (stops != 0) {
        const int at = __builtin_ctz(stops);
        // Anything but a backslash, an escape whose end is in the next
        // block, and any escape not to be passed are the caller's.
        if ((backslashes >> at & 1U) == 0 || at == width - 1 || !passable[static_cast<unsigned char>(p[at + 1])]) {
            return p + at;
        }
        escaped = true;
        // The escaped byte is no stop, even a quote or a backslash.
        stops &= ~(std::uint32_t{3} << at);
    }
    return nullptr;
}

const char* next_stop_narrow(const char* p, const char* end, const Passable& passable, bool& escaped) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto backslashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
        // Compared as signed bytes, every non-ASCII byte is below the space too.
        const auto stops = static_cast<unsigned>(_mm_movemask_epi8(
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmplt_epi8(v, space)))) |
                           backslashes;
        if (const char* stop = first_stop(p, stops, backslashes, 16, passable, escaped)) return stop;
        p += 16;
    }
    return word_scan::next_string_stop(p, end);
}

// The same, 32 bytes at a time where the CPU has AVX2: journal strings
// are mostly long runs of plain text, which this passes in half the steps.
__attribute__((target("avx2"))) const char* next_stop_wide(const char* p, const char* end,
                                                           const Passable& passable, bool& escaped) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const auto backslashes = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, backslash)));
        // Compared as signed bytes, every non-ASCII byte is below the space too.
        const auto stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                               _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpgt_epi8(space, v)))) |
                           backslashes;
        if (const char* stop = first_stop(p, stops, backslashes, 32, passable, escaped)) return stop;
        p += 32;
    }
    return next_stop_narrow(p, end, passable, escaped);
}

// Judged once; before then (a scan in another file's start-up) the narrow
// scan serves.
const bool kWideStops = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

const char* next_stop(const char* p, const char* end, const Passable& passable, bool& escaped) {
#if defined(__SSE2__)
    return kWideStops ? next_stop_wide(p, end, passable, escaped) : next_stop_narrow(p, end, passable, escaped);
#else
    (void)passable;
    (void)escaped;
    return word_scan::next_string_stop(p, end);
#endif
}

}  // namespace json::string_stops
