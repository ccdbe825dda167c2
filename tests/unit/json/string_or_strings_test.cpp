// One text or a list of texts: a blank single text is no text at all, list
// elements are kept as they stand, and anything else is refused with the
// untagged choice's fixed text (positioned after the whole value on the
// text road).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/string_or_strings.hpp"
#include "support/read_outcome.hpp"

namespace {

// Has a plain string beside the one-or-many field, so a test can see how a fault in that field is
// reported when it is read as part of a record.
struct Summary {
    json::StringOrStrings important_instructions;
    std::string title;
};

}  // namespace

// A specialization of a template from json cannot be declared inside the unnamed namespace, so
// that namespace is closed here and reopened below. It must also come before the first use that
// reads a Summary.
template <>
struct json::Schema<Summary> {
    using R = Summary;
    static constexpr std::string_view name = "Summary";
    static constexpr auto fields = std::make_tuple(
        json::required("important_instructions", &R::important_instructions),
        json::required("title", &R::title));
};

namespace {

using test_support::text_outcome;
using test_support::value_outcome;

// Holds the message without a position: the value road must give exactly this, while the text road
// adds " at line L column C".
constexpr std::string_view kMismatch = "data did not match any variant of untagged enum StringOrStrings";

TEST(JsonStringOrStrings, ReadsIntoAList) {
    struct Case {
        std::string_view input;
        std::vector<std::string> expected;
    };
    // Blankness only decides whether a single text counts; it does not trim. So " a " keeps both
    // its spaces, while "   " gives an empty list.
    const Case cases[] = {
        {R"("   ")", {}},
        {R"("")", {}},
        // No-break space, ideographic space and a line feed are white space.
        {R"("\u00a0\u3000\n")", {}},
        {R"(" a ")", {" a "}},
        {R"("\u200b")", {"\xE2\x80\x8B"}},  // zero width space is not white space
        {R"(["   "])", {"   "}},
        {"[]", {}},
        {R"(["a", "", "b"])", {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        const auto from_text = json::parse<json::StringOrStrings>(c.input);
        // The assertion ends the test here, because the next line dereferences the result.
        ASSERT_TRUE(from_text) << c.input << ": " << from_text.error().to_string();
        EXPECT_EQ(from_text->items, c.expected) << "text road: " << c.input;

        auto value = json::parse_value(c.input);
        ASSERT_TRUE(value);
        const auto from_value = json::read<json::StringOrStrings>(std::move(*value));
        ASSERT_TRUE(from_value) << c.input << ": " << from_value.error().to_string();
        EXPECT_EQ(from_value->items, c.expected) << "value road: " << c.input;
    }
}

TEST(JsonStringOrStrings, AnythingElseIsRefused) {
    struct Case {
        std::string_view input;
        std::string_view text_position;
    };
    // The position is that of the value's last byte, not of the offending element: in ["a", 1] the
    // 1 is at column 7, but column 8, the closing bracket, is expected.
    static constexpr Case kCases[] = {
        {"[1]", " at line 1 column 3"},
        {R"(["a", 1])", " at line 1 column 8"},
        {R"([["a"]])", " at line 1 column 7"},
        {R"({"a": "b"})", " at line 1 column 10"},
        {"5", " at line 1 column 1"},
        {"null", " at line 1 column 4"},
        {"true", " at line 1 column 4"},
        {"[\n  \"a\",\n  null\n]", " at line 4 column 1"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(text_outcome<json::StringOrStrings>(c.input), std::string(kMismatch) + std::string(c.text_position))
            << "input: " << c.input;
        EXPECT_EQ(value_outcome<json::StringOrStrings>(c.input), kMismatch) << "input: " << c.input;
    }
}

// Broken JSON keeps the reader's own message and the place of the fault, rather than the mismatch
// text: in ["a",] that is the bracket at column 6.
TEST(JsonStringOrStrings, SyntaxFaultInsideTheValueIsReportedAsSuch) {
    EXPECT_EQ(text_outcome<json::StringOrStrings>(R"(["a",])"), "trailing comma at line 1 column 6");
    EXPECT_EQ(text_outcome<json::StringOrStrings>(R"(["a" "b"])"), "expected `,` or `]` at line 1 column 6");
    EXPECT_EQ(text_outcome<json::StringOrStrings>(R"("abc)"), "EOF while parsing a string at line 1 column 4");
}

TEST(JsonStringOrStrings, InsideARecord) {
    // Column 30 is the bracket that closes [1], so the fault is placed at the end of the field's
    // value and not at the end of the record.
    EXPECT_EQ(text_outcome<Summary>(R"({"important_instructions": [1], "title": "t"})"),
              std::string(kMismatch) + " at line 1 column 30");
    EXPECT_EQ(value_outcome<Summary>(R"({"important_instructions": [1], "title": "t"})"), kMismatch);

    // The keys stand in the opposite order to the schema's fields, and the spaces around the text
    // must survive.
    const auto summary = json::parse<Summary>(R"({"title": "t", "important_instructions": " keep "})");
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->important_instructions.items, std::vector<std::string>{" keep "});
    EXPECT_EQ(summary->title, "t");
}

TEST(JsonStringOrStrings, WrittenAsAList) {
    EXPECT_EQ(json::write_compact(json::StringOrStrings{{"a", "b"}}), R"(["a","b"])");
    // A single element is still written as an array, so a lone "a" that was read comes back out as
    // ["a"].
    EXPECT_EQ(json::to_value(json::StringOrStrings{{"a"}}), json::Value(json::Array{"a"}));
}

}  // namespace
