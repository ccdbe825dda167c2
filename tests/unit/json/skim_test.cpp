// The skimmer never says yes to text the strict reader refuses or reads as
// another value, and it does say yes to the plain text journals are made
// of, where its speed is the point.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/skim.hpp"

namespace {

using namespace std::literals;

bool skims(std::string_view text, std::string_view watched_key = {}) {
    json::Skimmer s(text);
    return s.value(watched_key) && s.end();
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Long enough that the skimmer meets each byte in its sixteen-byte blocks
// as well as in the bytes after the last block.
std::string padded(std::string_view inner) {
    return "\"" + std::string(20, 'x') + std::string(inner) + std::string(20, 'y') + "\"";
}

// A short string with more text after it, so the bytes right after its
// opening quote are looked at sixteen at a time.
std::string short_then(std::string_view inner) {
    return "[\"" + std::string(inner) + "\",\"" + std::string(20, 'x') + "\"]";
}

struct Case {
    std::string text;
    bool sure;  // whether the skimmer must say yes
};

TEST(JsonSkimmer, SaysYesOnlyToWhatTheStrictReaderReads) {
    const Case cases[] = {
        // Plain journal text.
        {R"({"path":"file0.txt","content":"line 0 of some source text\nline 1\n","lines":[1,2,40]})", true},
        {R"({"a":{"b":[true,false,null,{}],"c":[]},"d":-12,"e":0.25,"f":1.5e-07,"g":-0})", true},
        {R"({"text":"caf\u00e9 \ud83d\ude00 \" \\ \/ \b \f \r \t","k":"\u0000"})", true},
        {" { \"a\" :\t[ 1 , 2 ]\r\n } ", true},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"", true},
        {padded("\xe2\x82\xac"), true},
        {nested(64), true},
        {"18446744073709551615", true},
        {"-9223372036854775808", true},
        {"123456789012345678901234567890", true},
        {"1e300", true},
        {short_then("a\x7fz"), true},
        {short_then("a\\nz\\\""), true},
        {short_then("\xc3\xa9\xe2\x82\xac"), true},
        // Refused by the strict reader.
        {"", false},
        {"[1,2,]", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({a:1})", false},
        {"[1 2]", false},
        {"01", false},
        {"-", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"+1", false},
        {"1e400", false},
        {"-1e400", false},
        {"1" + std::string(400, '0'), false},
        {"tru", false},
        {"nul", false},
        {"[1]]", false},
        {"[1] x", false},
        {R"("\x")", false},
        {R"("\u12")", false},
        {R"("\u12g4")", false},
        {R"("\ud800")", false},
        {R"("\ud800\u0041")", false},
        {R"("\udc00")", false},
        {R"("\ud800\ud800")", false},
        {"\"a\x01z\"", false},
        {padded("\x1f"), false},
        {short_then("a\x1fz"), false},
        {short_then("\x01"), false},
        {short_then("a\x80z"), false},
        {short_then("a\\qz"), false},
        {"\"\t\"", false},
        {"\"\xc0\xaf\"", false},
        {"\"\xed\xa0\x80\"", false},
        {"\"\xf4\x90\x80\x80\"", false},
        {"\"\xe2\x82\"", false},
        {padded("\xe2\x82"), false},
        {padded("\xff"), false},
        {"\"\xe2\x82", false},
        {"\"open", false},
        {padded("\x80"), false},
        {nested(128), false},
        {"[{\"a\":[1,{\"b\":", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto strict = json::parse_value(c.text);
        const bool skimmed = skims(c.text);
        if (skimmed) {
            EXPECT_TRUE(strict.has_value()) << "the skimmer said yes to what the strict reader refuses";
        }
        if (c.sure) {
            EXPECT_TRUE(strict.has_value());
            EXPECT_TRUE(skimmed) << "the skimmer was unsure of plain text";
        }
    }
}

// Escapes are passed 16 or 32 bytes at a time: each form, at every place
// around the block edges and with a value after the string, must be judged
// as the strict reader judges it.
TEST(JsonSkimmer, JudgesEscapesWhereverTheyFallInTheBlocks) {
    const struct {
        std::string_view escape;
        bool sure;
    } forms[] = {
        {R"(\n)", true},           {R"(\\)", true},         {R"(\")", true},          {R"(\/\b\f\r\t)", true},
        {R"(\\\")", true},         {R"(\\\\)", true},       {R"(\"\")", true},        {R"(\u00e9)", true},
        {R"(\ud83d\ude00)", true}, {R"(\n\u0041\n)", true}, {"\\n\xe2\x82\xac", true}, {R"(\x)", false},
        {R"(\u12)", false},        {R"(\ud800)", false},    {R"(\)", false},          {"\\\x01", false},
        {"\\n\x01", false},        {"\\\xc3\xa9", false},   {R"(\n")", false},
    };
    for (const auto& form : forms) {
        for (std::size_t before = 0; before <= 70; ++before) {
            for (const std::size_t after : {0, 1, 40}) {
                const std::string text = "[\"" + std::string(before, 'x') + std::string(form.escape) +
                                         std::string(after, 'y') + "\",1]";
                SCOPED_TRACE(text);
                const auto strict = json::parse_value(text);
                ASSERT_EQ(strict.has_value(), form.sure);
                EXPECT_EQ(skims(text), form.sure);
            }
        }
    }
}

TEST(JsonSkimmer, IsUnsureOfAWatchedKeyHoweverItIsSpelt) {
    const struct {
        std::string_view text;
        bool sure;
    } cases[] = {
        {R"({"name":"x","list":[{"other":1}]})", true},
        {R"({"text":"\"file_reference\": in a string"})", true},
        {R"(["file_reference"])", true},
        {R"({"file_reference":"x"})", false},
        {R"([[{"a":{"file_reference":1}}]])", false},
        {R"({"file_\u0072eference":"x"})", false},
        {R"({"\n":1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(skims(c.text, "file_reference"), c.sure);
        EXPECT_TRUE(skims(c.text));
    }
}

TEST(JsonSkimmer, ReadsPlainStringsAndIntegersAsTheStrictReaderDoes) {
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> number;  // nothing: the skimmer is unsure
    } numbers[] = {
        {"0", 0},
        {"7,", 7},
        {"18446744073709551615}", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"9999999999999999999,", 9999999999999999999ULL},
        {"10000000000000000000", 10000000000000000000ULL},
        {"99999999999999999999", std::nullopt},
        {"184467440737095516150", std::nullopt},
        {"007", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"1\"", std::nullopt},
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.text);
        json::Skimmer s(c.text);
        std::uint64_t got = 0;
        if (!c.number) {
            EXPECT_FALSE(s.u64(got));
            continue;
        }
        ASSERT_TRUE(s.u64(got));
        EXPECT_EQ(got, *c.number);
    }

    const struct {
        std::string_view text;
        std::optional<std::string_view> string;
    } strings[] = {
        {R"("sess-1700000000000-0")", "sess-1700000000000-0"sv},
        {R"("")", ""sv},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"sv},
        {R"("a\nb")", std::nullopt},
        {R"("a\u0062")", std::nullopt},
        {"\"a\xc3\"", std::nullopt},
        {"\"open", std::nullopt},
        {"7", std::nullopt},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.text);
        json::Skimmer s(c.text);
        std::string_view got;
        if (!c.string) {
            EXPECT_FALSE(s.plain_string(got) && s.end());
            continue;
        }
        ASSERT_TRUE(s.plain_string(got));
        EXPECT_EQ(got, *c.string);
        EXPECT_EQ(json::parse_value(c.text)->as_string(), got);
    }
}

// Ids and keys are settled a block of sixteen bytes at a time: a string of
// any length up to a few blocks, with an odd byte at any place in it, must
// end where it ends and be judged as the strict reader judges it, whatever
// follows it in the text.
TEST(JsonSkimmer, SettlesStringsOfEveryLengthWithAnOddByteAnywhere) {
    const struct {
        std::string_view odd;  // put in the string; empty: a plain string
        bool sure;
        bool plain;  // plain_string() may take it
    } odds[] = {
        {"", true, true},          {"\xc3\xa9", true, true}, {"\\n", true, false}, {"\\\"", true, false},
        {"\x01", false, false},   {"\x1f", false, false},   {"\x80", false, false}, {"\xc3", false, false},
        {"\\q", false, false},
    };
    for (const auto& odd : odds) {
        for (std::size_t length = 0; length <= 50; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                if (odd.odd.empty() && at > 0) break;
                std::string inner(length, 'k');
                inner.insert(at, odd.odd);
                const std::string text = "[\"" + inner + "\",\"" + std::string(40, 'z') + "\"]";
                SCOPED_TRACE(text);
                ASSERT_EQ(json::parse_value(text).has_value(), odd.sure);
                EXPECT_EQ(skims(text), odd.sure);
                json::Skimmer s(std::string_view(text).substr(1));
                std::string_view got;
                EXPECT_EQ(s.plain_string(got) && s.literal(","), odd.plain);
                if (odd.plain) {
                    EXPECT_EQ(got, inner);
                }
            }
        }
    }
}

TEST(JsonSkimmer, TakesAnExpectedLiteralOrLeavesTheTextAsItWas) {
    json::Skimmer s(R"({"seq_num":5})");
    EXPECT_FALSE(s.literal(R"({"seq_num":5}x)"));
    EXPECT_FALSE(s.literal(R"({"other":)"));
    EXPECT_TRUE(s.at('{'));
    EXPECT_TRUE(s.literal(R"({"seq_num":)"));
    std::uint64_t seq = 0;
    EXPECT_TRUE(s.u64(seq) && s.literal("}") && s.end());
    EXPECT_EQ(seq, 5u);
}

}  // namespace
