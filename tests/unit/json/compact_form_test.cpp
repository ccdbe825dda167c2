// The compact-form check says yes only to text that the writer writes back
// byte for byte once the reader has read it, and it does say yes to what
// the writer writes (escaped keys aside), which is what a restored
// session's tool results are.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "json/compact_form.hpp"
#include "json/json.hpp"
#include "json/text_reader.hpp"

namespace {

constexpr int kDepth = json::TextReader::kDepthBudget - 1;

// What the writer makes of the value read from `text`; nothing when the
// reader refuses it.
std::optional<std::string> written_back(std::string_view text) {
    auto read = json::parse_value(text);
    if (!read) return std::nullopt;
    return json::write_compact(*read);
}

// Whatever the check says yes to is written back as it stands.
void expect_sound(std::string_view text, int depth = kDepth) {
    const std::size_t n = json::compact_form_length(text, depth);
    if (n == 0) return;
    ASSERT_LE(n, text.size()) << text;
    EXPECT_EQ(written_back(text.substr(0, n)), std::string(text.substr(0, n))) << text;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string in_quotes(std::string_view inner) { return "\"" + std::string(inner) + "\""; }

TEST(JsonCompactForm, TakesOnlyTheWritersForm) {
    std::string large;
    for (int line = 0; line < 3'000; ++line) large += "line " + std::to_string(line) + " \"of\" text\t\\ \x01\n";
    const std::string large_text = json::write_compact(json::Value(large));
    struct Case {
        std::string text;
        bool sure;
    };
    const Case cases[] = {
        // The writer's own forms.
        {"null", true},
        {"true", true},
        {"false", true},
        {"0", true},
        {"7", true},
        {"-12", true},
        {"18446744073709551615", true},
        {"-9223372036854775808", true},
        {R"("")", true},
        {R"("plain text")", true},
        {R"("q\" b\\ \b\f\n\r\t \u0000\u0001\u000b\u000e\u001f")", true},
        {"\"\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8\"", true},
        {"[]", true},
        {"{}", true},
        {R"([1,"a",[true,{}],null])", true},
        {R"({"a":1,"b":{"c":[],"d":"x"},"z":null})", true},
        {"{\"Z\":1,\"a\":2,\"ab\":3,\"\xc3\xa9\":4}", true},
        {large_text, true},
        {R"({"content":)" + large_text + R"(,"path":"f.txt"})", true},
        {"0.0", true},
        {"-0.0", true},
        {"1.0", true},
        {"0.1", true},
        {"-2.5", true},
        {"0.30000000000000004", true},
        {"1e+16", true},
        {"1.5e-7", true},
        {"1.7976931348623157e+308", true},
        {"5e-324", true},
        {"0.00001", true},
        {R"({"ratio":0.0,"steps":2})", true},
        // Read alike but written otherwise, or not sure.
        {R"("a\/b")", false},
        {R"("\u0041")", false},
        {R"("\u0008")", false},
        {R"("\u0009")", false},
        {R"("\u000a")", false},
        {R"("\u000c")", false},
        {R"("\u000d")", false},
        {R"("\u001F")", false},
        {R"("\u00e9")", false},
        {R"("\u007f")", false},
        {R"("\ud83d\ude00")", false},
        {R"("\u2028")", false},
        {"-0", false},
        {"00", false},
        {"01", false},
        {"18446744073709551616", false},
        {"-9223372036854775809", false},
        {"1E2", false},
        {"1e2", false},
        {"1.50", false},
        {"0.10", false},
        {"1e16", false},
        {"1.5e-07", false},
        {"1.5E-07", false},
        {"10000000000000000.0", false},
        {"1e-05", false},
        {"1.0e0", false},
        {"-0.0e0", false},
        {"1e400", false},
        {"1e-400", false},
        {R"({"b":1,"a":2})", false},
        {R"({"a":1,"a":2})", false},
        {R"({"a\u0062":1})", false},
        {R"({"\"":1})", false},
        {R"({ "a":1})", false},
        {R"({"a" :1})", false},
        {R"({"a": 1})", false},
        {R"({"a":1 })", false},
        {R"([1, 2])", false},
        {" 1", false},
        {"[ ]", false},
        // Refused by the reader.
        {"", false},
        {"nul", false},
        {"[1,]", false},
        {R"({"a":1,})", false},
        {R"({"a"})", false},
        {"\"tab\tinside\"", false},
        {"\"new\nline\"", false},
        {R"("\x")", false},
        {R"("\u00")", false},
        {R"("unterminated)", false},
        {"\"\xc3\"", false},
        {"\"\xc0\xaf\"", false},
        {"\"\xed\xa0\x80\"", false},
        {"\"\xf4\x90\x80\x80\"", false},
        {"\"\xff\"", false},
        {"-", false},
        {"+1", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"1e+", false},
        {"1.e5", false},
        {"01.5", false},
        {"[1", false},
        {R"({"a":1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const std::size_t n = json::compact_form_length(c.text, kDepth);
        EXPECT_EQ(n != 0, c.sure);
        if (c.sure) {
            EXPECT_EQ(n, c.text.size());
        }
        expect_sound(c.text);
    }
}

// Every byte as it stands in a string, and every escape of one or of
// \u00XX form in either case: the check takes exactly the writer's.
TEST(JsonCompactForm, StringsByteByByteAndEscapeByEscape) {
    for (int b = 0; b < 256; ++b) {
        const std::string raw = in_quotes(std::string("a") + static_cast<char>(b) + "z");
        expect_sound(raw);
        const std::string written = json::write_compact(json::Value(std::string(1, static_cast<char>(b))));
        if (b < 0x80) {
            EXPECT_EQ(json::compact_form_length(written, kDepth), written.size()) << b;
        }
        const std::string one = in_quotes(std::string("\\") + static_cast<char>(b));
        expect_sound(one);
        for (const char* pattern : {"\\u00%02x", "\\u00%02X", "\\u%04x"}) {
            char escape[16];
            std::snprintf(escape, sizeof escape, pattern, b);
            expect_sound(in_quotes(escape));
        }
    }
    // Long enough to be scanned in blocks, with the escape at every offset.
    for (std::size_t at = 0; at < 40; ++at) {
        for (const std::string_view inner : {"\\/", "\\u001F", "\\u0008", "\t"}) {
            const std::string text = in_quotes(std::string(at, 'x') + std::string(inner) + std::string(40 - at, 'y'));
            EXPECT_EQ(json::compact_form_length(text, kDepth), 0u) << text;
        }
    }
}

// The string scan passes the writer's escapes inside a block of 16 or 32
// bytes and hands the rest back: each placed at every offset across two
// blocks' edges, as the last byte before the quote, after an escape it
// passed in the same block, and inside a key.
TEST(JsonCompactForm, EscapesAndCharactersAcrossBlockEdges) {
    struct Case {
        std::string_view inner;
        bool sure;
    };
    const Case cases[] = {
        {"\\n", true},
        {"\\\"", true},
        {"\\\\", true},
        {"\\\\\\\"", true},
        {"\\\\u0041", true},
        {"\\t\\r\\b\\f", true},
        {"\\u001f\\n", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\\n\\/", false},
        {"\\\"\\u0008", false},
        {"\\\\\\u0041", false},
        {"\\n\t", false},
        {"\\n\xc3", false},
        {"\\n\\x", false},
    };
    for (const Case& c : cases) {
        for (std::size_t at = 0; at < 70; ++at) {
            const std::string head = std::string(at, 'x') + std::string(c.inner);
            for (const std::string& text : {in_quotes(head + std::string(70 - at, 'y')), in_quotes(head)}) {
                SCOPED_TRACE(text);
                EXPECT_EQ(json::compact_form_length(text, kDepth), c.sure ? text.size() : 0u);
                expect_sound(text);
            }
            // A key holding an escape is left to the reader.
            const std::string object = "{" + in_quotes(head) + ":1}";
            const bool plain_key = c.sure && c.inner.find('\\') == std::string_view::npos;
            EXPECT_EQ(json::compact_form_length(object, kDepth), plain_key ? object.size() : 0u) << object;
        }
    }
}

// Containers nest only as deep as the caller allows, which a reader sets
// to what its budget has left.
TEST(JsonCompactForm, NestingWithinTheGivenDepth) {
    for (const int depth : {0, 1, 2, 64, kDepth}) {
        EXPECT_EQ(json::compact_form_length(nested(depth), depth), nested(depth).size()) << depth;
        EXPECT_EQ(json::compact_form_length(nested(depth + 1), depth), 0u) << depth;
    }
    EXPECT_EQ(json::compact_form_length(R"({"a":[{"b":1}]})", 3), 15u);
    EXPECT_EQ(json::compact_form_length(R"({"a":[{"b":1}]})", 2), 0u);
    EXPECT_EQ(json::compact_form_length("1", 0), 1u);
}

// Only the value at the start is measured; what follows is the caller's.
TEST(JsonCompactForm, MeasuresTheValueAtTheStart) {
    EXPECT_EQ(json::compact_form_length("1,2", kDepth), 1u);
    EXPECT_EQ(json::compact_form_length(R"("a"}]")", kDepth), 3u);
    EXPECT_EQ(json::compact_form_length(R"({"a":[1]},"b")", kDepth), 9u);
    EXPECT_EQ(json::compact_form_length("12.5,1", kDepth), 4u);
    EXPECT_EQ(json::compact_form_length("12.50", kDepth), 0u);
    EXPECT_EQ(json::compact_form_length("truex", kDepth), 4u);
}

}  // namespace
