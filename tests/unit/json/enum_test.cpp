// Enumerations with fixed JSON names: the two accepted forms on each road,
// the refusals and their texts, extra names accepted on reading only, and
// externally tagged choices whose variants carry records.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "support/read_outcome.hpp"
#include "support/record_samples.hpp"

namespace {

using test_support::TaskMode;
// Trusted is reachable through two names in the schema below, so this enumeration has four values
// but five accepted spellings.
enum class Trust { NeedsReview, Trusted, Revoked, BuiltIn };
enum class Single { Only };
// Having no enumerators, it can be used just for the refusal text; no input could read
// successfully into it.
enum class Nothing {};

// The type contains itself through `kids`, which std::vector permits for a type that is still
// incomplete. That recursion lets the nesting test build objects as deep as it likes, with an
// enumeration at the bottom, either directly in `mode` or one list further down in `modes`.
struct Node {
    std::vector<Node> kids;
    TaskMode mode = TaskMode::Agent;
    std::vector<TaskMode> modes;
};

}  // namespace

// "user_approved" is an older spelling of "trusted": read, never written.
template <>
struct json::EnumSchema<Trust> {
    // Order matters twice: the refusal text lists names in this order, and the plain "trusted"
    // entry is the one written for Trust::Trusted. The third member, true on "user_approved",
    // marks a name that is accepted on reading but not used on writing.
    static constexpr std::array<json::EnumName<Trust>, 5> names{{
        {"needs_review", Trust::NeedsReview},
        {"trusted", Trust::Trusted},
        {"user_approved", Trust::Trusted, true},
        {"revoked", Trust::Revoked},
        {"built_in", Trust::BuiltIn},
    }};
};

template <>
struct json::EnumSchema<Single> {
    // The three opening braces are the std::array, the built-in array inside it, and the one
    // EnumName entry.
    static constexpr std::array<json::EnumName<Single>, 1> names{{{"only", Single::Only}}};
};

template <>
struct json::EnumSchema<Nothing> {
    static constexpr std::array<json::EnumName<Nothing>, 0> names{};
};

template <>
struct json::Schema<Node> {
    using R = Node;
    static constexpr std::string_view name = "Node";
    // Every field has a default, so a node may hold just the members a test needs. The chain tests
    // rely on this: inner nodes carry `kids` alone and the last one `mode` or `modes` alone.
    static constexpr auto fields = std::make_tuple(
        json::defaulted("kids", &R::kids),
        json::defaulted("mode", &R::mode, TaskMode::Agent),
        json::defaulted("modes", &R::modes));
};

namespace {

using namespace std::literals;
using test_support::text_outcome;
using test_support::value_outcome;

struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(JsonEnum, BothFormsReadOnBothRoads) {
    static constexpr std::string_view kPlan[] = {
        R"("plan")", R"({"plan": null})", R"( { "plan" : null } )", R"("pl\u0061n")", R"({"pl\u0061n":null})",
    };
    for (const auto input : kPlan) {
        // Each ASSERT_TRUE leaves the test on failure, so the result is dereferenced just when it
        // holds a value.
        const auto from_text = json::parse<TaskMode>(input);
        ASSERT_TRUE(from_text) << input << ": " << from_text.error().to_string();
        EXPECT_EQ(*from_text, TaskMode::Plan) << input;

        auto value = json::parse_value(input);
        ASSERT_TRUE(value) << input;
        const auto from_value = json::read<TaskMode>(std::move(*value));
        ASSERT_TRUE(from_value) << input << ": " << from_value.error().to_string();
        EXPECT_EQ(*from_value, TaskMode::Plan) << input;
    }
}

// The columns show when a fault is noticed. A wrong name is reported at its closing quote: in
// {"x": null} that is column 4, before the null is looked at. A second member is refused at the
// comma, column 14, without reading its key. Input that ends early is reported at the last
// character read, hence column 0 for empty text.
TEST(JsonEnum, RefusalsOnTheTextRoad) {
    static constexpr Case kCases[] = {
        // Names match exactly.
        {R"("agnt")", "unknown variant `agnt`, expected `agent` or `plan` at line 1 column 6"},
        {R"("Plan")", "unknown variant `Plan`, expected `agent` or `plan` at line 1 column 6"},
        {R"(" plan")", "unknown variant ` plan`, expected `agent` or `plan` at line 1 column 7"},
        {R"({"x": null})", "unknown variant `x`, expected `agent` or `plan` at line 1 column 4"},
        // The object form holds one member, and its value is null.
        {R"({"plan": null, "x": 1})", "expected value at line 1 column 14"},
        {"{}", "expected value at line 1 column 2"},
        {"{ }", "expected value at line 1 column 3"},
        {R"({"plan": 1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
        {R"({"plan": "x"})", "invalid type: string \"x\", expected unit at line 1 column 12"},
        {R"({"plan": []})", "invalid type: sequence, expected unit at line 1 column 9"},
        {R"({"plan": nil})", "expected ident at line 1 column 11"},
        {R"({"plan" null})", "expected `:` at line 1 column 9"},
        {R"({1: null})", "key must be a string at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"plan")", "EOF while parsing an object at line 1 column 7"},
        {R"({"plan": null)", "EOF while parsing an object at line 1 column 13"},
        // Anything but a string or an object.
        {"1", "expected value at line 1 column 1"},
        {"null", "expected value at line 1 column 1"},
        {R"(["plan"])", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"("plan" x)", "trailing characters at line 1 column 8"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(text_outcome<TaskMode>(c.input), c.expected) << "input: " << c.input;
    }
}

// Here the whole value is already built, so the number of members is checked first, then the name,
// then the member's value. {"agent": null, "plan": null} therefore fails on its size although both
// names are known, and {"x": 1} fails on the name rather than on the 1.
TEST(JsonEnum, RefusalsOnTheValueRoad) {
    static constexpr Case kCases[] = {
        {R"("agnt")", "unknown variant `agnt`, expected `agent` or `plan`"},
        {R"({"x": null})", "unknown variant `x`, expected `agent` or `plan`"},
        // The name is looked at before the member's value.
        {R"({"x": 1})", "unknown variant `x`, expected `agent` or `plan`"},
        {R"({"plan": 1})", "invalid type: integer `1`, expected unit"},
        {R"({"plan": {}})", "invalid type: map, expected unit"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"agent": null, "plan": null})", "invalid value: map, expected map with a single key"},
        {"1", "invalid type: integer `1`, expected string or map"},
        {"1.5", "invalid type: floating point `1.5`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(value_outcome<TaskMode>(c.input), c.expected) << "input: " << c.input;
    }
}

// The wording depends on the number of names: none, one alone, two joined by `or`, three or more
// after `one of`. Trust shows that the extra name counts too, giving five entries for four values.
// On the text road the position follows the list; column 9 is the closing quote of "TRUSTED".
TEST(JsonEnum, UnknownNameListsTheNamesInDeclarationOrder) {
    EXPECT_EQ(value_outcome<Single>(R"("x")"), "unknown variant `x`, expected `only`");
    EXPECT_EQ(value_outcome<TaskMode>(R"("x")"), "unknown variant `x`, expected `agent` or `plan`");
    // Extra names keep their place in the list.
    EXPECT_EQ(value_outcome<Trust>(R"("x")"),
              "unknown variant `x`, expected one of `needs_review`, `trusted`, `user_approved`, `revoked`, `built_in`");
    EXPECT_EQ(value_outcome<Nothing>(R"("x")"), "unknown variant `x`, there are no variants");
    EXPECT_EQ(text_outcome<Trust>(R"("TRUSTED")"),
              "unknown variant `TRUSTED`, expected one of `needs_review`, `trusted`, `user_approved`, `revoked`, "
              "`built_in` at line 1 column 9");
}

TEST(JsonEnum, ExtraNameReadsAsItsVariantAndIsNeverWritten) {
    for (const auto input : {R"("user_approved")"sv, R"({"user_approved": null})"sv}) {
        const auto from_text = json::parse<Trust>(input);
        ASSERT_TRUE(from_text) << input;
        EXPECT_EQ(*from_text, Trust::Trusted);
        auto value = json::parse_value(input);
        ASSERT_TRUE(value);
        const auto from_value = json::read<Trust>(std::move(*value));
        ASSERT_TRUE(from_value) << input;
        EXPECT_EQ(*from_value, Trust::Trusted);
    }
    // All three ways of turning the value back into a name must pick the main spelling, whichever
    // spelling was read.
    EXPECT_EQ(json::write_compact(Trust::Trusted), R"("trusted")");
    EXPECT_EQ(json::to_value(Trust::Trusted), json::Value("trusted"));
    EXPECT_EQ(json::enum_name(Trust::Trusted), "trusted");
}

TEST(JsonEnum, WrittenAsItsNameInAString) {
    EXPECT_EQ(json::write_compact(TaskMode::Plan), R"("plan")");
    EXPECT_EQ(json::write_pretty(TaskMode::Agent), R"("agent")");
    EXPECT_EQ(json::to_value(TaskMode::Plan), json::Value("plan"));
    EXPECT_EQ(json::enum_name(Trust::BuiltIn), "built_in");
}

// A chain of `depth` nodes, each but the last holding the next in its
// `kids` list: node i's object is nesting level 2i - 1, its list level 2i.
std::string chain(std::size_t depth, std::string_view last_members) {
    // The loops run depth - 1 times, so a depth of 1 gives the last object alone. With empty
    // `last_members`, a depth of 3 gives {"kids":[{"kids":[{}]}]}, whose innermost object is at
    // level 2 * 3 - 1 = 5.
    std::string text;
    for (std::size_t i = 1; i < depth; ++i) text += R"({"kids":[)";
    text += "{" + std::string(last_members) + "}";
    for (std::size_t i = 1; i < depth; ++i) text += "]}";
    return text;
}

TEST(JsonEnum, ObjectFormTakesANestingLevelOnTheTextRoad) {
    // The last of 64 nodes is level 127; its enumeration in object form
    // would be the 128th.
    const std::string too_deep = chain(64, R"("mode":{"plan":null})");
    // find counts from 0 and columns from 1, hence the + 1. The 63 openings of 9 characters and
    // the 8 characters of {"mode": put the refused brace at column 576.
    EXPECT_EQ(text_outcome<Node>(too_deep),
              "recursion limit exceeded at line 1 column " + std::to_string(too_deep.find(R"({"plan")") + 1));
    // A bare name takes no level.
    EXPECT_EQ(text_outcome<Node>(chain(64, R"("mode":"plan")")), "ok");
    // This is the deepest object form that still fits: node 63 is level 125, its `modes` list 126
    // and the enumeration's object 127.
    EXPECT_EQ(text_outcome<Node>(chain(63, R"("modes":[{"plan":null}])")), "ok");
}

// The position of a name here is the index handed back in TaggedContent, so reordering the list
// changes the index expected below.
constexpr std::array<std::string_view, 3> kBlocks = {"System", "UserMessage", "ToolExchange"};

// Reads a tagged choice by the value road and reduces the outcome to one string. On success `out`
// holds the chosen index and content; on refusal the text comes from the context, which is new for
// each call so that no earlier error can show through.
std::string tagged_outcome(std::string_view text, json::TaggedContent& out) {
    auto value = json::parse_value(text);
    if (!value) return "not JSON";
    json::ValueCtx ctx;
    if (!json::read_tagged_value(std::move(*value), kBlocks, out, ctx)) return ctx.error;
    return "ok";
}

// A bare known name is refused because these variants need an object as content, yet an unknown
// name is reported as unknown in either form. The member count is settled before the names are
// looked at, as for plain enumerations.
TEST(JsonEnum, TaggedChoiceRefusals) {
    static constexpr Case kCases[] = {
        {R"("System")", "invalid type: unit variant, expected struct variant"},
        {R"("Bogus")", "unknown variant `Bogus`, expected one of `System`, `UserMessage`, `ToolExchange`"},
        {R"({"Bogus": {}})", "unknown variant `Bogus`, expected one of `System`, `UserMessage`, `ToolExchange`"},
        {R"({"System": "text"})", "invalid type: string \"text\", expected struct variant"},
        {R"({"System": []})", "invalid type: sequence, expected struct variant"},
        {R"({"System": null})", "invalid type: null, expected struct variant"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"System": {}, "UserMessage": {}})", "invalid value: map, expected map with a single key"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : kCases) {
        // Declared inside the loop so that each row starts with an empty result.
        json::TaggedContent out;
        EXPECT_EQ(tagged_outcome(c.input, out), c.expected) << "input: " << c.input;
    }
}

// ToolExchange is third in kBlocks, hence index 2. The content is the inner object alone, without
// the tag around it, and is still a generic value: its members have not been checked against a
// record.
TEST(JsonEnum, TaggedChoiceHandsBackTheVariantAndItsContent) {
    json::TaggedContent out;
    ASSERT_EQ(tagged_outcome(R"({"ToolExchange": {"priority": "High", "x": [1]}})", out), "ok");
    EXPECT_EQ(out.index, 2U);
    EXPECT_EQ(out.content, json::Value(json::Object{{"priority", "High"}, {"x", json::Array{1}}}));
}

}  // namespace
