/*
 * Checks that measures remembered between requests never change a result. Each test measures a
 * request twice, once from its provider messages without any memory and once through a
 * BlockMeasures object, and the two must be equal. The memory is kept alive over a series of
 * slightly different requests, because a stale entry can only show when an earlier request has
 * filled it. The order within each series is therefore part of the test, and so is the point at
 * which a new memory starts.
 */
#include "context/block_measures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/context_engine.hpp"
#include "context/context_model.hpp"
#include "json/json.hpp"
#include "providers/chat_messages.hpp"

namespace {

records::ToolDefinition tool(std::string name, std::string description, json::Value parameters) {
    return records::ToolDefinition{std::move(name), std::move(description), std::move(parameters)};
}

// Only the content varies; hash, path and size stay the same even for different texts. A memory
// that trusted the content hash would take "be long" for "be brief" and fail the test.
records::ProjectInstructions instructions(std::string content) {
    return records::ProjectInstructions{
        .content = std::move(content), .content_hash = "h", .path = "AGENTS.md", .truncated = false, .original_size = 3};
}

// One memory of measures across requests that differ only in their
// instructions or tools: each must measure exactly like a full measure, so a
// base remembered from the request before is never taken for a changed one.
TEST(BlockMeasures, ChangedInstructionsOrToolsAreMeasuredAfresh) {
    records::AgentContext base{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_user_message(base, "task");
    const json::Value schema(json::Object{{"type", "object"}});
    const context::ToolDefinitions tools{tool("read_file", "Reads", schema)};

    const auto with_system = [&](std::string text) {
        auto ctx = base;
        ctx.system_instruction = std::move(text);
        return ctx;
    };
    const auto with_project = [&](std::string text) {
        auto ctx = base;
        ctx.project_instructions = instructions(std::move(text));
        return ctx;
    };
    // Neighbouring requests differ in as little as one character, and the base returns at the end,
    // after everything else has passed through the memory. Zero and minus zero compare equal as
    // doubles, so a comparison of tool parameters by value alone would not see that change.
    const std::vector<std::pair<const char*, std::pair<records::AgentContext, context::ToolDefinitions>>> requests = {
        {"base", {base, tools}},
        {"system instruction", {with_system("sys\n"), tools}},
        {"project instructions", {with_project("be brief"), tools}},
        {"other project instructions", {with_project("be long"), tools}},
        {"no tools", {base, {}}},
        {"tool name", {base, {tool("read_files", "Reads", schema)}}},
        {"tool description", {base, {tool("read_file", "Reads\t", schema)}}},
        {"tool parameters", {base, {tool("read_file", "Reads", json::Value(json::Object{{"type", "array"}}))}}},
        {"two tools", {base, {tools[0], tools[0]}}},
        {"tool parameters with a zero",
         {base, {tool("read_file", "Reads", json::Value(json::Object{{"minimum", json::Value(0.0)}}))}}},
        {"the zero's sign",
         {base, {tool("read_file", "Reads", json::Value(json::Object{{"minimum", json::Value(-0.0)}}))}}},
        {"base again", {base, tools}},
    };
    // The tools are given as they are, or offered with their written text
    // as a turn's step offers them, or each way in turn, through one memory.
    enum class Offer { Never, Always, EveryOther };
    for (const Offer offer : {Offer::Never, Offer::Always, Offer::EveryOther}) {
        // One memory for each way of offering, shared by all requests in the loop below; creating
        // it inside that loop would leave nothing to go stale.
        context::BlockMeasures remembered;
        std::size_t index = 0;
        for (const auto& [name, request] : requests) {
            const auto& [ctx, tools_given] = request;
            const auto direct = context::measure_provider_input(providers::to_provider_messages(ctx), tools_given);
            ASSERT_TRUE(direct.has_value()) << name;
            // The index advances only in the EveryOther mode, since the other modes settle the
            // condition earlier. There the even places are offered: the first base at 0 is, and
            // the base at the end, at 11, is not, so the same tools pass through the memory both
            // ways.
            const bool offered = offer == Offer::Always || (offer == Offer::EveryOther && index++ % 2 == 0);
            const providers::WrittenTools written = providers::written_tools(tools_given);
            // Declared after the written tools it is built from, so it is destroyed before them,
            // and declared outside the if so that the offer still stands when the estimate is
            // taken.
            std::optional<context::BlockMeasures::OfferedTools> offering;
            if (offered) offering.emplace(remembered, written.definitions, written.array);
            // When tools are offered, the estimate gets the very definitions that were offered and
            // not the equal list they were written from.
            const context::ToolDefinitions& measured_tools = offered ? written.definitions : tools_given;
            EXPECT_EQ(context::estimate_context_usage(ctx, ctx.blocks, measured_tools, &remembered), *direct)
                << name << (offered ? ", offered" : "") << ", offer mode " << static_cast<int>(offer);
        }
    }
}

// The arguments are fixed and the call and its observation share one id, so two exchanges differ
// only in the id and content given here.
records::ContextBlock exchange(const std::string& id, json::Value content) {
    return records::ContextBlock{records::ContextBlock::ToolExchange{
        .assistant_calls = {{.id = id, .name = "read_file", .arguments = R"({"path":"a"})"}},
        .observations = {{.call_id = id, .tool_name = "read_file", .content = std::move(content), .is_error = false,
                          .content_hash = std::nullopt}},
        .priority = records::ContextPriority::Normal}};
}

records::ContextBlock user(std::string text) {
    return records::ContextBlock{records::ContextBlock::UserMessage{std::move(text), {}}};
}

records::ContextBlock answer(std::string text) {
    return records::ContextBlock{records::ContextBlock::AssistantResponse{std::move(text)}};
}

json::Value output(std::string text) { return json::Value(json::Object{{"content", json::Value(std::move(text))}}); }

// A turn's history measured step after step in place, through one memory,
// as the turn measures it: after every kind of change between steps, the
// measure and its parts are those of a measure from scratch.
TEST(BlockMeasures, AHistoryMeasuredInPlaceStepAfterStepIsMeasuredAsAfresh) {
    using Blocks = std::vector<records::ContextBlock>;
    const Blocks start{user("task"), exchange("c1", output("one")), exchange("c2", output("two"))};
    // Works on a copy of the start, so every step is a complete history of its own and changes do
    // not add up from step to step.
    const auto with = [&](std::size_t place, records::ContextBlock block) {
        Blocks out = start;
        out[place] = std::move(block);
        return out;
    };
    const auto appended = [&](std::vector<records::ContextBlock> more) {
        Blocks out = start;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const std::string large(context::BlockMeasures::kPlacedBlockBytes, 'L');
    Blocks many;
    // A hundred bytes below the size limit for one block leaves room for the number added to the
    // text, so it is the total that runs out and not the limit for a single block.
    constexpr std::size_t kEach = context::BlockMeasures::kPlacedBlockBytes - 100;
    // Runs once more after the total is reached, so the texts together always exceed it: if the
    // total were ten times kEach, eleven blocks would be made. The number at the end keeps the
    // blocks distinct.
    for (std::uint64_t total = 0; total <= context::BlockMeasures::kPlacedTotalBytes; total += kEach) {
        many.push_back(answer(std::string(kEach, 'a') + std::to_string(many.size())));
    }
    // Large results, kept by place with the block that shares them, and
    // the same value held by another result.
    const Blocks large_results = with(1, exchange("c1", output(large + large)));
    // Place 1 keeps its large result while place 2 gets a large one where a small one stood, so
    // one must be reused and the other measured anew.
    Blocks large_changed = large_results;
    large_changed[2] = exchange("c2", output(large + "?"));
    Blocks many_changed = many;
    many_changed.back() = answer("changed");
    // Many series go back to an earlier state, so a measure left over from the changed step would
    // show. In the summarised one the second exchange moves from place 2 to place 1 and back, so
    // its place alone does not identify a block.
    const std::vector<std::pair<const char*, std::vector<Blocks>>> histories = {
        {"blocks appended", {start, appended({answer("done")}), appended({answer("done"), user("more")})}},
        {"an earlier output shortened", {start, with(1, exchange("c1", output("o"))), start}},
        {"an output deduplicated",
         {start, with(2, exchange("c2", output("one"))), with(2, exchange("c2", output("one")))}},
        {"a block of another kind in place", {start, with(0, answer("task")), start}},
        {"a steering message between steps",
         {start, appended({user("steer")}), appended({user("steer"), answer("ok")})}},
        {"earlier blocks summarised", {start, {user("summary"), exchange("c2", output("two"))}, start}},
        {"blocks removed from the end", {start, {user("task")}, start}},
        {"a zero that changes sign",
         {with(1, exchange("c1", json::Value(json::Object{{"n", json::Value(0.0)}}))),
          with(1, exchange("c1", json::Value(json::Object{{"n", json::Value(-0.0)}}))),
          with(1, exchange("c1", json::Value(json::Object{{"n", json::Value(0.0)}})))}},
        {"a block too large to keep", {with(1, answer(large)), with(1, answer(large + "!")), with(1, answer(large))}},
        {"more than the kept total", {many, many, many_changed, many}},
        {"large results kept in place",
         {large_results, large_results, large_changed, large_results, with(1, exchange("c1", output(large + large)))}},
    };
    const records::AgentContext instructions{
        .system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    const context::ToolDefinitions tools{tool("read_file", "Reads", json::Value(json::Object{{"type", "object"}}))};
    for (const auto& [name, steps] : histories) {
        // A new memory for each history, kept over its steps; a failure then belongs to the named
        // history and not to one before it.
        context::BlockMeasures remembered;
        for (std::size_t step = 0; step < steps.size(); ++step) {
            records::AgentContext whole = instructions;
            whole.blocks = steps[step];
            const auto messages = providers::to_provider_messages(whole);
            const auto direct = context::measure_provider_input(messages, tools);
            ASSERT_TRUE(direct.has_value());
            // The history is handed over beside instructions whose own blocks are empty, while the
            // direct measure above needs both in one context.
            const context::RunningMeasure measure(instructions, steps[step], tools, &remembered,
                                                  context::Placement::History);
            EXPECT_EQ(measure.estimate(), *direct) << name << ", step " << step;
            EXPECT_TRUE(measure.parts() == providers::request_parts(messages, tools)) << name << ", step " << step;
        }
    }
}

// Large texts are hashed partly where they lie and partly through a
// buffer: a character that changes the measure, anywhere in a long output,
// is never hidden by the measure of the text without it.
TEST(BlockMeasures, ChangesAnywhereInALongOutputAreMeasured) {
    const auto with_text = [](std::string text) {
        records::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
        context::push_tool_exchange(ctx, {{.id = "c1", .name = "run_command", .arguments = "{}"}},
                                    {{.call_id = "c1", .tool_name = "run_command",
                                      .content = json::Value(json::Object{{"stdout", std::move(text)}}),
                                      .is_error = false, .content_hash = std::nullopt}});
        return ctx;
    };
    const std::string plain(10'000, 'a');
    // The plain text comes first so that its measure is already remembered when the variants
    // arrive. A hash that passed over the changed character would then return the plain measure,
    // which is too small.
    std::vector<records::AgentContext> variants = {with_text(plain), with_text(plain + "a")};
    // The first and last characters, both sides of the 4,096 byte mark, and places in between that
    // are not aligned to a word.
    for (const std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{4'095}, std::size_t{4'096},
                                 std::size_t{6'001}, std::size_t{9'999}}) {
        std::string text = plain;
        text[at] = '"';  // written escaped: one byte more
        variants.push_back(with_text(std::move(text)));
    }
    context::BlockMeasures remembered;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto& ctx = variants[i];
        const auto direct = context::measure_provider_input(providers::to_provider_messages(ctx), {});
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(context::estimate_context_usage(ctx, ctx.blocks, {}, &remembered), *direct) << i;
    }
}

// The mandatory check and the compilation without compaction give the same
// outcome with remembered measures as without, at the edge of the budget.
TEST(BlockMeasures, RememberedMeasuresDecideTheBudgetAlike) {
    records::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_user_message(ctx, "task");
    context::push_assistant_response(ctx, std::string(400, 'a'));
    // Measured from the mandatory blocks alone, to find the exact byte count at which the check
    // should change its answer.
    const auto mandatory = context::measure_provider_input(
        providers::to_provider_messages(records::AgentContext{
            .system_instruction = "sys", .project_instructions = std::nullopt,
            .blocks = context::mandatory_context_blocks(ctx.blocks)}),
        {});
    const auto full = context::measure_provider_input(providers::to_provider_messages(ctx), {});
    ASSERT_TRUE(mandatory.has_value() && full.has_value());

    context::BlockMeasures remembered;
    // With 200 mandatory bytes and 700 in full, the limits would be 199, 200, 699 and 700, one on
    // each side of both edges. The token limit is set high enough to leave the decision to the
    // bytes.
    for (const std::uint64_t bytes : {mandatory->serialized_bytes - 1, mandatory->serialized_bytes,
                                      full->serialized_bytes - 1, full->serialized_bytes}) {
        const context::ContextBudget budget{.max_estimated_tokens = 1'000'000, .max_serialized_bytes = bytes};
        const auto checked = context::check_mandatory_context(ctx, budget, {});
        // The memory is shared by the check, the compilation and all four rounds, so later rounds
        // decide on measures taken under another budget.
        const auto checked_remembered = context::check_mandatory_context(ctx, budget, {}, &remembered);
        EXPECT_EQ(checked.has_value(), checked_remembered.has_value()) << bytes;
        const auto compiled = context::compile_context(ctx, budget, {});
        const auto compiled_remembered = context::compile_context(ctx, budget, {}, &remembered);
        // Stops the test on a mismatch, because the branches below read the value or the error of
        // both results.
        ASSERT_EQ(compiled.has_value(), compiled_remembered.has_value()) << bytes;
        if (compiled) {
            EXPECT_EQ(compiled->blocks, compiled_remembered->blocks) << bytes;
            EXPECT_EQ(compiled->full_serialized_bytes, compiled_remembered->full_serialized_bytes) << bytes;
            EXPECT_EQ(compiled->compiled_estimated_tokens, compiled_remembered->compiled_estimated_tokens) << bytes;
        } else {
            // A refusal must read the same too, so any figures in its text may not depend on
            // whether the measures were remembered.
            EXPECT_EQ(compiled.error().to_string(), compiled_remembered.error().to_string()) << bytes;
        }
    }
}

}  // namespace
