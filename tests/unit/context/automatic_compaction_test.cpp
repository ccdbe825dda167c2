/*
 * Runs context compilation against a scripted model server and checks what is sent, what is
 * shortened and when a summary is requested. Most tests first estimate the uncompacted context and
 * derive the budget from that figure, so they hit the wanted stage without fixed token counts. The
 * compaction then works on the history, asking the server through the harness's request only where
 * a summary is needed, and a TurnSummaryBudget carries the count of requests from one compilation
 * to the next. Answers must be given to the server before the compilation that asks for them.
 */
#include "context/automatic_compaction.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "context/context_fingerprint.hpp"
#include "context/context_model.hpp"
#include "context/deterministic_compaction.hpp"
#include "context/structured_summary.hpp"
#include "context/block_measures.hpp"
#include "providers/input_estimate.hpp"
#include "providers/capabilities.hpp"
#include "support/fake_model_server.hpp"
#include "support/scripted_summary.hpp"

namespace {

using namespace std::chrono_literals;

// The member order matters: initialisers run in declaration order, the provider is built from the
// server, and the request dereferences the provider. Destruction runs the other way, so the server
// outlives both.
struct Harness {
    test_support::FakeModelServer server;
    std::shared_ptr<providers::OpenAiCompatibleProvider> provider = test_support::scripted_provider(server);
    context::SummaryRequestContext request{.provider = *provider, .model_id = "",
                                           .reasoning = records::ReasoningSelection::Auto, .session_id = "s",
                                           .cancel = {}, .time_limit = 5s};
};

// The messages a request sends for `blocks` under the instructions of `ctx`.
std::vector<providers::ProviderMessage> sent_messages(const records::AgentContext& ctx,
                                                      const std::vector<records::ContextBlock>& blocks) {
    // Builds the messages anew from the compiled blocks, without the compiler's own measures, so
    // that a comparison with them means something.
    return providers::to_provider_messages(records::AgentContext{.system_instruction = ctx.system_instruction,
                                                                 .project_instructions = ctx.project_instructions,
                                                                 .blocks = blocks});
}

// The 8,000 character answer is the bulk that compaction can win back, while the system
// instruction stays in every request. There are no tool outputs, so shortening outputs has nothing
// to work on and only a summary can make the history smaller.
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
    // Ten tokens below the full estimate, so the history cannot be sent as it stands.
    const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens - 10};
    context::TurnSummaryBudget summaries;
    const auto compiled = context::compile_context_with_compaction(ctx, budget, {}, h.request, summaries);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
    EXPECT_TRUE(compiled->stats.model_summary_accepted);
    EXPECT_TRUE(context::contains_summary_block(compiled->blocks));
    // The full estimate still describes the history before compaction, while the compiled one
    // describes what is left; callers can compare the two.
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
    // Each output is filled with its own letter, so no two are equal and none can be dropped as a
    // repeat; the savings have to come from shortening.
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

    // Each run gets its own summary budget, so nothing the first run records can steer the second
    // and hide a difference between the two overloads.
    context::TurnSummaryBudget whole_summaries;
    context::TurnSummaryBudget handed_summaries;
    const auto whole = context::compile_context_with_compaction(ctx, budget, {}, h.request, whole_summaries);
    const auto handed =
        context::compile_context_with_compaction(instructions, ctx.blocks, budget, {}, h.request, handed_summaries);
    ASSERT_TRUE(whole.has_value() && handed.has_value());
    EXPECT_GT(whole->stats.tool_outputs_compacted, 0U);
    // No answer was queued on the server, so this also shows that the budget was met by shortening
    // alone.
    EXPECT_FALSE(whole->stats.model_summary_invoked);
    EXPECT_EQ(handed->blocks, whole->blocks);
    EXPECT_EQ(handed->stats, whole->stats);
    EXPECT_EQ(handed->full_estimated_tokens, whole->full_estimated_tokens);

    // With the default budget nothing has to give way, so the compiled blocks must equal the
    // history itself and not merely each other.
    const context::ContextBudget roomy{};
    const auto plain = context::compile_context(ctx, roomy, {});
    const auto plain_handed = context::compile_context(instructions, ctx.blocks, roomy, {});
    ASSERT_TRUE(plain.has_value() && plain_handed.has_value());
    EXPECT_EQ(plain_handed->blocks, ctx.blocks);
    EXPECT_EQ(plain_handed->blocks, plain->blocks);
    EXPECT_EQ(plain_handed->compiled_serialized_bytes, plain->compiled_serialized_bytes);
}

// Shortening cuts only long texts and long lists; an output above the
// threshold made of many short lines has neither, and marking it as
// shortened would only make it larger. Compaction must never turn a request
// that fits into one that does not.
TEST(AutomaticCompaction, AnOutputShorteningCannotShrinkIsLeftAsItWas) {
    Harness h;
    records::AgentContext ctx{.system_instruction = "sys", .project_instructions = std::nullopt, .blocks = {}};
    context::push_user_message(ctx, "task");
    json::Array matches;
    // Forty entries of a little over 100 characters pass 4,000 in total, yet no single text is
    // long and the list is short.
    for (int i = 0; i < 40; ++i) matches.emplace_back(json::Object{{"line", std::string(100, 'm')}, {"number", i}});
    context::push_tool_exchange(ctx, {{.id = "s", .name = "search_text", .arguments = "{}"}},
                                {{.call_id = "s", .tool_name = "search_text",
                                  .content = json::Value(json::Object{{"matches", std::move(matches)}}),
                                  .is_error = false, .content_hash = std::nullopt}});
    const auto full = context::estimate_context_usage(ctx, ctx.blocks, {});
    // Fits exactly, outside the 85 % headroom.
    const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens,
                                        .max_serialized_bytes = full.serialized_bytes};

    // The deterministic step is called by itself first, so a failure here points to the shortening
    // and not to the summary logic around it. Both limits equal the full measure, so even one byte
    // added by a marker would push the request over.
    const auto deterministic = context::compact_tool_observations(ctx, budget, {});
    EXPECT_EQ(deterministic.blocks, ctx.blocks);
    EXPECT_EQ(deterministic.stats.blocks_compacted, 0U);
    EXPECT_EQ(deterministic.estimate, full);

    context::TurnSummaryBudget summaries;
    const auto compiled = context::compile_context_with_compaction(ctx, budget, {}, h.request, summaries);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
    EXPECT_EQ(compiled->blocks, ctx.blocks);
    EXPECT_EQ(compiled->stats.blocks_compacted, 0U);
    // Missing the headroom is reported in the stats and is not an error, since the request still
    // fits its hard limit.
    EXPECT_TRUE(compiled->stats.headroom_shortfall);
    EXPECT_TRUE(h.server.requests().empty());
}

TEST(AutomaticCompaction, ARefusedSummaryIsNotAskedForAgainForTheSameContext) {
    Harness h;
    // An empty summary, repaired into another empty one: refused both times.
    h.server.set_fallback(test_support::summary_answer(context::StructuredContextSummary{}.to_json_string()));
    const auto ctx = long_history();
    const auto full = context::estimate_context_usage(ctx, ctx.blocks, {});
    // Fits, but outside the 85 % headroom: the run asks, the refusal keeps the context.
    const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens};
    // The same object goes into both compilations below; it is what remembers the refusal. With a
    // fresh one for the second call, the model would be asked again.
    context::TurnSummaryBudget summaries;
    const auto first = context::compile_context_with_compaction(ctx, budget, {}, h.request, summaries);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(first->stats.model_summary_invoked);
    EXPECT_FALSE(first->stats.model_summary_accepted);
    // One request for the summary and one for its repair. The fallback answers both alike, where a
    // single queued answer would have served only the first.
    EXPECT_EQ(summaries.requests_sent(), 2U);
    EXPECT_EQ(h.server.requests().size(), 2U);

    const auto second = context::compile_context_with_compaction(ctx, budget, {}, h.request, summaries);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->stats.model_summary_invoked);
    // The server's count has not moved, so the second compilation sent nothing at all, and did not
    // merely leave the flag unset.
    EXPECT_EQ(h.server.requests().size(), 2U);

    // Once the context changes, asking is allowed again.
    auto grown = ctx;
    context::push_assistant_response(grown, "more");
    // The appended answer gives the context another fingerprint, which lifts the block, but the
    // two requests already sent still count. The allowance is therefore the limit less two and not
    // the full limit again.
    EXPECT_EQ(summaries.limit_for([&] { return context::context_fingerprint(grown, {}); }), context::kSummaryRequestLimit - 2);
}

// The request's measures and parts by role are taken block by block on the
// way, and must be exactly those of the messages the request sends: whether
// only a repeated read was replaced, old outputs were shortened, or a
// summary replaced the history, and with every kind of block and message.
TEST(AutomaticCompaction, ThePartsMeasuredOnTheWayAreThoseOfTheMessagesSent) {
    // The content is chosen so that characters, bytes and written JSON length differ: an accented
    // letter takes two bytes in UTF-8, and the quotes and line breaks further down are escaped
    // when written. A measure that counts text length alone would not match.
    records::AgentContext ctx{.system_instruction = "sys \u00e9",
                              .project_instructions = records::ProjectInstructions{
                                  .content = "be brief", .content_hash = "h", .path = "AGENTS.md",
                                  .truncated = false, .original_size = 8},
                              .blocks = {}};
    context::push_system_instruction(ctx, "also \"this\"");
    context::push_user_message(ctx, "old task");
    context::push_assistant_response(ctx, std::string(3'000, 'a'));
    for (int i = 0; i < 5; ++i) {
        const std::string id = "c" + std::to_string(i);
        context::push_tool_exchange(
            ctx, {{.id = id, .name = "run_command", .arguments = R"({"command":"ls"})"},
                  {.id = id + "b", .name = "read_file", .arguments = "{}"}},
            {{.call_id = id, .tool_name = "run_command",
              .content = json::Value(json::Object{{"stdout", std::string(4'000, static_cast<char>('a' + i)) + "\u2026\n"}}),
              .is_error = false, .content_hash = std::nullopt},
             {.call_id = id + "b", .tool_name = "read_file", .content = json::Value("short"), .is_error = true,
              .content_hash = std::nullopt}});
    }
    // The same read twice: the second gives way to a note.
    for (const char* id : {"r1", "r2"}) {
        // The two exchanges differ only in the call id; tool, arguments, content and content hash
        // are the same, which makes the second a repeat.
        context::push_tool_exchange(
            ctx, {{.id = id, .name = "read_file", .arguments = R"({"path":"a.txt"})"}},
            {{.call_id = id, .tool_name = "read_file",
              .content = json::Value(json::Object{{"content", std::string(2'000, 'r')}, {"path", "a.txt"}}),
              .is_error = false, .content_hash = "sha"}});
    }
    context::push_user_message_with_parts(ctx, "latest", {providers::make_image_input("image/png", {1, 2, 3})});
    const context::ToolDefinitions tools{
        {"read_file", "Reads a file", json::Value(json::Object{{"type", "object"}})}};
    const auto full = context::estimate_context_usage(ctx, ctx.blocks, tools);

    struct Case {
        const char* name;
        std::uint64_t max_tokens;
        bool summary;
    };
    // The budgets are shares of one full estimate. With 10,000 tokens they would be 20,000, 8,000
    // and 5,500: room for everything, room once outputs are shortened, and too little without a
    // summary. The multiplication comes first because 80 / 100 in integers is zero.
    for (const Case& c : {Case{"nothing compacted", full.estimated_tokens * 2, false},
                          Case{"outputs shortened", full.estimated_tokens * 80 / 100, false},
                          Case{"summary accepted", full.estimated_tokens * 55 / 100, true}}) {
        Harness h;
        // Queued only where a summary is expected; the acceptance flag checked below tells whether
        // it was used.
        if (c.summary) h.server.enqueue(test_support::summary_answer(test_support::kScriptedSummary));
        // Fresh for each case but shared by both compilations in it, so the plain one at the end
        // starts from measures remembered while compacting and must not pick up those of shortened
        // blocks.
        context::BlockMeasures remembered;
        context::TurnSummaryBudget summaries;
        const auto compiled = context::compile_context_with_compaction(
            ctx, context::ContextBudget{.max_estimated_tokens = c.max_tokens}, tools, h.request, summaries, &remembered);
        ASSERT_TRUE(compiled.has_value()) << c.name << ": " << compiled.error().to_string();
        EXPECT_EQ(compiled->stats.model_summary_accepted, c.summary) << c.name;
        // The repeated read is replaced even in the case with a budget of twice the full estimate,
        // so this step does not wait for the budget to run short.
        EXPECT_EQ(compiled->stats.duplicate_observations_eliminated, 1U) << c.name;
        ASSERT_TRUE(compiled->parts.has_value()) << c.name;
        const auto messages = sent_messages(ctx, compiled->blocks);
        EXPECT_EQ(*compiled->parts, providers::request_parts(messages, tools)) << c.name;
        const auto sent = context::measure_provider_input(messages, tools);
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(compiled->compiled_estimated_tokens, sent->estimated_tokens) << c.name;
        EXPECT_EQ(compiled->compiled_serialized_bytes, sent->serialized_bytes) << c.name;

        const auto plain = context::compile_context(ctx, context::ContextBudget{}, tools, &remembered);
        ASSERT_TRUE(plain.has_value() && plain->parts.has_value()) << c.name;
        EXPECT_EQ(*plain->parts, providers::request_parts(sent_messages(ctx, plain->blocks), tools)) << c.name;
    }
}

}  // namespace
