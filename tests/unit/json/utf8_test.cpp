// UTF-8 helpers: trimming Unicode white space, checking validity, and the
// lossy repair of arbitrary bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/code_points.hpp"
#include "json/utf8.hpp"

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
