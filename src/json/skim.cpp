#include "json/skim.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

#include "json/lexical.hpp"
#include "json/string_stops.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

namespace {

using lexical::is_digit;

}  // namespace

bool Skimmer::end() {
    skip_whitespace();
    return p_ == end_;
}

bool Skimmer::escape() {
    // At the backslash. Escapes of one character, most of them, first.
    if (end_ - p_ < 2) return false;
    if (lexical::is_single_escape(p_[1])) {
        p_ += 2;
        return true;
    }
    if (p_[1] != 'u') return false;
    const lexical::HexEscape e = lexical::scan_hex_escape(p_ + 2, end_);
    if (e.fault != lexical::Fault::none) return false;
    p_ = e.stop;
    return true;
}

bool Skimmer::string_rest(bool& escaped) {
#if defined(__SSE2__)
    // Most strings are keys, ids and words that end within 32 bytes with
    // nothing to look at before their quote: settled here, a block of 16
    // bytes at a time, without a call. A third of a journal's strings are
    // ids and keys of 16 to 31 bytes.
    for (int block = 0; block < 2 && end_ - p_ >= 16 * (block + 1); ++block) {
        const char* at = p_ + 16 * block;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
        // Compared as signed bytes, every non-ASCII byte is below the space too.
        const auto stops = quotes | static_cast<unsigned>(_mm_movemask_epi8(
                                        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
        if (stops == 0) continue;
        if ((quotes >> __builtin_ctz(stops) & 1U) != 0) {
            p_ = at + __builtin_ctz(stops) + 1;
            return true;
        }
        break;
    }
#endif
    for (;;) {
        p_ = string_stops::next_stop(p_, end_, string_stops::kAnySingleEscape, escaped);
        if (p_ == end_) return false;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            escaped = true;
            if (!escape()) return false;
            continue;
        }
        if (c < 0x20) return false;
        const std::size_t length = lexical::scan_utf8_char(p_, end_).length;
        if (length == 0) return false;
        p_ += length;
    }
}

bool Skimmer::plain_string(std::string_view& out) {
    if (!at('"')) return false;
    const char* start = ++p_;
    bool escaped = false;
    if (!string_rest(escaped) || escaped) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
    return true;
}

bool Skimmer::u64(std::uint64_t& out) {
    if (p_ == end_ || !is_digit(*p_)) return false;
    const lexical::NumberLexeme n = lexical::scan_number(p_, end_);
    // A fraction or an exponent makes it a float.
    if (n.fault != lexical::Fault::none || !n.integer || n.overflow) return false;
    p_ = n.stop;
    out = n.magnitude;
    return true;
}

bool Skimmer::number() {
    const char* start = p_;
    const lexical::NumberLexeme n = lexical::scan_number(p_, end_);
    if (n.fault != lexical::Fault::none) return false;
    p_ = n.stop;
    // Up to 19 characters, sign included, an integer fits 64 bits either way.
    if (n.integer && p_ - start <= 19) return true;
    // Anything else is read as a double: only one that reads cleanly is sure
    // (out of range may be a fault or an underflow to zero).
    double value = 0;
    const auto read = std::from_chars(start, p_, value);
    return read.ec == std::errc() && read.ptr == p_;
}

bool Skimmer::word(std::string_view rest) {
    // At its first byte, which matched.
    ++p_;
    return literal(rest);
}

bool Skimmer::member(std::string_view watched_key, int depth) {
    // Strings, most members, without a call.
    if (at('"')) return string();
    return value(watched_key, depth);
}

bool Skimmer::value(std::string_view watched_key, int depth) {
    skip_whitespace();
    if (p_ == end_) return false;
    switch (*p_) {
        case '"': return string();
        case '{': {
            if (depth <= 0) return false;
            ++p_;
            skip_whitespace();
            if (at('}')) {
                ++p_;
                return true;
            }
            for (;;) {
                skip_whitespace();
                if (!at('"')) return false;
                const char* key = ++p_;
                bool escaped = false;
                if (!string_rest(escaped)) return false;
                if (!watched_key.empty() &&
                    (escaped || std::string_view(key, static_cast<std::size_t>(p_ - 1 - key)) == watched_key)) {
                    return false;
                }
                if (!at(':')) {
                    skip_whitespace();
                    if (!at(':')) return false;
                }
                ++p_;
                if (!member(watched_key, depth - 1)) return false;
                skip_whitespace();
                if (at('}')) {
                    ++p_;
                    return true;
                }
                if (!at(',')) return false;
                ++p_;
            }
        }
        case '[': {
            if (depth <= 0) return false;
            ++p_;
            skip_whitespace();
            if (at(']')) {
                ++p_;
                return true;
            }
            for (;;) {
                if (!member(watched_key, depth - 1)) return false;
                skip_whitespace();
                if (at(']')) {
                    ++p_;
                    return true;
                }
                if (!at(',')) return false;
                ++p_;
            }
        }
        case 't': return word("rue");
        case 'f': return word("alse");
        case 'n': return word("ull");
        default:
            if (*p_ == '-' || is_digit(*p_)) return number();
            return false;
    }
}

}  // namespace json
