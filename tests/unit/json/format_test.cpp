// The text forms shared by the writer and the error messages: shortest
// round-trip floats with their notation rules, and the descriptions of a
// found value in "invalid type" messages.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/format.hpp"
#include "json/value.hpp"

namespace {

using namespace std::literals;

TEST(JsonFormat, FloatsUsePlainNotationForExponentsFromMinus5To15) {
    struct Case {
        double value;
        std::string_view expected;
    };
    static constexpr Case kCases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {2.0, "2.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {12.34, "12.34"},
        {-1500.0, "-1500.0"},
        {123456.789, "123456.789"},
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {0.00001, "0.00001"},
        {0.000123, "0.000123"},
        {-0.00001, "-0.00001"},
        // Outside that range: one digit, a point only when more digits
        // follow, and an exponent that always carries its sign.
        {1e16, "1e+16"},
        {12345678901234568.0, "1.2345678901234568e+16"},
        {1e20, "1e+20"},
        {1e21, "1e+21"},
        {-1e100, "-1e+100"},
        {1.5e300, "1.5e+300"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {-9223372036854775809.0, "-9.223372036854776e+18"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {0.000001234, "1.234e-6"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        // Shortest digits, not the exact binary value.
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(json::format_float(c.value), c.expected) << "value " << c.expected;
    }
}

TEST(JsonFormat, FoundValueDescriptions) {
    struct Case {
        json::Value value;
        std::string_view expected;
    };
    const Case cases[] = {
        {json::Value(), "null"},
        {json::Value(true), "boolean `true`"},
        {json::Value(false), "boolean `false`"},
        {json::Value(0), "integer `0`"},
        {json::Value(-5), "integer `-5`"},
        {json::Value(18446744073709551615ULL), "integer `18446744073709551615`"},
        {json::Value(std::numeric_limits<long long>::min()), "integer `-9223372036854775808`"},
        {json::Value(2.0), "floating point `2.0`"},
        {json::Value(-0.0), "floating point `-0.0`"},
        {json::Value(0.1), "floating point `0.1`"},
        {json::Value(1e20), "floating point `1e+20`"},
        {json::Value(1.5e-7), "floating point `1.5e-7`"},
        {json::Value(json::Array{}), "sequence"},
        {json::Value(json::Array{1, 2}), "sequence"},
        {json::Value(json::Object{}), "map"},
        {json::Value("plain"), "string \"plain\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::describe(c.value), c.expected);
    }
}

TEST(JsonFormat, StringDescriptionEscapes) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    static constexpr Case kCases[] = {
        {""sv, R"(string "")"},
        {"a\"b"sv, R"(string "a\"b")"},
        {"a\\b"sv, R"(string "a\\b")"},
        {"\0"sv, R"(string "\0")"},
        {"\t\r\n"sv, R"(string "\t\r\n")"},
        // Every other control character by its code, in hexadecimal.
        {"\x01"sv, R"(string "\u{1}")"},
        {"\x08"sv, R"(string "\u{8}")"},
        {"\x0C"sv, R"(string "\u{c}")"},
        {"\x1B[0m"sv, R"(string "\u{1b}[0m")"},
        {"\x1F"sv, R"(string "\u{1f}")"},
        {"\x7F"sv, R"(string "\u{7f}")"},
        // A combining mark is shown by its code, not glued to its neighbour.
        {"e\xCC\x81"sv, R"(string "e\u{301}")"},
        // Printable text stands as it is, non-ASCII included.
        {"it's / \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv, "string \"it's / \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(json::describe_string(c.text), c.expected);
    }
}

TEST(JsonFormat, NameListsJoinTwoWithOrAndThreeOrMoreAfterOneOf) {
    EXPECT_EQ(json::backtick_list(std::array{"a"sv}), "`a`");
    EXPECT_EQ(json::backtick_list(std::array{"a"sv, "b"sv}), "`a` or `b`");
    EXPECT_EQ(json::backtick_list(std::array{"a"sv, "b"sv, "c"sv}), "one of `a`, `b`, `c`");
    EXPECT_EQ(json::backtick_list(std::vector{"a"sv, "b"sv, "c"sv, "d"sv}), "one of `a`, `b`, `c`, `d`");
}

}  // namespace
