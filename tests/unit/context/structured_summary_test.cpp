/*
 * Checks the text side of context compaction: how a model's answer becomes a
 * StructuredContextSummary, why an answer is refused, and how a summary takes the place of old
 * history blocks. Two JSON texts feed the tests, one filled and one empty, and with_member derives
 * damaged variants from the filled one. Parsing tests send an answer through fence extraction and
 * the reader, then compare the error text, the category and the missing field name. The selection
 * test builds a block list, asks which indices may be summarised, renders the compacted list and
 * feeds that result back in to show that a second compaction works. Expected strings are compared
 * byte for byte, so member order and spacing in the JSON matter.
 */
#include "context/structured_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "context/context_model.hpp"

namespace {

using context::SummaryFailureCategory;
using records::ContextBlock;

// Members stand in the order to_json_string writes them, with no spaces between tokens, because
// one test expects parsing and writing to give back exactly this text. Its strings hold no
// brackets or commas, which with_member relies on.
constexpr std::string_view kFilled =
    R"({"current_objective":"fix parser","important_instructions":["keep API"],"files_examined":["a.cpp"],)"
    R"("file_findings":[{"path":"a.cpp","findings":["bug at 3"]}],"files_modified":[],"decisions":[],)"
    R"("completed_work":[],"current_progress":[],"pending_work":[],"next_action":"edit a.cpp",)"
    R"("unresolved_errors":[],"verification_results":[],"important_identifiers_and_paths":[]})";

// The filled answer with one member's value replaced, or removed (empty value).
std::string with_member(std::string_view key, std::string_view value) {
    // The key must be a member of kFilled, since the result of find is used unchecked. The colon
    // in the searched text keeps a string value that equals the key from matching.
    std::string text(kFilled);
    const std::string quoted = "\"" + std::string(key) + "\":";
    const std::size_t start = text.find(quoted);
    std::size_t end = start + quoted.size();
    // The value ends at the first comma or closing bracket outside nested brackets. For
    // file_findings the comma between "path" and "findings" sits at depth 2 and is passed over;
    // the scan stops at the comma after the outer ].
    int depth = 0;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
            // A closing bracket at depth 0 is the end of the whole object, so the value belongs to
            // the last member, which has no comma after it.
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) break;
    }
    if (value.empty()) {
        // Exactly one comma has to go with the member or the JSON breaks. The last member takes
        // the comma before it, at start - 1; another member takes the one after it, at end.
        const bool last = text[end] == '}';
        return last ? text.substr(0, start - 1) + text.substr(end) : text.substr(0, start) + text.substr(end + 1);
    }
    return text.substr(0, start + quoted.size()) + std::string(value) + text.substr(end);
}

// This is what a default-constructed summary writes, and also the template that closes the repair
// instruction. The reader refuses it as EmptySummary although its structure is valid.
constexpr std::string_view kEmpty =
    R"({"current_objective":"","important_instructions":[],"files_examined":[],"file_findings":[],)"
    R"("files_modified":[],"decisions":[],"completed_work":[],"current_progress":[],"pending_work":[],)"
    R"("next_action":"","unresolved_errors":[],"verification_results":[],"important_identifiers_and_paths":[]})";

TEST(StructuredSummary, InstructionTextsAndWrittenForm) {
    // The lengths pin the prompt texts: an edit that changes the size of one has to change the
    // number here too. The 898 bytes below cover the repair text up to and including "Template: ".
    EXPECT_EQ(context::kSummaryInstruction.size(), 1719U);
    const std::string repair = context::summary_repair_instruction();
    EXPECT_EQ(repair.size(), 898U + kEmpty.size());
    EXPECT_TRUE(repair.ends_with("Template: " + std::string(kEmpty)));
    EXPECT_EQ(context::StructuredContextSummary{}.to_json_string(), kEmpty);
    const auto parsed = context::parse_structured_summary(kFilled);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->to_json_string(), kFilled);
    EXPECT_EQ(context::kSummaryBanner.size(), 193U);
}

TEST(StructuredSummary, ReaderRefusalsAndTheirCategories) {
    struct Case {
        std::string answer;
        std::string_view message_start;  // after "summary model did not return the required JSON object: "
        SummaryFailureCategory category;
        // Set only when a member of the top-level object is absent. The file_findings entry
        // without "findings" is a schema mismatch too, yet expects no name here.
        std::optional<std::string> missing;
    };
    // Drops the closing brace, then appends one unknown member and a new brace, so the text stays
    // valid JSON and only the schema check can refuse it.
    const std::string extra = std::string(kFilled.substr(0, kFilled.size() - 1)) + R"(,"mood":"ok"})";
    // Text that is not JSON gives InvalidJson, and valid JSON of the wrong shape gives
    // SchemaMismatch. The two fenced answers fail with "expected value" because their fences are
    // not removed, so the parser meets a backtick first. In "[1,2]" the 1 is read as the first
    // member, current_objective, which must be a string.
    const std::vector<Case> cases{
        {"", "EOF while parsing a value", SummaryFailureCategory::InvalidJson, std::nullopt},
        {" \n\t ", "EOF while parsing a value", SummaryFailureCategory::InvalidJson, std::nullopt},
        {"null", "invalid type: null, expected struct StructuredContextSummary", SummaryFailureCategory::SchemaMismatch,
         std::nullopt},
        {extra, "unknown field `mood`, expected ", SummaryFailureCategory::SchemaMismatch, std::nullopt},
        {with_member("next_action", ""), "missing field `next_action`", SummaryFailureCategory::SchemaMismatch,
         "next_action"},
        {with_member("decisions", "") , "missing field `decisions`", SummaryFailureCategory::SchemaMismatch,
         "decisions"},
        {with_member("important_instructions", "5"), "data did not match any variant of untagged enum StringOrStrings",
         SummaryFailureCategory::SchemaMismatch, std::nullopt},
        {with_member("next_action", "null"), "invalid type: null, expected a string",
         SummaryFailureCategory::SchemaMismatch, std::nullopt},
        {with_member("file_findings", R"([{"path":"a"}])"), "missing field `findings`",
         SummaryFailureCategory::SchemaMismatch, std::nullopt},
        {with_member("file_findings", R"([{"path":"a","findings":"x"}])"), "invalid type: string \"x\"",
         SummaryFailureCategory::SchemaMismatch, std::nullopt},
        {"[1,2]", "invalid type: integer `1`, expected a string", SummaryFailureCategory::SchemaMismatch, std::nullopt},
        {std::string(kFilled) + " x", "trailing characters", SummaryFailureCategory::InvalidJson, std::nullopt},
        {"```json\n" + std::string(kFilled) + "\n```\nThanks!", "expected value", SummaryFailureCategory::InvalidJson,
         std::nullopt},
        {"```json please\n" + std::string(kFilled) + "\n```", "expected value", SummaryFailureCategory::InvalidJson,
         std::nullopt},
        {std::string(kEmpty), "", SummaryFailureCategory::EmptySummary, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto parsed = context::parse_structured_summary(c.answer);
        ASSERT_FALSE(parsed.has_value());
        // An empty summary was read successfully, so its message lacks the prefix about the
        // required JSON object.
        if (c.category == SummaryFailureCategory::EmptySummary) {
            EXPECT_EQ(parsed.error(), "summary model returned an empty structured summary");
        } else {
            EXPECT_TRUE(parsed.error().starts_with("summary model did not return the required JSON object: " +
                                                   std::string(c.message_start)))
                << parsed.error();
        }
        // Both helpers start again from the raw answer and not from the parse error, so they must
        // agree with the reader on every case.
        EXPECT_EQ(context::classify_summary_failure(c.answer), c.category);
        EXPECT_EQ(context::find_missing_summary_field(c.answer), c.missing);
    }
    EXPECT_EQ(context::summary_failure_category_name(SummaryFailureCategory::InvalidJson), "invalid_json");
    EXPECT_EQ(context::summary_failure_category_name(SummaryFailureCategory::SchemaMismatch), "schema_mismatch");
    EXPECT_EQ(context::summary_failure_category_name(SummaryFailureCategory::EmptySummary), "empty_summary");
}

TEST(StructuredSummary, LenientInstructionsAndTheEmptyRule) {
    struct Case {
        std::string_view value;
        std::vector<std::string> items;
    };
    // A plain string is accepted in place of a list: a blank one gives no items, another gives one
    // item with its spaces kept. Items of a real list stay as they are, even an empty string.
    for (const Case& c : {Case{R"("   ")", {}}, Case{R"(" keep API ")", {" keep API "}}, Case{R"(["", "x"])", {"", "x"}}}) {
        const auto parsed = context::parse_structured_summary(with_member("important_instructions", c.value));
        ASSERT_TRUE(parsed.has_value()) << c.value;
        EXPECT_EQ(parsed->important_instructions.items, c.items);
    }
    // Only length counts: a single space makes the summary non-empty.
    const std::string spaced = std::string(kEmpty).replace(std::string(kEmpty).find(R"("next_action":"")") + 15, 0, " ");
    // The searched text up to and including the opening quote of the value is 15 characters long,
    // so the space lands between the two quotes.
    EXPECT_TRUE(context::parse_structured_summary(spaced).has_value()) << spaced;
    // The positional form is accepted too.
    const std::string positional = R"(["obj",[],[],[["p",["f"]]],[],[],[],[],[],"",[],[],[]])";
    // The 13 elements follow the member order of the object form. The fourth is file_findings,
    // whose entry is itself positional: "p" is the path and ["f"] the findings.
    const auto from_array = context::parse_structured_summary(positional);
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(from_array->file_findings.at(0).findings, std::vector<std::string>{"f"});
    const auto short_array = context::parse_structured_summary(R"(["obj"])");
    ASSERT_FALSE(short_array.has_value());
    EXPECT_NE(short_array.error().find("invalid length 1, expected struct StructuredContextSummary with 13 elements"),
              std::string::npos)
        << short_array.error();
}

TEST(StructuredSummary, FenceExtraction) {
    const std::string json(kFilled);
    struct Case {
        std::string answer;
        std::string payload;
    };
    // A fence is removed only if it wraps the whole trimmed answer: the opening line carries a
    // json tag or none, and nothing but blanks follows the closing one. Otherwise the text comes
    // back unchanged, as it does for the last case, where only two backticks close.
    const std::vector<Case> cases{
        {"  " + json + "\n", json},
        {"```json\n" + json + "\n```", json},
        {"```JSON \r\n" + json + "\n```  \n", json},
        {"```\n" + json + "```", json},
        {"```json\n" + json + "\n```\nThanks!", "```json\n" + json + "\n```\nThanks!"},
        {"```json please\n" + json + "\n```", "```json please\n" + json + "\n```"},
        {"Here:\n" + json, "Here:\n" + json},
        {"```json\n``", "```json\n``"},
    };
    for (const Case& c : cases) EXPECT_EQ(context::extract_json_payload(c.answer), c.payload) << c.answer;
    EXPECT_TRUE(context::parse_structured_summary("```json\n" + json + "\n```").has_value());
}

// Gives one list with instructions, old history, the latest request and blocks after it. The
// expected indices in the selection test count on this order.
std::vector<ContextBlock> kinds_list() {
    records::AgentContext ctx;
    context::push_system_instruction(ctx, "mode");  // 0
    ctx.blocks.push_back(ContextBlock{ContextBlock::ProjectInstruction{
        .instructions = {.content = "c", .content_hash = "h", .path = "a/AGENTS.md", .truncated = false,
                         .original_size = 1}}});      // 1
    context::push_user_message(ctx, "first");      // 2
    context::push_assistant_response(ctx, "ok");   // 3
    context::push_tool_exchange(ctx, {}, {});      // 4
    context::push_user_message(ctx, "latest");     // 5
    context::push_tool_exchange(ctx, {}, {});      // 6
    context::push_assistant_response(ctx, "done"); // 7
    return ctx.blocks;
}

TEST(StructuredSummary, SelectionAndRendering) {
    const auto blocks = kinds_list();
    // The instructions 0 and 1 are left out, as are the latest user message 5 and the tool
    // exchange 6 after it. The assistant response 7 is history even though it follows the latest
    // request. With std::nullopt, as in the next check, only the instructions are held back.
    EXPECT_EQ(context::summarizable_history_indices(blocks), (std::vector<std::size_t>{2, 3, 4, 7}));
    EXPECT_EQ(context::summarizable_block_indices(blocks, std::nullopt), (std::vector<std::size_t>{2, 3, 4, 5, 6, 7}));

    const auto summary = context::parse_structured_summary(kFilled).value();
    const auto rendered = context::render_compacted_summary(blocks, summary);
    // Eight blocks less four summarised plus one summary make five. The summary goes before the
    // kept request, so block 7 is now represented ahead of blocks 5 and 6.
    ASSERT_EQ(rendered.size(), 5U);
    EXPECT_EQ(rendered[0], blocks[0]);
    EXPECT_EQ(rendered[1], blocks[1]);
    EXPECT_EQ(std::get<ContextBlock::AssistantResponse>(rendered[2].kind).text,
              std::string(context::kSummaryBanner) + std::string(kFilled));
    EXPECT_EQ(rendered[3], blocks[5]);
    EXPECT_EQ(rendered[4], blocks[6]);
    EXPECT_TRUE(context::contains_summary_block(rendered));
    EXPECT_FALSE(context::contains_summary_block(blocks));

    // A previous summary is ordinary history: summarised and replaced.
    auto again = rendered;
    // Placed between the old summary and the latest request, the new message is history, so
    // summary and message merge: 6 - 2 + 1 = 5 blocks.
    again.insert(again.begin() + 3, ContextBlock{ContextBlock::UserMessage{.content = "more", .parts = {}}});
    EXPECT_EQ(context::summarizable_history_indices(again), (std::vector<std::size_t>{2, 3}));
    const auto re_rendered = context::render_compacted_summary(again, summary);
    EXPECT_EQ(re_rendered.size(), 5U);

    // No user message: one summary where the first summarised block stood.
    records::AgentContext no_user;
    context::push_system_instruction(no_user, "mode");
    context::push_tool_exchange(no_user, {}, {});
    context::push_system_instruction(no_user, "later");
    context::push_assistant_response(no_user, "x");
    // Blocks 1 and 3 collapse into one summary at index 1, and the later system instruction moves
    // from there to index 2.
    const auto flat = context::render_compacted_summary(no_user.blocks, summary);
    ASSERT_EQ(flat.size(), 3U);
    EXPECT_TRUE(context::contains_summary_block({flat[1]}));
    EXPECT_EQ(flat[2], no_user.blocks[2]);
    EXPECT_EQ(context::render_compacted_summary({}, summary).size(), 1U);

    // A summary is recognised by the first 78 bytes of the banner in an assistant response. One
    // byte less is not enough, and the same text in a user message does not count.
    const std::string prefix(context::kSummaryBanner.substr(0, 78));
    EXPECT_TRUE(context::contains_summary_block({ContextBlock{ContextBlock::AssistantResponse{.text = prefix}}}));
    EXPECT_FALSE(context::contains_summary_block(
        {ContextBlock{ContextBlock::AssistantResponse{.text = prefix.substr(0, 77)}}}));
    EXPECT_FALSE(context::contains_summary_block({ContextBlock{ContextBlock::UserMessage{.content = prefix, .parts = {}}}}));
}

}  // namespace
