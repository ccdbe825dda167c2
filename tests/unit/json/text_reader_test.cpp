// Reading JSON text into a generic value: the syntax errors with their exact
// messages and positions, the nesting limit, the three number forms and the
// decoding of strings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "support/read_outcome.hpp"

namespace {

using namespace std::literals;
using test_support::text_outcome;

struct TextCase {
    std::string_view input;
    std::string_view expected;
};

void expect_outcomes(std::span<const TextCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(text_outcome<json::Value>(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(JsonTextReader, TextThatEndsEarlyIsReportedAtItsLastCharacter) {
    static constexpr TextCase kCases[] = {
        {""sv, "EOF while parsing a value at line 1 column 0"},
        {"   "sv, "EOF while parsing a value at line 1 column 3"},
        {"["sv, "EOF while parsing a list at line 1 column 1"},
        {"[1"sv, "EOF while parsing a list at line 1 column 2"},
        {"[[]"sv, "EOF while parsing a list at line 1 column 3"},
        {"[1,"sv, "EOF while parsing a value at line 1 column 3"},
        {"{"sv, "EOF while parsing an object at line 1 column 1"},
        {R"({"a")"sv, "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)"sv, "EOF while parsing a value at line 1 column 5"},
        {R"({"a":1)"sv, "EOF while parsing an object at line 1 column 6"},
        // After a comma a key must begin, and a key is a value.
        {R"({"a":1,)"sv, "EOF while parsing a value at line 1 column 7"},
        {R"("abc)"sv, "EOF while parsing a string at line 1 column 4"},
        {R"("ab\)"sv, "EOF while parsing a string at line 1 column 4"},
        {R"("\u12)"sv, "EOF while parsing a string at line 1 column 5"},
        {R"("\uD800)"sv, "EOF while parsing a string at line 1 column 7"},
        {"\"\xC3"sv, "EOF while parsing a string at line 1 column 2"},
        {"nul"sv, "EOF while parsing a value at line 1 column 3"},
        {"[fals"sv, "EOF while parsing a value at line 1 column 5"},
        {"-"sv, "EOF while parsing a value at line 1 column 1"},
        {"1."sv, "EOF while parsing a value at line 1 column 2"},
        {"1e"sv, "EOF while parsing a value at line 1 column 2"},
        {"1e+"sv, "EOF while parsing a value at line 1 column 3"},
    };
    expect_outcomes(kCases);
}

TEST(JsonTextReader, FaultInTheNextCharacterIsReportedAtThatCharacter) {
    static constexpr TextCase kCases[] = {
        // punctuation
        {R"({"a" 1})"sv, "expected `:` at line 1 column 6"},
        {"[1 2]"sv, "expected `,` or `]` at line 1 column 4"},
        {"[1}"sv, "expected `,` or `]` at line 1 column 3"},
        {R"({"a":1 "b":2})"sv, "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1])"sv, "expected `,` or `}` at line 1 column 7"},
        // literals
        {"nulx"sv, "expected ident at line 1 column 4"},
        {"tru e"sv, "expected ident at line 1 column 4"},
        {"falsy"sv, "expected ident at line 1 column 5"},
        {"[nil]"sv, "expected ident at line 1 column 3"},
        // characters that cannot begin a value
        {"x"sv, "expected value at line 1 column 1"},
        {"True"sv, "expected value at line 1 column 1"},
        {"'a'"sv, "expected value at line 1 column 1"},
        {"+1"sv, "expected value at line 1 column 1"},
        {".5"sv, "expected value at line 1 column 1"},
        {"]"sv, "expected value at line 1 column 1"},
        {"[1,x]"sv, "expected value at line 1 column 4"},
        {"[,1]"sv, "expected value at line 1 column 2"},
        {R"({"a":})"sv, "expected value at line 1 column 6"},
        // escapes
        {R"("\x")"sv, "invalid escape at line 1 column 3"},
        {R"("\U0041")"sv, "invalid escape at line 1 column 3"},
        {R"("\u12G4")"sv, "invalid escape at line 1 column 6"},
        {R"("\u 123")"sv, "invalid escape at line 1 column 4"},
        // numbers
        {"01"sv, "invalid number at line 1 column 2"},
        {"-01"sv, "invalid number at line 1 column 3"},
        {"-a"sv, "invalid number at line 1 column 2"},
        {"[-]"sv, "invalid number at line 1 column 3"},
        {"1.e5"sv, "invalid number at line 1 column 3"},
        {"1ex"sv, "invalid number at line 1 column 3"},
        {"1.5e+x"sv, "invalid number at line 1 column 6"},
        // raw control characters inside strings
        {"\"a\tb\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\x1F\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\0\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        // keys
        {"{1:2}"sv, "key must be a string at line 1 column 2"},
        {"{null:1}"sv, "key must be a string at line 1 column 2"},
        {"{,}"sv, "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})"sv, "key must be a string at line 1 column 8"},
        // surrogate escapes: a lone low half is reported at its last digit,
        // a high half without a following escape at the character after it
        {R"("\uDC00")"sv, "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")"sv, "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800\uD800")"sv, "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\uD800")"sv, "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800x")"sv, "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\n")"sv, "unexpected end of hex escape at line 1 column 9"},
        // a comma before a closing bracket
        {"[1,]"sv, "trailing comma at line 1 column 4"},
        {"[1, ]"sv, "trailing comma at line 1 column 5"},
        {R"({"a":1,})"sv, "trailing comma at line 1 column 8"},
        // anything after the top-level value
        {"[1] 2"sv, "trailing characters at line 1 column 5"},
        {"1 x"sv, "trailing characters at line 1 column 3"},
        {"{}}"sv, "trailing characters at line 1 column 3"},
        {R"("a""b")"sv, "trailing characters at line 1 column 4"},
        {"nullnull"sv, "trailing characters at line 1 column 5"},
        {"12a"sv, "trailing characters at line 1 column 3"},
        {"0x10"sv, "trailing characters at line 1 column 2"},
    };
    expect_outcomes(kCases);
}

TEST(JsonTextReader, NumberBeyondTheFloatRangeIsReportedAtItsLastDigit) {
    const std::string huge_integer = "1" + std::string(309, '0');
    const TextCase cases[] = {
        {"1e400"sv, "number out of range at line 1 column 5"},
        {"-1e400"sv, "number out of range at line 1 column 6"},
        {"[1.5e309]"sv, "number out of range at line 1 column 8"},
        {huge_integer, "number out of range at line 1 column 310"},
    };
    expect_outcomes(cases);
}

TEST(JsonTextReader, InvalidUtf8InsideAStringIsRefused) {
    // Bytes that are not UTF-8: a stray continuation byte, a lead byte
    // without its continuation, an encoded surrogate, an overlong form and
    // a code point above U+10FFFF.
    static constexpr std::string_view kInputs[] = {
        "\"\xFF\""sv,
        "\"a\xC3(\""sv,
        "\"\xED\xA0\x80\""sv,
        "\"\xC0\xAF\""sv,
        "\"\xF4\x90\x80\x80\""sv,
        "{\"k\xFF\":1}"sv,
    };
    for (const auto input : kInputs) {
        const auto result = json::parse_value(input);
        ASSERT_FALSE(result) << "input: " << input;
        EXPECT_EQ(result.error().message, "invalid unicode code point") << "input: " << input;
        EXPECT_TRUE(result.error().position.has_value());
    }
    EXPECT_EQ(json::parse_value("\"\xF0\x9F\x98\x80 \xC3\xA9\""sv), json::Value("\xF0\x9F\x98\x80 \xC3\xA9"));
}

TEST(JsonTextReader, PositionsCountLinesFromOneAndColumnsInBytes) {
    static constexpr TextCase kCases[] = {
        {"[\n  1,\n  x\n]"sv, "expected value at line 3 column 3"},
        {"{\n\"a\" 1}"sv, "expected `:` at line 2 column 5"},
        {"[1,\n2"sv, "EOF while parsing a list at line 2 column 1"},
        {"\n\n  x"sv, "expected value at line 3 column 3"},
        // A carriage return is an ordinary byte of its line.
        {"{\r\n  \"a\": tru\r\n}"sv, "expected ident at line 2 column 11"},
        {"[1]\n\n x"sv, "trailing characters at line 3 column 2"},
        // A fault at a line feed itself is counted on the line it starts.
        {"[1\n"sv, "EOF while parsing a list at line 2 column 0"},
        {"\"a\nb\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Columns count bytes, not characters: the e-acute takes two.
        {"[\"\xC3\xA9\", x]"sv, "expected value at line 1 column 8"},
    };
    expect_outcomes(kCases);
}

TEST(JsonTextReader, ControlCharacterAndQuoteAreFoundAtEveryOffsetInALongString) {
    // Long strings are scanned several bytes at a time; a special byte must
    // be seen wherever it falls within such a block.
    for (std::size_t at = 0; at < 20; ++at) {
        for (const char control : {'\x01', '\x1F'}) {
            std::string text = "\"" + std::string(24, 'a') + "\"";
            text[1 + at] = control;
            EXPECT_EQ(text_outcome<json::Value>(text),
                      "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                          std::to_string(2 + at))
                << "offset " << at << ", byte " << static_cast<int>(control);
        }

        // The string ends at the quote; what follows it is left over.
        std::string quoted = "\"" + std::string(24, 'a') + "\"";
        quoted[1 + at] = '"';
        EXPECT_EQ(text_outcome<std::string>(quoted), "trailing characters at line 1 column " + std::to_string(3 + at))
            << "offset " << at;

        std::string escaped = "\"" + std::string(24, 'a') + "\"";
        escaped.replace(1 + at, 1, "\\n");
        const auto decoded = json::parse<std::string>(escaped);
        ASSERT_TRUE(decoded) << "offset " << at;
        EXPECT_EQ(*decoded, std::string(at, 'a') + "\n" + std::string(23 - at, 'a'));
    }
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "null";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// The column of the n-th opening bracket or brace (1-based count).
std::size_t column_of_opener(const std::string& text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[' || text[i] == '{') {
            if (++seen == n) return i + 1;
        }
    }
    return 0;
}

TEST(JsonTextReader, At127NestedContainersReadingStopsAtThe128th) {
    struct Shape {
        const char* name;
        std::string_view open;
        std::string_view close;
        std::size_t containers_per_step;
    };
    static constexpr Shape kShapes[] = {
        {"arrays", "[", "]", 1},
        {"objects", R"({"a":)", "}", 1},
        {"mixed", R"([{"a":)", "}]", 2},
    };
    for (const auto& shape : kShapes) {
        const std::size_t per_step = shape.containers_per_step;
        // With two per step, 127 is an odd one out: one more array outside.
        const std::string deepest_allowed = nested(127 / per_step, shape.open, shape.close);
        EXPECT_EQ(text_outcome<json::Value>(per_step == 2 ? "[" + deepest_allowed + "]" : deepest_allowed), "ok")
            << shape.name;

        const std::string too_deep = nested(128 / per_step, shape.open, shape.close);
        EXPECT_EQ(text_outcome<json::Value>(too_deep),
                  "recursion limit exceeded at line 1 column " + std::to_string(column_of_opener(too_deep, 128)))
            << shape.name;
    }
}

TEST(JsonTextReader, LeavingAContainerGivesItsLevelBack) {
    // Three siblings, each 126 deep inside one outer array: never more than
    // 127 open at once, though far more than 128 are entered in all.
    const std::string sibling = nested(126, "[", "]");
    EXPECT_EQ(text_outcome<json::Value>("[" + sibling + "," + sibling + "," + sibling + "]"), "ok");
}

TEST(JsonTextReader, IntegerLiteralsKeepTheirFormFloatsTheirs) {
    struct NumberCase {
        std::string input;
        json::Value expected;
        json::Kind kind;
    };
    const NumberCase cases[] = {
        {"0", json::Value(0U), json::Kind::U64},
        {"42", json::Value(42U), json::Kind::U64},
        {"18446744073709551615", json::Value(18446744073709551615ULL), json::Kind::U64},
        // One past the unsigned range: no longer an integer.
        {"18446744073709551616", json::Value(18446744073709551616.0), json::Kind::F64},
        {"-1", json::Value(-1), json::Kind::I64},
        {"-9223372036854775808", json::Value(std::numeric_limits<long long>::min()), json::Kind::I64},
        {"-9223372036854775809", json::Value(-9223372036854775809.0), json::Kind::F64},
        {"1" + std::string(99, '0'), json::Value(1e99), json::Kind::F64},
        {"1.0", json::Value(1.0), json::Kind::F64},
        {"1e2", json::Value(100.0), json::Kind::F64},
        {"1E2", json::Value(100.0), json::Kind::F64},
        {"2.5E+3", json::Value(2500.0), json::Kind::F64},
        {"-1.5e-3", json::Value(-0.0015), json::Kind::F64},
        {"0.1000000000000000055511151231257827", json::Value(0.1), json::Kind::F64},
        // Too small to hold is zero, not an error.
        {"1e-400", json::Value(0.0), json::Kind::F64},
    };
    for (const auto& c : cases) {
        const auto value = json::parse_value(c.input);
        ASSERT_TRUE(value) << c.input << ": " << value.error().to_string();
        EXPECT_EQ(value->kind(), c.kind) << c.input;
        EXPECT_EQ(*value, c.expected) << c.input;
    }
}

TEST(JsonTextReader, MinusZeroIsAnIntegerUnlessWrittenAsAFloat) {
    // An integer literal with a minus sign is a signed integer; its value
    // zero is held like every other non-negative integer.
    const auto integer = json::parse_value("-0");
    ASSERT_TRUE(integer);
    EXPECT_EQ(integer->kind(), json::Kind::U64);
    EXPECT_EQ(*integer, json::Value(0));
    for (const auto input : {"-0.0"sv, "-0e0"sv}) {
        const auto value = json::parse_value(input);
        ASSERT_TRUE(value) << input;
        ASSERT_EQ(value->kind(), json::Kind::F64) << input;
        EXPECT_TRUE(std::signbit(value->as_f64())) << input;
    }
}

TEST(JsonTextReader, StringEscapesAreResolved) {
    const auto value = json::parse_value(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\u0000")");
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, json::Value("\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0"s));
}

TEST(JsonTextReader, WhiteSpaceMayStandBetweenAnyTwoTokens) {
    const auto value = json::parse_value(" \t\r\n{ \"a\" :\t[ 1 ,\r\n2 ] , \"b\" : null }\n ");
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, json::Value(json::Object{{"a", json::Array{1, 2}}, {"b", nullptr}}));
}

TEST(JsonTextReader, RepeatedKeyInAGenericObjectKeepsTheLastValue) {
    const auto value = json::parse_value(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(value) << value.error().to_string();
    const json::Object& object = value->as_object();
    ASSERT_EQ(object.size(), 2U);
    EXPECT_EQ(object.members()[0].first, "a");
    EXPECT_EQ(object.members()[1].first, "b");
    EXPECT_EQ(object.members()[1].second, json::Value(3));
}

TEST(JsonTextReader, ErrorShowsThePositionOnlyWhenItHasOne) {
    EXPECT_EQ((json::Error{"missing field `path`", std::nullopt}.to_string()), "missing field `path`");
    EXPECT_EQ((json::Error{"expected value", json::Position{3, 14}}.to_string()),
              "expected value at line 3 column 14");
}

// A string with escapes is read into room sized once from its text in the
// line: the room is never larger than that text, whatever its length and
// whatever stands before its closing quote (a run of backslashes, an
// escaped quote, a surrogate pair). Grown escape by escape, a long text was
// kept in up to twice its size.
TEST(JsonTextReader, AStringWithEscapesTakesNoMoreRoomThanItsText) {
    struct Ending {
        std::string_view name;
        std::string written;
        std::string read;
    };
    const std::vector<Ending> endings{
        {"plain", "x", "x"},
        {"escaped quote", "\\\"", "\""},
        {"backslash run", "\\\\\\\\", "\\\\"},
        {"escaped quotes and backslashes", "\\\\\\\"x\\\"\\\\", "\\\"x\"\\"},
        {"surrogate pair", "\\ud83d\\ude00", "\U0001F600"},
    };
    for (int lines = 5; lines <= 600; lines += 13) {
        std::string written;
        std::string read;
        for (int i = 0; i < lines; ++i) {
            written += "line " + std::to_string(i) + "\\n";
            read += "line " + std::to_string(i) + "\n";
        }
        for (const Ending& e : endings) {
            SCOPED_TRACE(std::to_string(lines) + " lines, " + std::string(e.name));
            const std::string body = written + e.written;
            const auto parsed = json::parse<std::vector<std::string>>("[\"" + body + "\",\"after\"]");
            ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
            ASSERT_EQ(parsed->size(), 2u);
            EXPECT_EQ((*parsed)[0], read + e.read);
            EXPECT_EQ((*parsed)[1], "after");
            EXPECT_LE((*parsed)[0].capacity(), body.size());
        }
    }
}

}  // namespace
