// UTF-8 helpers: trimming Unicode white space, checking validity, and the
// lossy repair of arbitrary bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/code_points.hpp"
#include "json/utf8.hpp"
#include "support/exact_bytes.hpp"

namespace {

using namespace std::literals;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(JsonUtf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    static constexpr Case kCases[] = {
        {""sv, ""sv},
        {"   "sv, ""sv},
        {" \t\n\r\v\fa b\t"sv, "a b"sv},
        // NEL, no-break space, ogham space, en quad, hair space, line and
        // paragraph separators, narrow no-break, medium math, ideographic.
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80"
         "x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"sv,
         "x"sv},
        // Not white space: zero width space, the Mongolian vowel separator
        // and the byte order mark.
        {"\xE2\x80\x8Bx\xE2\x80\x8B"sv, "\xE2\x80\x8Bx\xE2\x80\x8B"sv},
        {"\xE1\xA0\x8Ex"sv, "\xE1\xA0\x8Ex"sv},
        {"\xEF\xBB\xBFx"sv, "\xEF\xBB\xBFx"sv},
        // White space inside is kept; a multi-byte neighbour is not split.
        {" \xC3\xA9 \xC3\xA9 "sv, "\xC3\xA9 \xC3\xA9"sv},
        {"\xE3\x80\x80\xE3\x81\x82\xE3\x80\x80"sv, "\xE3\x81\x82"sv},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(json::trim_unicode_space(c.text), c.expected);
    }
}

TEST(JsonUtf8, Validity) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    static constexpr Case kCases[] = {
        {""sv, true},
        {"plain"sv, true},
        {"\0"sv, true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv, true},
        {"\xF4\x8F\xBF\xBF"sv, true},    // U+10FFFF
        {"\xED\x9F\xBF"sv, true},        // U+D7FF, just below the surrogates
        {"\x80"sv, false},               // continuation without a lead
        {"\xC3"sv, false},               // truncated
        {"\xE2\x82"sv, false},           // truncated
        {"\xC3("sv, false},              // bad continuation
        {"\xC0\xAF"sv, false},           // overlong
        {"\xE0\x80\xAF"sv, false},       // overlong
        {"\xED\xA0\x80"sv, false},       // surrogate
        {"\xF4\x90\x80\x80"sv, false},   // above U+10FFFF
        {"\xF5\x80\x80\x80"sv, false},
        {"\xFF"sv, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(json::is_valid_utf8(c.bytes), c.valid) << "bytes of length " << c.bytes.size();
    }
}

// Where validity stops, and whether more bytes could still complete it: a
// character cut at the end is "incomplete" (length 0), never an error, so a
// stream split inside a character can carry the tail over.
TEST(JsonUtf8, CheckReportsTheValidPrefixAndTheBadSequence) {
    struct Case {
        std::string_view bytes;
        std::size_t valid_up_to;
        std::size_t error_length;
    };
    static constexpr Case kCases[] = {
        {"abcdefghijk"sv, 11, 0},
        {"abcdefghi\xC3\xA9"sv, 11, 0},
        {"ab\xE2\x82"sv, 2, 0},            // cut inside a character
        {"ab\xF0\x9F\x98"sv, 2, 0},
        {"ab\x80" "cd"sv, 2, 1},              // stray continuation
        {"ab\xE2\x28\xA1"sv, 2, 1},        // bad second byte
        {"ab\xF0\x9F\x28"sv, 2, 2},        // bad third byte
        {"ab\xED\xA0\x80"sv, 2, 1},        // surrogate
        {"abcdefgh\xFF"sv, 8, 1},          // after the eight-byte fast path
    };
    for (const auto& c : kCases) {
        const json::Utf8Check check = json::check_utf8(c.bytes);
        EXPECT_EQ(check.valid_up_to, c.valid_up_to) << "bytes of length " << c.bytes.size();
        EXPECT_EQ(check.error_length, c.error_length) << "bytes of length " << c.bytes.size();
    }
}

TEST(JsonUtf8, LossyRepairReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string_view bytes;
        std::string expected;
    };
    const std::string r(kReplacement);
    const Case cases[] = {
        {"valid \xC3\xA9"sv, "valid \xC3\xA9"},
        {"a\xFF" "b"sv, "a" + r + "b"},
        // A truncated sequence is one replacement, however long its prefix.
        {"\xE2\x82"sv, r},
        {"\xF0\x9F\x98" "x"sv, r + "x"},
        // A lead byte whose next byte cannot follow it stands alone.
        {"\xED\xA0\x80"sv, r + r + r},
        {"\xC0\xAF"sv, r + r},
        {"\xC3("sv, r + "("},
        {"\x80\x80"sv, r + r},
    };
    for (const auto& c : cases) {
        const std::string repaired = json::to_utf8_lossy(c.bytes);
        EXPECT_EQ(repaired, c.expected);
        EXPECT_TRUE(json::is_valid_utf8(repaired));
    }
}

// Counting and cutting read characters exactly as next_code_point does:
// the ASCII fast path must agree with the decoder, invalid bytes included.
TEST(JsonUtf8, CountAndCutAgreeWithTheDecoder) {
    const std::string_view texts[] = {
        ""sv,
        "abc"sv,
        "exactly8"sv,
        "sixteen ascii ab"sv,
        "seven b\xC3\xA9 and then ascii past eight"sv,
        "\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9 eight more bytes\xE6\x97\xA5"sv,
        "\xFF\xFE" "ab"sv,
        "ascii run of eight\xE2\x82"sv,
        "\xED\xA0\x80\x80 tail of ascii bytes"sv,
    };
    for (const std::string_view text : texts) {
        const std::u32string chars = json::to_code_points(text);
        EXPECT_EQ(json::count_code_points(text), chars.size()) << text;
        std::size_t pos = 0;
        for (std::size_t n = 0; n <= chars.size() + 1; ++n) {
            EXPECT_EQ(json::code_point_offset(text, n), pos) << text << " at " << n;
            if (pos < text.size()) json::next_code_point(text, pos);
        }
    }
}

TEST(JsonUtf8, CodePointOffsetCutsBetweenCharacters) {
    EXPECT_EQ(json::code_point_offset(std::string(30, 'x'), 29), 29u);
    EXPECT_EQ(json::code_point_offset("\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9"sv, 1), 4u);
    EXPECT_EQ(json::code_point_offset("\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9"sv, 2), 7u);
    EXPECT_EQ(json::code_point_offset("\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9"sv, 3), 9u);
    EXPECT_EQ(json::code_point_offset("\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9"sv, 9), 9u);
    EXPECT_EQ(json::code_point_offset("abc"sv, 0), 0u);
    EXPECT_EQ(json::code_point_offset(""sv, 3), 0u);
    // Each byte that starts no valid sequence is one character.
    EXPECT_EQ(json::code_point_offset("\xFF\xFE" "ab"sv, 2), 2u);
}

// A cut by bytes never ends inside a character: it steps back to the start
// of the one the limit falls in.
TEST(JsonUtf8, PrefixByBytesEndsAtAWholeCharacter) {
    const std::string_view text = "\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9z"sv;  // 4, 3, 2 and 1 bytes
    const std::size_t want[] = {0, 0, 0, 0, 4, 4, 4, 7, 7, 9, 10, 10};
    for (std::size_t limit = 0; limit < std::size(want); ++limit) {
        EXPECT_EQ(json::utf8_prefix(text, limit).size(), want[limit]) << "limit " << limit;
    }
}

// Walking one character at a time, the plain way: an ASCII byte alone,
// anything else as next_code_point steps over it. Counting and cutting,
// which pass over many bytes at once, must agree with it for every text.
void reference_step(std::string_view text, std::size_t& pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
    } else {
        json::next_code_point(text, pos);
    }
}

// The validity check one byte at a time: the first sequence that is not
// valid UTF-8, and how far into it the text goes wrong.
json::Utf8Check reference_check(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const json::Utf8Lead lead = json::utf8_lead(p[i]);
        if (lead.length == 0) return {i, 1};
        for (std::size_t k = 1; k < lead.length; ++k) {
            if (i + k >= text.size()) return {i, 0};
            if (!json::fits_utf8_lead(lead, k, p[i + k])) return {i, k};
        }
        i += lead.length;
    }
    return {text.size(), 0};
}

// The count, and the cut at characters all through the text (every one of
// a short text, a few hundred spread over a long one, and the last ones)
// and past the end, as the reference walk gives them; and the validity
// check as the byte-at-a-time check gives it.
void expect_count_and_cuts_like_reference(std::string_view text, std::string_view label) {
    const test_support::ExactBytes bytes(text);
    const json::Utf8Check check = json::check_utf8(bytes.view());
    const json::Utf8Check wanted = reference_check(text);
    EXPECT_EQ(check.valid_up_to, wanted.valid_up_to) << label;
    EXPECT_EQ(check.error_length, wanted.error_length) << label;
    std::vector<std::size_t> starts;  // where each character starts, then the end
    for (std::size_t pos = 0; pos < text.size(); reference_step(text, pos)) starts.push_back(pos);
    starts.push_back(text.size());
    const std::uint64_t count = starts.size() - 1;
    EXPECT_EQ(json::count_code_points(bytes.view()), count) << label;
    const std::uint64_t stride = count <= 512 ? 1 : count / 256;
    for (std::uint64_t n = 0; n <= count + 2; n += (n + 8 >= count ? 1 : stride)) {
        const std::size_t expected = starts[std::min<std::uint64_t>(n, count)];
        EXPECT_EQ(json::code_point_offset(bytes.view(), n), expected) << label << ", cut at " << n;
    }
    EXPECT_EQ(json::code_point_offset(bytes.view(), std::numeric_limits<std::uint64_t>::max()), text.size()) << label;
}

TEST(JsonUtf8, CountCutAndCheckMatchTheOneCharacterWalkOnAwkwardTexts) {
    std::vector<std::pair<std::string, std::string>> texts;  // label, text
    const std::pair<std::string_view, std::string_view> kPieces[] = {
        {"2-byte", "\xC3\xA9"sv},
        {"3-byte", "\xE6\x97\xA5"sv},
        {"4-byte", "\xF0\x9F\x98\x80"sv},
        {"lone continuation", "\x80"sv},
        {"continuations", "\xBF\x80\x80"sv},
        {"invalid lead", "\xFF"sv},
        {"overlong", "\xC0\xAF"sv},
        {"overlong 3-byte", "\xE0\x80\xAF"sv},
        {"surrogate", "\xED\xA0\x80"sv},
        {"past U+10FFFF", "\xF4\x90\x80\x80"sv},
        {"truncated 3-byte", "\xE2\x82"sv},
        {"truncated 4-byte", "\xF0\x9F\x98"sv},
        {"lead before ASCII", "\xC3("sv},
    };
    // Each piece at every offset of ASCII texts around the edges of 16-byte
    // blocks, and at the very end, where a sequence is cut short.
    for (const std::size_t length : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 40, 63, 64, 65, 70}) {
        texts.emplace_back(std::to_string(length) + " ASCII bytes", std::string(length, 'a'));
        for (const auto& [name, piece] : kPieces) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                text.insert(at, piece);
                texts.emplace_back(std::string(name) + " at " + std::to_string(at) + " of " + std::to_string(length),
                                   text);
            }
            std::string run;
            while (run.size() < length + 20) run += piece;
            texts.emplace_back(std::string(name) + " run", run);
            const std::string cut = std::string(length, 'a') + std::string(piece.substr(0, piece.size() - 1));
            texts.emplace_back(std::string(name) + " cut short after " + std::to_string(length), cut);
        }
    }
    std::string mixed;
    for (int n = 1; mixed.size() < 20 * 1024; ++n) {
        mixed += "line " + std::to_string(n) + " of s\xC3\xB6me text \xE6\x97\xA5\n";
        if (n % 50 == 0) mixed += "\xFF\xE2\x82";  // damage now and then
    }
    texts.emplace_back("mixed lines", mixed);
    for (const auto& [label, text] : texts) expect_count_and_cuts_like_reference(text, label);
}

TEST(JsonUtf8, CountCutAndCheckMatchTheOneCharacterWalkOnSeededRandomTexts) {
    // ASCII, valid leads of every length, continuation bytes and bytes that
    // start nothing, so that sequences come out whole, cut, overlong or
    // broken at random.
    constexpr std::string_view kAlphabet =
        "aZ \n\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF"sv;
    std::mt19937_64 random(20240612);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t length = random() % 201;
        const bool mostly_ascii = round % 2 == 0;
        std::string text(length, '\0');
        for (char& c : text) c = mostly_ascii && random() % 8 != 0 ? 'x' : kAlphabet[random() % kAlphabet.size()];
        expect_count_and_cuts_like_reference(text, "round " + std::to_string(round));
    }
}

TEST(JsonUtf8, FromCodePointsEncodesScalarValuesAndReplacesTheRest) {
    EXPECT_EQ(json::from_code_points(U""), "");
    EXPECT_EQ(json::from_code_points(U"a\u00e9\u65e5\U0001F600\u007f"), "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\x7F");
    const std::u32string not_scalars = {0xD800, U'x', 0xDFFF, 0x110000};
    const std::string r(kReplacement);
    const std::string encoded = json::from_code_points(not_scalars);
    EXPECT_EQ(encoded, r + "x" + r + r);
    EXPECT_TRUE(json::is_valid_utf8(encoded));
    // Cutting a character list and encoding it gives the text cut at the
    // same character.
    const std::string text = "ab\u00e9\u65e5\U0001F600cd";
    const std::u32string all = json::to_code_points(text);
    for (std::size_t n = 0; n <= all.size(); ++n) {
        EXPECT_EQ(json::from_code_points(std::u32string_view(all).substr(0, n)),
                  text.substr(0, json::code_point_offset(text, n)))
            << n;
    }
}

}  // namespace
