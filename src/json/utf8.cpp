/*
 * Decodes, encodes, checks, trims and escapes UTF-8 held in byte strings, with no state kept
 * between calls. Most decoding goes through valid_sequence(), which returns 0 for a sequence that
 * is malformed or cut short. The callers differ in what they then do: next_code_point() and
 * to_utf8_lossy() substitute U+FFFD, trimming stops, and escape_control_characters() writes the
 * byte in hex. check_utf8() walks the bytes itself, to pass ASCII quickly and to say where and how
 * the text goes wrong.
 */
#include "json/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "json/hex.hpp"
#include "json/word_scan.hpp"

namespace json {

namespace {

// Length of the valid UTF-8 sequence at p (0 when invalid).
std::size_t valid_sequence(const unsigned char* p, const unsigned char* end, char32_t* cp) {
    // The first byte is read unchecked, so `p` must be before `end`.
    const unsigned char c = *p;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    const Utf8Lead lead = utf8_lead(c);
    if (lead.length == 0) return 0;
    // The lead keeps 5, 4 or 3 bits of the code point.
    char32_t v = c & (0x7Fu >> lead.length);
    // Each further byte adds six bits. For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives 0xE9.
    // `*cp` is written only once the whole sequence has passed.
    for (std::size_t k = 1; k < lead.length; ++k) {
        if (p + k >= end || !fits_utf8_lead(lead, k, p[k])) return 0;
        v = (v << 6) | (p[k] & 0x3F);
    }
    *cp = v;
    return lead.length;
}

// How many bytes of an invalid sequence form one maximal subpart (each
// becomes one replacement character).
std::size_t invalid_run(const unsigned char* p, const unsigned char* end) {
    const Utf8Lead lead = utf8_lead(*p);
    if (lead.length == 0) return 1;
    // For E2 82 followed by `A` the count reaches 2, so both bytes share one replacement and the
    // `A` survives. The result is at least 1, which keeps the caller's loop moving.
    std::size_t k = 1;
    while (k < lead.length && p + k < end && fits_utf8_lead(lead, k, p[k])) ++k;
    return k;
}

// Writes exactly two digits, so only values up to 0xFF come out whole; both kinds of caller stay
// below that.
void append_hex_pair(std::string& out, unsigned value) {
    out += kLowerHexDigits[(value >> 4) & 0xF];
    out += kLowerHexDigits[value & 0xF];
}

bool is_ascii_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// The lead byte takes the top bits and each later byte six more: U+20AC becomes E2 82 AC. The
// value is not checked, so the caller must pass a Unicode scalar value; from_code_points()
// replaces others beforehand.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// `pos` must be inside the text. An invalid byte moves it by one only, so a cut-off E2 82 gives
// two U+FFFD here, where to_utf8_lossy() gives one.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
    char32_t cp = 0;
    const std::size_t len = valid_sequence(p, end, &cp);
    if (len == 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

std::u32string to_code_points(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is enough and the string does not
    // grow again.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
    return out;
}

std::string from_code_points(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    // A value that is not a Unicode scalar value (a surrogate, or past
    // U+10FFFF) comes back as U+FFFD, so the result is always valid UTF-8.
    for (const char32_t cp : code_points) {
        const bool scalar = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        append_utf8(out, scalar ? cp : U'\uFFFD');
    }
    return out;
}

// The code points with Unicode's White_Space property. The zero width space U+200B is not among
// them, which is why the range ends at U+200A.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // A character is at most four bytes: at most three continuation bytes
    // stand before the cut's boundary.
    std::size_t end = limit;
    // text[end] is the first byte left out; if it continues a character, the cut would split that
    // character. For 61 C3 A9 and a limit of 2 the cut falls on A9 and steps back to 1, leaving
    // `a`. Reading it is in bounds because the text is longer than the limit.
    for (std::size_t stepped = 0; stepped < 3 && end > 0 &&
                                  (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++stepped) {
        --end;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const auto* p = begin;
    while (p < end) {
        char32_t cp = 0;
        const std::size_t len = valid_sequence(p, end, &cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        p += len;
    }
    const auto* q = end;
    // Never goes below `p`, so a text of nothing but space gives an empty view.
    while (q > p) {
        // Step back to the start of the last character.
        const auto* s = q - 1;
        while (s > p && (*s & 0xC0) == 0x80) --s;
        char32_t cp = 0;
        const std::size_t len = valid_sequence(s, end, &cp);
        // The length must reach exactly to `q`. With 20 80 at the end, stepping back over the
        // stray 80 lands on the space, whose length of 1 falls short, so both bytes are kept.
        if (len == 0 || s + len != q || !is_unicode_space(cp)) break;
        q = s;
    }
    return text.substr(static_cast<std::size_t>(p - begin), static_cast<std::size_t>(q - p));
}

// Returns the length of the valid start, then the number of bytes at fault. For `a` E2 82 `A` that
// is {1, 2}; for `a` E2 82 at the end it is {1, 0}, zero meaning that more bytes could complete
// the sequence. A valid text also has zero there, but its first number equals the size.
Utf8Check check_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII are the common case: 32 bytes at a time, then eight.
        while (n - i >= 32 && (word_scan::non_ascii_mask(text.data() + i) |
                               word_scan::non_ascii_mask(text.data() + i + 16)) == 0) {
            i += 32;
        }
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // Tests the top bit of all eight bytes at once, which gives the same answer in either
            // byte order.
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char lead = p[i];
        // Reached for ASCII bytes standing before a non-ASCII one in the same eight, and for a
        // tail shorter than eight.
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const Utf8Lead sequence = utf8_lead(lead);
        if (sequence.length == 0) return {i, 1};
        for (std::size_t k = 1; k < sequence.length; ++k) {
            if (i + k >= n) return {i, 0};
            if (!fits_utf8_lead(sequence, k, p[i + k])) return {i, k};
        }
        i += sequence.length;
    }
    return {n, 0};
}

bool is_valid_utf8(std::string_view bytes) { return check_utf8(bytes).valid_up_to == bytes.size(); }

std::string to_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Only a starting size: a replacement is three bytes long and may stand for a single one.
    out.reserve(bytes.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        char32_t cp = 0;
        const std::size_t len = valid_sequence(p, end, &cp);
        if (len > 0) {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        } else {
            out += "\xEF\xBF\xBD";
            p += invalid_run(p, end);
        }
    }
    return out;
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Printable ASCII, the bulk of every line, goes out in runs.
        const auto* run = p;
        while (p < end && *p < 0x80 && !is_ascii_control(*p)) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;

        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\x";
                    append_hex_pair(out, c);
            }
            ++p;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = valid_sequence(p, end, &cp);
        // One byte is escaped per round, so a cut-off E2 82 comes out as `\xe2\x82`.
        if (len == 0) {
            out += "\\x";
            append_hex_pair(out, c);
            ++p;
        } else if (cp <= 0x9F) {  // C1 controls: two-byte characters below U+00A0
            out += "\\u{";
            // Two digits are enough: ASCII was handled above, so the value lies between 0x80 and
            // 0x9F.
            append_hex_pair(out, static_cast<unsigned>(cp));
            out += '}';
            p += len;
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        }
    }
    return out;
}

}  // namespace json
