// The text forms shared by the writer and the error messages: shortest
// round-trip floats with their notation rules, quoted strings, and the
// descriptions of a found value in "invalid type" messages.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/format.hpp"
#include "json/value.hpp"
#include "support/exact_bytes.hpp"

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

// The escaping rules applied one byte at a time, the plain way: the
// quoting that works sixteen bytes at a time must write exactly this.
std::string reference_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    constexpr std::string_view kHex = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;  // DEL and every byte from 0x80 up as they are
                }
        }
    }
    out += '"';
    return out;
}

// Quotes `text` after some existing content into strings with every kind of
// room: none to spare, exactly enough for the quoted text (which must then
// not be grown), one byte short of it, enough only if nothing needed an
// escape, and plenty. Each must hold the content followed by the reference
// quoting, and the counted sizes must agree with it.
void expect_quoted_like_reference(std::string_view text, std::string_view label) {
    const test_support::ExactBytes bytes(text);
    const std::string expected = reference_quoted(text);
    EXPECT_EQ(json::quoted_size(bytes.view()), expected.size()) << label;
    EXPECT_EQ(json::twice_quoted_size(bytes.view()), reference_quoted(expected).size()) << label;
    constexpr std::string_view kPrefixes[] = {""sv, "{\"k\":"sv, "an earlier line of a request, longer than a block\n"sv};
    for (const std::string_view prefix : kPrefixes) {
        const std::size_t rooms[] = {0, expected.size(), expected.size() - 1, text.size() + 2, 8 * text.size() + 300};
        for (const std::size_t room : rooms) {
            std::string out(prefix);
            out.reserve(prefix.size() + room);
            const char* const buffer = out.data();
            const bool fits = out.capacity() >= prefix.size() + expected.size();
            json::append_quoted(out, bytes.view());
            EXPECT_EQ(out, std::string(prefix) + expected) << label << ", room " << room << ", after " << prefix.size();
            if (fits) {
                EXPECT_EQ(out.data(), buffer) << label << ": grown although the quoted text had room";
            }
        }
    }
}

TEST(JsonFormat, QuotingMatchesTheByteAtATimeRulesOnAwkwardTexts) {
    std::vector<std::pair<std::string, std::string>> texts;  // label, text
    texts.emplace_back("empty", "");
    std::string every_byte;
    for (int byte = 0; byte < 256; ++byte) {
        every_byte += static_cast<char>(byte);
        texts.emplace_back("byte " + std::to_string(byte), std::string(1, static_cast<char>(byte)));
    }
    texts.emplace_back("every byte", every_byte);
    texts.emplace_back("every byte backwards", std::string(every_byte.rbegin(), every_byte.rend()));
    // One escape, or a neighbour of the escaped ranges that needs none, at
    // every offset of texts that end just short of, on and just past the
    // edges of 16- and 32-byte blocks; and runs of escapes from each offset.
    const char kBytes[] = {'"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xff'};
    for (const std::size_t length : {15, 16, 17, 31, 32, 33, 41, 47, 48, 49, 63, 64, 65}) {
        for (std::size_t at = 0; at < length && at <= 40; ++at) {
            for (const char byte : kBytes) {
                std::string text(length, 'a');
                text[at] = byte;
                texts.emplace_back("byte " + std::to_string(static_cast<unsigned char>(byte)) + " at " +
                                       std::to_string(at) + " of " + std::to_string(length),
                                   text);
            }
            std::string dense(length, 'a');
            std::fill(dense.begin() + static_cast<std::ptrdiff_t>(at), dense.end(), '\x02');
            texts.emplace_back("\\u escapes from " + std::to_string(at) + " of " + std::to_string(length), dense);
            std::string pair(length, 'a');
            pair.replace(at, 2, "\"\n", std::min<std::size_t>(2, length - at));
            texts.emplace_back("escape pair at " + std::to_string(at) + " of " + std::to_string(length), pair);
        }
    }
    std::string source;
    for (int n = 1; source.size() < 100 * 1024; ++n) source += "line " + std::to_string(n) + " of some source text\n";
    texts.emplace_back("source lines", source);
    texts.emplace_back("source lines quoted", reference_quoted(source));
    texts.emplace_back("source lines quoted twice", reference_quoted(reference_quoted(source)));
    texts.emplace_back("plain run", std::string(10000, 'x'));
    texts.emplace_back("quote run", std::string(3000, '"'));
    texts.emplace_back("control run", std::string(3000, '\x1b'));  // six bytes each: the most a text grows
    texts.emplace_back("JSON text",
                       R"({"path":"src/a b.cpp","lines":["int main() {\n","  return \"0\";\t// done\n","}"],"n":3})");
    texts.emplace_back("non-ASCII text", "\xC3\xA9t\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \"\xE6\x97\xA5\"\n");
    for (const auto& [label, text] : texts) expect_quoted_like_reference(text, label);
}

TEST(JsonFormat, QuotingMatchesTheByteAtATimeRulesOnSeededRandomTexts) {
    // Mostly bytes that need an escape, with their nearest neighbours that
    // do not, so escapes fall side by side and across block edges.
    constexpr std::string_view kAlphabet = "ab \"\\\n\t\r\b\f\x01\x1f\x7f\x80\xc3\xa9\xff/0{}:,"sv;
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t length = random() % 201;
        std::string text(length, '\0');
        for (char& c : text) c = kAlphabet[random() % kAlphabet.size()];
        expect_quoted_like_reference(text, "round " + std::to_string(round));
    }
}

TEST(JsonFormat, NameListsJoinTwoWithOrAndThreeOrMoreAfterOneOf) {
    EXPECT_EQ(json::backtick_list(std::array{"a"sv}), "`a`");
    EXPECT_EQ(json::backtick_list(std::array{"a"sv, "b"sv}), "`a` or `b`");
    EXPECT_EQ(json::backtick_list(std::array{"a"sv, "b"sv, "c"sv}), "one of `a`, `b`, `c`");
    EXPECT_EQ(json::backtick_list(std::vector{"a"sv, "b"sv, "c"sv, "d"sv}), "one of `a`, `b`, `c`, `d`");
}

}  // namespace
