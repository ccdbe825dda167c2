#include "tools/text_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "editing/content_hash.hpp"
#include "json/utf8.hpp"

namespace tools {

bool looks_binary(std::string_view bytes) {
    const std::size_t probe = std::min(bytes.size(), binary_probe_bytes);
    return probe != 0 && std::memchr(bytes.data(), 0, probe) != nullptr;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const json::Utf8Check check = json::check_utf8(bytes);
    if (check.valid_up_to == bytes.size()) return std::nullopt;
    const std::string index = std::to_string(check.valid_up_to);
    if (check.error_length == 0) return "incomplete utf-8 byte sequence from index " + index;
    return "invalid utf-8 sequence of " + std::to_string(check.error_length) + " bytes from index " + index;
}

std::size_t count_line_feeds(const char* from, std::size_t count) {
    std::size_t total = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    while (count - i >= 16) {
        // Each byte of the tally counts one lane's feeds: 255 blocks at
        // most before it would wrap.
        const std::size_t blocks = std::min<std::size_t>((count - i) / 16, 255);
        __m128i tally = _mm_setzero_si128();
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            tally = _mm_sub_epi8(tally, _mm_cmpeq_epi8(bytes, feed));
        }
        // The sums of the two halves' bytes, each at most 8 * 255.
        const __m128i sums = _mm_sad_epu8(tally, _mm_setzero_si128());
        total += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    return total + static_cast<std::size_t>(std::count(from + i, from + count, '\n'));
}

namespace {

// Calls `line_feed(at)` for each line feed in `text`, in order. Files have a
// line feed every few dozen bytes: looking for one at a time costs a call
// per line, while sixteen bytes are compared at once here.
template <class LineFeed>
void for_each_line_feed(std::string_view text, LineFeed&& line_feed) {
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    for (; text.size() - at >= 16; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, feed))); mask != 0;
             mask &= mask - 1) {
            line_feed(at + static_cast<std::size_t>(std::countr_zero(mask)));
        }
    }
#endif
    for (; at < text.size(); ++at) {
        if (text[at] == '\n') line_feed(at);
    }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(count_line_feeds(text.data(), text.size()) + 1);
    std::size_t start = 0;
    for_each_line_feed(text, [&](std::size_t end) {
        std::size_t line_end = end;
        if (line_end > start && text[line_end - 1] == '\r') --line_end;
        lines.push_back(text.substr(start, line_end - start));
        start = end + 1;
    });
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// One content hash for reading and editing: what read_file reports is what
// the edit tools compare against.
std::string sha256_hex(std::string_view bytes) { return editing::content_hash(bytes); }

}  // namespace tools
