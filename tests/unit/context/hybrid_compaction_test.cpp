/*
 * Runs run_hybrid_compaction against a fake model server and checks which result comes back: the
 * blocks as they were, the blocks with tool outputs shortened, a model-written summary, or an
 * error. A Harness ties the scripted server, its provider and the request settings together, so a
 * test decides what the model answers and can count the requests made. Budgets at the edge are not
 * hard-coded: the tests build the expected blocks with the same context functions, measure them
 * with estimate_context_usage and set the limit to exactly that size. Percentage arithmetic is
 * checked separately, without a server.
 */
#include "context/hybrid_compaction.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "context/context_model.hpp"
#include "context/deterministic_compaction.hpp"
#include "json/json.hpp"
#include "providers/capabilities.hpp"
#include "support/fake_model_server.hpp"
#include "support/scripted_summary.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::FakeModelServer;
using test_support::ScriptedResponse;

constexpr std::string_view kSummary = test_support::kScriptedSummary;

ScriptedResponse answer(std::string_view text) { return test_support::summary_answer(text); }

// Member order matters: the provider is built from the server and the request dereferences the
// provider, so each must be initialised after the one it uses. Destruction runs the other way
// round, which keeps the server alive until the provider member is gone.
struct Harness {
    FakeModelServer server;
    std::shared_ptr<providers::OpenAiCompatibleProvider> provider = test_support::scripted_provider(server);
    context::SummaryRequestContext request{.provider = *provider, .model_id = "",
                                           .reasoning = records::ReasoningSelection::Auto, .session_id = "s",
                                           .cancel = {}, .time_limit = 5s};

    // A harness may be run several times; the server keeps its script and its list of requests
    // between runs, so request counts add up over a test.
    auto run(const records::AgentContext& ctx, const context::ContextBudget& budget, bool manual,
             std::uint32_t limit = context::kSummaryRequestLimit) {
        return context::run_hybrid_compaction(ctx, budget, limit, manual, request, {});
    }
};

// An old request with a long answer, then the latest request.
records::AgentContext conversation(std::size_t answer_size = 4'000) {
    // The answer size sets how much a summary can save: the default 4,000 characters are far
    // longer than the scripted summary, while sizes such as 1 or 10 leave nothing to gain.
    records::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_user_message(ctx, "old task");
    context::push_assistant_response(ctx, std::string(answer_size, 'a'));
    context::push_user_message(ctx, "latest");
    return ctx;
}

// The default limits, which these short conversations stay well inside. A run with this budget has
// no need to free space, so a summary is requested only if the run is manual.
const context::ContextBudget kRoomy{};

TEST(HybridCompaction, WhenASummaryIsAskedFor) {
    // The history is already in summarised form before the run, so even a manual run has nothing
    // new to summarise and must hand the blocks back unchanged without a request.
    auto with_summary = conversation(10);
    with_summary.blocks = context::render_compacted_summary(with_summary.blocks,
                                                            context::parse_structured_summary(kSummary).value());
    {
        Harness h;  // nothing scripted: any request would fail the run
        const auto result = h.run(with_summary, kRoomy, /*manual=*/true);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->stats.model_summary_invoked);
        EXPECT_TRUE(result->stats.headroom_target_met);
        EXPECT_FALSE(result->stats.headroom_shortfall);
        EXPECT_TRUE(result->stats.summarizable_history_available);
        EXPECT_EQ(result->blocks, with_summary.blocks);
        EXPECT_TRUE(h.server.requests().empty());
    }
    {
        Harness h;
        // One answer is queued for the three runs below. The manual run uses it up; the other two
        // must not contact the server at all, which the unchanged request count of 1 confirms.
        h.server.enqueue(answer(kSummary));
        const auto manual = h.run(conversation(), kRoomy, true);
        ASSERT_TRUE(manual.has_value());
        EXPECT_TRUE(manual->stats.model_summary_invoked);
        EXPECT_TRUE(manual->stats.model_summary_accepted);
        EXPECT_EQ(manual->stats.blocks_compacted, 1U);
        // Request, answer, request go in; two blocks come out, one of them the summary.
        EXPECT_EQ(manual->blocks.size(), 2U);
        EXPECT_TRUE(context::contains_summary_block(manual->blocks));
        EXPECT_EQ(manual->stats.blocks_retained, 2U);
        // The reported figure must equal a new measurement of the returned blocks, taken with the
        // instructions of the same conversation.
        EXPECT_EQ(manual->stats.estimated_tokens_after,
                  context::estimate_context_usage(conversation(), manual->blocks, {}).estimated_tokens);
        EXPECT_GT(manual->stats.reduction_percent, 0);

        const auto automatic = h.run(conversation(), kRoomy, false);
        ASSERT_TRUE(automatic.has_value());
        EXPECT_FALSE(automatic->stats.model_summary_invoked);
        EXPECT_EQ(h.server.requests().size(), 1U);

        // A request limit of 0: never, whatever the headroom says.
        const auto limited = h.run(conversation(), {.max_estimated_tokens = 10}, true, 0);
        // With a limit of 10 tokens the 4,000-character answer cannot fit, so this manual run has
        // every reason to ask. It still succeeds, and reports the shortfall instead of failing.
        ASSERT_TRUE(limited.has_value());
        EXPECT_FALSE(limited->stats.model_summary_invoked);
        EXPECT_TRUE(limited->stats.headroom_shortfall);
        EXPECT_EQ(h.server.requests().size(), 1U);
    }
}

// Long instructions give a budget in which a summary request fits while the
// whole context is near its limit.
records::AgentContext with_long_instructions(records::AgentContext ctx) {
    // The instructions lie outside the blocks, so they count in every estimate but are not
    // shortened by compaction. They dominate the size both before and after a summary.
    ctx.system_instruction = std::string(10'000, 's');
    return ctx;
}

TEST(HybridCompaction, AcceptanceTargetsOfManualAndAutomaticRuns) {
    const auto ctx = with_long_instructions(conversation());
    // Renders the same summary the server will send, so its measured size is the size the run will
    // find when it judges the model's answer.
    const auto candidate =
        context::render_compacted_summary(ctx.blocks, context::parse_structured_summary(kSummary).value());
    const auto size = context::estimate_context_usage(ctx, candidate, {});
    // The candidate fits the whole budget exactly, but not 85 % of it.
    const context::ContextBudget budget{.max_estimated_tokens = size.estimated_tokens,
                                        .max_serialized_bytes = 1'000'000};
    Harness h;
    h.server.set_fallback(answer(kSummary));
    // A manual run takes the summary as long as it fits the budget and is smaller than the
    // history. Here it uses 100 % of the token limit, which is enough.
    const auto manual = h.run(ctx, budget, true);
    ASSERT_TRUE(manual.has_value());
    EXPECT_TRUE(manual->stats.model_summary_accepted);
    EXPECT_TRUE(manual->stats.headroom_target_met);  // whatever the 85 % test says
    EXPECT_FALSE(manual->stats.headroom_shortfall);

    // The same input run automatically must also leave headroom. At 100 % of the limit the
    // candidate is over 85 %, so a well-formed summary counts as succeeded and yet as rejected,
    // and the original blocks come back.
    const auto automatic = h.run(ctx, budget, false);
    ASSERT_TRUE(automatic.has_value());
    EXPECT_TRUE(automatic->stats.model_summary_succeeded);
    EXPECT_FALSE(automatic->stats.model_summary_accepted);
    EXPECT_TRUE(automatic->stats.model_summary_rejected);
    EXPECT_TRUE(automatic->stats.headroom_shortfall);
    EXPECT_EQ(automatic->blocks, ctx.blocks);

    // A summary that is not smaller than the history is refused even when it fits.
    const auto tiny = conversation(1);
    const auto not_smaller = h.run(tiny, kRoomy, true);
    ASSERT_TRUE(not_smaller.has_value());
    EXPECT_TRUE(not_smaller->stats.model_summary_succeeded);
    EXPECT_FALSE(not_smaller->stats.model_summary_accepted);
    EXPECT_TRUE(not_smaller->stats.model_summary_rejected);
    EXPECT_EQ(not_smaller->blocks, tiny.blocks);
}

TEST(HybridCompaction, ReportsTheMeasuresOfItsInputAndOfWhatItReturns) {
    // Kept as it is, shortened, summarised, and a summary refused: callers
    // use these figures instead of measuring again, so they must be exact.
    auto tool_heavy = conversation();
    // Six outputs of 5,000 characters add about 30,000 to the conversation, so most of its size is
    // in tool results that can be shortened without a model. Call ids must match between each call
    // and its observation.
    for (int i = 0; i < 6; ++i) {
        context::push_tool_exchange(
            tool_heavy, {{.id = "c" + std::to_string(i), .name = "run_command", .arguments = "{}"}},
            {{.call_id = "c" + std::to_string(i), .tool_name = "run_command",
              .content = json::Value(json::Object{{"out", std::string(5'000, 'x')}}), .is_error = false,
              .content_hash = std::nullopt}});
    }
    const auto tool_heavy_size = context::estimate_context_usage(tool_heavy, tool_heavy.blocks, {});
    // Three quarters of the measured size forces a reduction. Multiplying before dividing keeps
    // the integer result from losing precision: 10,001 gives 7,500, while dividing first would
    // also drop the remainder before scaling.
    const context::ContextBudget tight{.max_estimated_tokens = tool_heavy_size.estimated_tokens * 3 / 4};
    const auto ctx = with_long_instructions(conversation());
    const auto candidate =
        context::render_compacted_summary(ctx.blocks, context::parse_structured_summary(kSummary).value());
    const context::ContextBudget summary_fits_only_whole{
        .max_estimated_tokens = context::estimate_context_usage(ctx, candidate, {}).estimated_tokens,
        .max_serialized_bytes = 1'000'000};
    struct Case {
        const char* name;
        records::AgentContext context;
        context::ContextBudget budget;
        bool manual;
    };
    // The cases cover the different ways a run can end successfully, as the measures could go
    // wrong in one path and be right in another. The name is printed when a case fails.
    const Case cases[] = {
        {"roomy", conversation(), kRoomy, false},
        {"shortened", tool_heavy, tight, false},
        {"summarised", conversation(), kRoomy, true},
        {"summary refused", ctx, summary_fits_only_whole, false},
    };
    Harness h;
    h.server.set_fallback(answer(kSummary));
    for (const Case& c : cases) {
        const auto result = h.run(c.context, c.budget, c.manual);
        ASSERT_TRUE(result.has_value()) << c.name;
        // Both figures use the original context for the instructions; only the block list differs,
        // the input's for before and the returned one for after.
        EXPECT_EQ(result->before, context::estimate_context_usage(c.context, c.context.blocks, {})) << c.name;
        EXPECT_EQ(result->after, context::estimate_context_usage(c.context, result->blocks, {})) << c.name;
    }
}

TEST(HybridCompaction, ARepairedSummaryIsAcceptedButCountsAsRejectedOnce) {
    Harness h;
    // The first answer wraps valid JSON in a code fence and adds a trailing word, so it is refused
    // for its format and asked for again. The second, bare answer is accepted, but the rejected
    // flag stays set from the first attempt.
    h.server.enqueue(answer("```json\n" + std::string(kSummary) + "\n``` done"));
    h.server.enqueue(answer(kSummary));
    const auto result = h.run(conversation(), kRoomy, true);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->stats.model_summary_rejected);
    EXPECT_EQ(result->stats.model_summary_format_retries, 1U);
    EXPECT_TRUE(result->stats.model_summary_accepted);
}

TEST(HybridCompaction, SummaryFailures) {
    // A history whose deterministic pass shrinks it (a large old output) or not.
    const auto shrinkable = [] {
        auto ctx = with_long_instructions(conversation(10));
        // The large output goes right after the old request, ahead of the answer, where it is part
        // of the older history.
        ctx.blocks.insert(ctx.blocks.begin() + 1,
                          records::ContextBlock{records::ContextBlock::ToolExchange{
                              .assistant_calls = {{.id = "c", .name = "run_command", .arguments = "{}"}},
                              .observations = {{.call_id = "c", .tool_name = "run_command",
                                                .content = json::Value(std::string(9'000, 'o')), .is_error = false,
                                                .content_hash = std::nullopt}},
                              .priority = records::ContextPriority::Normal}});
        for (int i = 0; i < 3; ++i) {
            // Three empty exchanges go in just before the latest request, so the large output is
            // not among the most recent ones. The end iterator is taken anew each time because
            // insert invalidates it.
            ctx.blocks.insert(ctx.blocks.end() - 1, records::ContextBlock{records::ContextBlock::ToolExchange{}});
        }
        return ctx;
    }();
    // The budget is the fully shortened size: it fits, but never within 85 %.
    const auto shortened =
        context::compact_tool_observations(shrinkable, {.max_estimated_tokens = 1, .max_serialized_bytes = 1}, {});
    const auto after = context::estimate_context_usage(shrinkable, shortened.blocks, {});
    const context::ContextBudget tight{.max_estimated_tokens = after.estimated_tokens,
                                       .max_serialized_bytes = after.serialized_bytes};
    Harness h;
    // A fallback answers every request, so a repeated attempt meets the same unusable text and the
    // run ends with a format failure.
    h.server.set_fallback(answer("not json"));
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual);
        const auto kept = h.run(shrinkable, tight, manual);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->stats.model_summary_failure_category, "invalid_json");
        EXPECT_TRUE(kept->stats.model_summary_rejected);
        EXPECT_GT(kept->stats.tool_outputs_compacted, 0U);
        // The failed summary does not throw away the deterministic work: the run succeeds with
        // shortened outputs, manual or automatic, since they fit the budget.
        EXPECT_NE(kept->blocks, shrinkable.blocks);
    }
    // Nothing to shorten: a manual run fails, an automatic one keeps what it has.
    const auto manual = h.run(conversation(), kRoomy, true);
    ASSERT_FALSE(manual.has_value());
    EXPECT_EQ(manual.error().kind, context::ContextErrorKind::SummarizationFailed);
    EXPECT_TRUE(manual.error().stats.has_value());
    const auto unshrinkable = with_long_instructions(conversation());
    // A budget equal to the full size is met, but at 100 % it leaves no headroom, so the automatic
    // run does ask for a summary. When that fails, the untouched blocks still fit and are
    // returned.
    const auto full = context::estimate_context_usage(unshrinkable, unshrinkable.blocks, {});
    const auto automatic = h.run(
        unshrinkable, {.max_estimated_tokens = full.estimated_tokens, .max_serialized_bytes = full.serialized_bytes},
        false);
    ASSERT_TRUE(automatic.has_value());
    EXPECT_TRUE(automatic->stats.model_summary_invoked);
    EXPECT_EQ(automatic->blocks, unshrinkable.blocks);

    // Any other failure always fails the run, with the figures of the statistics.
    Harness broken;
    // A server error is not a format problem. It fails even the automatic run that could have
    // fallen back on shortened outputs, and after a single attempt.
    broken.server.set_fallback(ScriptedResponse::text(500, "boom"));
    const auto failed = broken.run(shrinkable, tight, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              "Context summarization failed; previous context was preserved: Structured summary failed (contract=v1, "
              "category=provider_error, schema_field=unknown, response_format=prompt_only, output_bytes=0, "
              "attempts=1, finish_reason=unknown); previous context and checkpoint were preserved.");
    // Default statistics show the text for values that were not filled in: unknown for names and 0
    // for numbers.
    EXPECT_EQ(context::format_summary_failure(context::CompactionStats{}),
              "Structured summary failed (contract=v0, category=unknown, schema_field=unknown, "
              "response_format=unknown, output_bytes=0, attempts=0, finish_reason=unknown); previous context and "
              "checkpoint were preserved.");
}

// The result is (before - after) * 100 / before, rounded, and negative when the context grew. A
// before of 0 gives 0 instead of a division by zero, and a growth too large for 32 bits, as from 1
// to UINT64_MAX, is held at INT32_MIN.
TEST(HybridCompaction, PercentReduction) {
    EXPECT_EQ(context::percent_reduction(0, 10), 0);
    EXPECT_EQ(context::percent_reduction(200, 100), 50);
    EXPECT_EQ(context::percent_reduction(100, 150), -50);
    EXPECT_EQ(context::percent_reduction(200, 199), 1);   // 0.5 rounds away from zero
    EXPECT_EQ(context::percent_reduction(200, 201), -1);
    EXPECT_EQ(context::percent_reduction(1, UINT64_MAX), INT32_MIN);
}

}  // namespace
