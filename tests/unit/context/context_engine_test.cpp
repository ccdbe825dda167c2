/*
 * Exercises how a context is measured, checked against a budget and compiled. The limit tests
 * build a small context, measure it and set a budget exactly at or one byte below that measure, so
 * the expected result follows from measured figures instead of fixed numbers. Other tests pick out
 * the blocks that must be kept, compare a reduced context with its full measure, and fix the
 * wording of errors.
 */
#include "context/context_engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/context_model.hpp"
#include "json/json.hpp"
#include "providers/input_estimate.hpp"

namespace {

using context::CompactionStats;
using context::ContextBudget;
using context::ContextError;
using context::ContextErrorKind;

// Holds one user message and one read_file exchange whose output is 2,000 characters. The exchange
// is not mandatory, so the whole context is far larger than its mandatory part, and dropping that
// one block removes more than half of the estimate.
records::AgentContext sample_context() {
    records::AgentContext ctx{.system_instruction = "You are a coding agent.", .project_instructions = std::nullopt,
                              .blocks = {}};
    context::push_user_message(ctx, "Fix the build.");
    context::push_tool_exchange(
        ctx, {{.id = "c1", .name = "read_file", .arguments = R"({"path":"a.txt"})"}},
        {{.call_id = "c1", .tool_name = "read_file", .content = json::Value(std::string(2000, 'x')), .is_error = false,
          .content_hash = std::nullopt}});
    return ctx;
}

std::vector<records::ToolDefinition> sample_tools() {
    return {{.name = "read_file", .description = "Reads a file.",
             .parameters = json::Value(json::Object{{"type", "object"}})}};
}

// EXPECT_TRUE records a failed measure and value_or supplies a default estimate in its place,
// because the ASSERT macros work only in functions that return void.
context::ContextSizeEstimate measure(const records::AgentContext& ctx, const context::ToolDefinitions& tools) {
    auto m = context::measure_provider_input(providers::to_provider_messages(ctx), tools);
    EXPECT_TRUE(m.has_value());
    return m.value_or(context::ContextSizeEstimate{});
}

TEST(ContextEngine, MeasureCountsTheSortedMessagesAndToolsText) {
    const auto ctx = sample_context();
    const auto tools = sample_tools();
    const auto messages = providers::to_provider_messages(ctx);
    const std::string expected = json::write_compact(json::Value(json::Object{
        {"messages", providers::provider_messages_to_json(messages)},
        {"tools", providers::tool_definitions_to_json(tools)},
    }));
    // The byte count is the size of one compact object holding messages and tools, braces and key
    // names included; the token count must match the provider estimate for the same two inputs.
    const auto m = measure(ctx, tools);
    EXPECT_EQ(m.serialized_bytes, expected.size());
    EXPECT_EQ(m.estimated_tokens, providers::estimate_provider_input(messages, tools));
    EXPECT_EQ(expected.find(R"({"messages":)"), 0U);
}

TEST(ContextEngine, BothLimitsAreInclusive) {
    const auto ctx = sample_context();
    const auto tools = sample_tools();
    const auto m = measure(ctx, tools);
    // Each limit equals the measure, so compiling succeeds only if equality counts as fitting.
    // Nothing is reduced then: the ratio is 0, the stats are those of a fresh record and the
    // blocks come back unchanged.
    ContextBudget budget{.max_estimated_tokens = m.estimated_tokens, .max_serialized_bytes = m.serialized_bytes};
    const auto compiled = context::compile_context(ctx, budget, tools);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
    EXPECT_EQ(compiled->context_reduction_ratio, 0.0);
    EXPECT_EQ(compiled->stats, CompactionStats{});
    EXPECT_EQ(compiled->blocks, ctx.blocks);
    EXPECT_EQ(compiled->compiled_serialized_bytes, m.serialized_bytes);
    EXPECT_EQ(compiled->full_estimated_tokens, m.estimated_tokens);

    // The mandatory part (no tool exchange) still fits; the whole does not.
    budget.max_serialized_bytes -= 1;
    // One byte less breaks only the byte limit, while tokens still equal theirs. Hence the message
    // shows the same token number on both sides of the slash and byte numbers that differ by one.
    const auto over = context::compile_context(ctx, budget, tools);
    ASSERT_FALSE(over.has_value());
    ASSERT_EQ(over.error().kind, ContextErrorKind::CompiledContextOverBudget);
    ASSERT_TRUE(over.error().stats.has_value());
    EXPECT_TRUE(over.error().stats->hard_budget_overflow);
    EXPECT_TRUE(over.error().stats->task_request_locally_blocked);
    EXPECT_FALSE(over.error().stats->headroom_target_met);
    EXPECT_EQ(over.error().to_string(),
              "Compiled context exceeds configured budget (estimated " + std::to_string(m.estimated_tokens) + "/" +
                  std::to_string(m.estimated_tokens) + " tokens, serialized " + std::to_string(m.serialized_bytes) +
                  "/" + std::to_string(m.serialized_bytes - 1) + " bytes)");
}

TEST(ContextEngine, MandatoryPartIsInstructionsAndLastUserMessage) {
    auto ctx = sample_context();
    context::push_system_instruction(ctx, "plan mode");
    context::push_user_message(ctx, "second");
    context::push_assistant_response(ctx, "ok");
    const auto mandatory = context::mandatory_context_blocks(ctx.blocks);
    // The blocks are user, exchange, system, user, assistant. Only indexes 2 and 3 remain, in
    // their old order: the later user message takes the place of the first, and the assistant's
    // reply is not mandatory.
    ASSERT_EQ(mandatory.size(), 2U);
    EXPECT_EQ(mandatory[0], ctx.blocks[2]);
    EXPECT_EQ(mandatory[1], ctx.blocks[3]);
}

TEST(ContextEngine, NoUserMessageKeepsOnlyInstructionsMandatory) {
    records::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_tool_exchange(ctx, {}, {{.call_id = "c", .tool_name = "t", .content = json::Value(std::string(5000, 'y')),
                                           .is_error = false, .content_hash = std::nullopt}});
    // The 5,000-character output alone exceeds 200 bytes, so the check can pass only when the
    // exchange is left out of the mandatory part.
    const ContextBudget budget{.max_estimated_tokens = 10, .max_serialized_bytes = 200};
    EXPECT_TRUE(context::check_mandatory_context(ctx, budget, {}).has_value());
}

TEST(ContextEngine, MandatoryOverByteBudgetSpeaksOfTokens) {
    const auto ctx = sample_context();
    records::AgentContext mandatory = ctx;
    mandatory.blocks = context::mandatory_context_blocks(ctx.blocks);
    const auto m = measure(mandatory, {});
    // Bytes are one short while tokens fit exactly, yet the error carries token figures only, so
    // required and budget are equal in it. The 0 is the tool-schema estimate for an empty tool
    // list.
    const ContextBudget budget{.max_estimated_tokens = m.estimated_tokens, .max_serialized_bytes = m.serialized_bytes - 1};
    const auto result = context::check_mandatory_context(ctx, budget, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ContextError::mandatory_over_budget(m.estimated_tokens, m.estimated_tokens, 0));
    EXPECT_EQ(result.error().to_string(),
              "Mandatory context (instructions, current user prompt, and 0 estimated tool-schema tokens) exceeds "
              "budget (required " + std::to_string(m.estimated_tokens) + " tokens, budget " +
                  std::to_string(m.estimated_tokens) + " tokens)");

    const auto with_tools = context::check_mandatory_context(ctx, {.max_estimated_tokens = 1}, sample_tools());
    ASSERT_FALSE(with_tools.has_value());
    EXPECT_EQ(with_tools.error().tool_schema_tokens, providers::estimate_provider_input({}, sample_tools()));
    EXPECT_GT(with_tools.error().tool_schema_tokens, 0U);
}

TEST(ContextEngine, FitReportsReductionAgainstTheFullMeasure) {
    const auto ctx = sample_context();
    // A full measure of zero leaves nothing to divide by, so the ratio must come out as 0.
    const auto fitted = context::fit_compiled_context(ctx, ContextBudget{}, 0, 0, ctx.blocks, CompactionStats{}, {});
    ASSERT_TRUE(fitted.has_value());
    EXPECT_EQ(fitted->context_reduction_ratio, 0.0);

    const auto full = measure(ctx, {});
    const auto shrunk = context::fit_compiled_context(ctx, ContextBudget{}, full.estimated_tokens,
                                                      full.serialized_bytes, {ctx.blocks[0]}, CompactionStats{}, {});
    ASSERT_TRUE(shrunk.has_value());
    EXPECT_GT(shrunk->context_reduction_ratio, 0.5);
    EXPECT_EQ(shrunk->blocks.size(), 1U);
    // The system instruction becomes one provider message and the kept user block the other; the
    // fitted blocks do not contain the instruction.
    EXPECT_EQ(providers::to_provider_messages(records::AgentContext{
                  .system_instruction = ctx.system_instruction, .project_instructions = ctx.project_instructions,
                  .blocks = shrunk->blocks})
                  .size(),
              2U);
}

TEST(ContextEngine, ErrorTexts) {
    const struct {
        ContextError error;
        std::string text;
    } cases[] = {
        {ContextError::summarization_failed("timed out", CompactionStats{}),
         "Context summarization failed; previous context was preserved: timed out"},
        {ContextError::instructions_too_large(65537, 65536),
         "Project instruction file AGENTS.md exceeds maximum allowed size (65537 bytes > 65536 bytes)"},
        {ContextError::compilation_failed("x"), "Context compilation failed: x"},
        {ContextError::file_io("denied"), "I/O error reading context file: denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);

    EXPECT_EQ(context::compaction_disabled_failure_text(ContextError::compilation_failed("x")),
              "Context compilation failed: x");
    // The arguments are required, budget and tool-schema tokens, so 3, 2 and 1 land in the text in
    // those roles. This kind gets the explanation in front, while the compilation error above
    // passes through unchanged.
    EXPECT_EQ(context::compaction_disabled_failure_text(ContextError::mandatory_over_budget(3, 2, 1)),
              "Automatic compaction is disabled for this turn, and the preserved context does not fit the configured "
              "hard budget. No context was truncated. Enable Automatic Compaction for a future turn or use /compact "
              "manually. Mandatory context (instructions, current user prompt, and 1 estimated tool-schema tokens) "
              "exceeds budget (required 3 tokens, budget 2 tokens)");
}

}  // namespace
