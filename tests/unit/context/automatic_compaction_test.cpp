#include "context/automatic_compaction.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "context/context_fingerprint.hpp"
#include "context/context_model.hpp"
#include "context/deterministic_compaction.hpp"
#include "context/structured_summary.hpp"
#include "providers/capabilities.hpp"
#include "support/fake_model_server.hpp"
#include "support/scripted_summary.hpp"

namespace {

using namespace std::chrono_literals;

struct Harness {
    test_support::FakeModelServer server;
    std::shared_ptr<providers::OpenAiCompatibleProvider> provider = test_support::scripted_provider(server);
    context::SummaryRequestContext request{.provider = *provider, .model_id = "",
                                           .reasoning = records::ReasoningSelection::Auto, .session_id = "s",
                                           .cancel = {}, .time_limit = 5s};
};

records::AgentContext long_history() {
    records::AgentContext ctx{.system_instruction = std::string(6'000, 's'), .project_instructions = std::nullopt,
                              .blocks = {}};
    context::push_user_message(ctx, "old task");
    context::push_assistant_response(ctx, std::string(8'000, 'a'));
    context::push_user_message(ctx, "latest");
    return ctx;
}

TEST(AutomaticCompaction, AnOverBudgetHistoryCompactsItselfAndFits) {
    Harness h;
    h.server.enqueue(test_support::summary_answer(test_support::kScriptedSummary));
    const auto ctx = long_history();
    const auto full = context::estimate_context_usage(ctx, ctx.blocks, {});
    const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens - 10};
    context::TurnSummaryBudget summaries;
    const auto compiled = context::compile_context_with_compaction(ctx, budget, {}, h.request, summaries);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
    EXPECT_TRUE(compiled->stats.model_summary_accepted);
    EXPECT_TRUE(context::contains_summary_block(compiled->blocks));
    EXPECT_EQ(compiled->full_estimated_tokens, full.estimated_tokens);
    EXPECT_LT(compiled->compiled_estimated_tokens, budget.max_estimated_tokens);
    EXPECT_EQ(summaries.requests_sent(), 1U);
}

// A turn hands its history over instead of a context holding it: what comes
// back is what the whole context compiles to, with and without compaction,
// and the blocks left in the instructions are not read.
TEST(AutomaticCompaction, AHandedOverHistoryCompilesAsTheWholeContext) {
    Harness h;
    records::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_user_message(ctx, "task");
    for (int i = 0; i < 6; ++i) {
        const std::string id = "c" + std::to_string(i);
        context::push_tool_exchange(
            ctx, {{.id = id, .name = "run_command", .arguments = "{}"}},
            {{.call_id = id, .tool_name = "run_command",
              .content = json::Value(json::Object{{"stdout", std::string(4'000, static_cast<char>('a' + i))}}),
              .is_error = false, .content_hash = std::nullopt}});
    }
    const auto full = context::estimate_context_usage(ctx, ctx.blocks, {});
    // Outside the headroom until old outputs are shortened; no summary needed.
    const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens * 80 / 100};
    records::AgentContext instructions = ctx;
    instructions.blocks = {records::ContextBlock{records::ContextBlock::AssistantResponse{"never read"}}};

    context::TurnSummaryBudget whole_summaries;
    context::TurnSummaryBudget handed_summaries;
    const auto whole = context::compile_context_with_compaction(ctx, budget, {}, h.request, whole_summaries);
    const auto handed =
        context::compile_context_with_compaction(instructions, ctx.blocks, budget, {}, h.request, handed_summaries);
    ASSERT_TRUE(whole.has_value() && handed.has_value());
    EXPECT_GT(whole->stats.tool_outputs_compacted, 0U);
    EXPECT_FALSE(whole->stats.model_summary_invoked);
    EXPECT_EQ(handed->blocks, whole->blocks);
    EXPECT_EQ(handed->messages, whole->messages);
    EXPECT_EQ(handed->stats, whole->stats);
    EXPECT_EQ(handed->full_estimated_tokens, whole->full_estimated_tokens);

    const context::ContextBudget roomy{};
    const auto plain = context::compile_context(ctx, roomy, {});
    const auto plain_handed = context::compile_context(instructions, ctx.blocks, roomy, {});
    ASSERT_TRUE(plain.has_value() && plain_handed.has_value());
    EXPECT_EQ(plain_handed->blocks, ctx.blocks);
    EXPECT_EQ(plain_handed->messages, plain->messages);
    EXPECT_EQ(plain_handed->compiled_serialized_bytes, plain->compiled_serialized_bytes);
}

TEST(AutomaticCompaction, ARefusedSummaryIsNotAskedForAgainForTheSameContext) {
    Harness h;
    // An empty summary, repaired into another empty one: refused both times.
    h.server.set_fallback(test_support::summary_answer(context::StructuredContextSummary{}.to_json_string()));
    const auto ctx = long_history();
    const auto full = context::estimate_context_usage(ctx, ctx.blocks, {});
    // Fits, but outside the 85 % headroom: the run asks, the refusal keeps the context.
    const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens};
    context::TurnSummaryBudget summaries;
    const auto first = context::compile_context_with_compaction(ctx, budget, {}, h.request, summaries);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(first->stats.model_summary_invoked);
    EXPECT_FALSE(first->stats.model_summary_accepted);
    EXPECT_EQ(summaries.requests_sent(), 2U);
    EXPECT_EQ(h.server.requests().size(), 2U);

    const auto second = context::compile_context_with_compaction(ctx, budget, {}, h.request, summaries);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->stats.model_summary_invoked);
    EXPECT_EQ(h.server.requests().size(), 2U);

    // Once the context changes, asking is allowed again.
    auto grown = ctx;
    context::push_assistant_response(grown, "more");
    EXPECT_EQ(summaries.limit_for([&] { return context::context_fingerprint(grown, {}); }), context::kSummaryRequestLimit - 2);
}

}  // namespace
