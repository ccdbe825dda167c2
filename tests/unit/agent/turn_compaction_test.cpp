// A turn whose history outgrows its budget: automatic compaction with model
// summaries before the model call, the events that report it, the memory of
// a refused summary, and the ways a summary request can end the turn.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/context_preparation.hpp"
#include "agent/turn.hpp"
#include "agent/turn_setup.hpp"
#include "context/context_model.hpp"
#include "context/deterministic_compaction.hpp"
#include "context/structured_summary.hpp"
#include "json/json.hpp"
#include "support/scripted_summary.hpp"
#include "turn_harness.hpp"

namespace {

using namespace agent_test;
using namespace std::chrono_literals;
namespace event = agent::event;
using Names = std::vector<std::string>;

// Tells the two kinds of request apart by a marker string in the message text, the one sign this
// endpoint sees. The histories built here hold only "task N" prompts, runs of one letter and small
// tool results, so an ordinary request is not mistaken for a summary request.
bool is_summary_request(const providers::ProviderRequest& request) {
    for (const auto& message : request.messages) {
        if (message.content.find("historical_context_fragments") != std::string::npos) return true;
    }
    return false;
}

// Answers the context summary requests itself and hands every other request
// to a scripted model.
class SummarizingModel final : public agent::ModelEndpoint {
public:
    // Valid answers with the scripted summary, which the turn accepts. Empty answers with a
    // default-constructed summary: it has the right JSON form but no content, so it is refused as
    // "empty_summary". Hang sends nothing and returns once the request is stopped.
    enum class Summary : std::uint8_t { Valid, Empty, Hang };

    SummarizingModel(std::shared_ptr<const ScriptedModel> inner, Summary summary)
        : inner_(std::move(inner)), summary_(summary) {}

    [[nodiscard]] std::string_view kind_name() const override { return inner_->kind_name(); }
    [[nodiscard]] std::string effective_model_id(std::string_view requested) const override {
        return inner_->effective_model_id(requested);
    }
    [[nodiscard]] std::optional<records::ModelCapabilityMetadata> model_capabilities() const override {
        return inner_->model_capabilities();
    }
    [[nodiscard]] json::Value reasoning_request_fields(records::NormalizedReasoning reasoning) const override {
        return inner_->reasoning_request_fields(reasoning);
    }

    // Counts a summary request before answering it, so a test waiting on another thread learns of
    // it while Hang is still blocking. The interface makes this method const, which is why the
    // counter, its mutex and the condition variable are mutable.
    [[nodiscard]] std::expected<std::unique_ptr<agent::ModelStream>, providers::ProviderError> stream_chat(
        providers::ProviderRequest request, std::stop_token stop) const override {
        // Ordinary requests leave before the counter is touched. The counter therefore holds
        // summary requests alone, and the inner model's own record holds ordinary ones alone.
        if (!is_summary_request(request)) return inner_->stream_chat(std::move(request), std::move(stop));
        {
            // The lock ends with this block, before the switch. If Hang kept holding it,
            // wait_for_summary_request() could not take the mutex and the cancelling test would
            // never get to cancel.
            const std::lock_guard lock(mutex_);
            ++summary_requests_;
        }
        asked_.notify_all();
        switch (summary_) {
            case Summary::Valid:
                return answer(std::string(test_support::kScriptedSummary), std::move(stop));
            case Summary::Empty:
                return answer(context::StructuredContextSummary{}.to_json_string(), std::move(stop));
            case Summary::Hang:
                break;
        }
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is constantly false and nobody notifies this local variable, so a stop of
        // the token is the only way out. Both a time limit and a cancelled turn end here with the
        // same error; the turn must tell them apart itself, as the timeout and cancellation tests
        // check.
        wake.wait(lock, stop, [] { return false; });
        return std::unexpected(providers::ProviderError::cancelled());
    }

    [[nodiscard]] std::size_t summary_requests() const {
        const std::lock_guard lock(mutex_);
        return summary_requests_;
    }
    // Returns at once if a request has already been counted, because the predicate is checked
    // before the first wait. A notification sent before the caller arrives is thus not lost.
    void wait_for_summary_request() const {
        std::unique_lock lock(mutex_);
        asked_.wait(lock, [this] { return summary_requests_ != 0; });
    }

private:
    // Takes the items of an ordinary text answer, so a summary reaches the turn as streamed text
    // like any other reply.
    static std::unique_ptr<agent::ModelStream> answer(std::string text, std::stop_token stop) {
        return std::make_unique<ScriptedStream>(text_answer(std::move(text)).items, false, std::move(stop));
    }

    // The same object as the harness's scripted model in OverBudgetTurn, so tests can read there
    // which ordinary requests got through.
    std::shared_ptr<const ScriptedModel> inner_;
    Summary summary_;
    mutable std::mutex mutex_;
    mutable std::condition_variable asked_;
    mutable std::size_t summary_requests_ = 0;
};

// Twenty earlier exchanges of about 400 estimated tokens each; the turn's
// own prompt comes after them.
records::AgentContext long_history() {
    records::AgentContext ctx{.system_instruction = "You are a test agent.", .project_instructions = std::nullopt,
                              .blocks = {}};
    // Each answer is 1'400 copies of one letter, from 'a' for i = 0 to 't' for i = 19. As no two
    // answers share a letter, a test can search a request for one particular exchange.
    for (int i = 0; i < 20; ++i) {
        context::push_user_message(ctx, fmt::format("task {}", i));
        context::push_assistant_response(ctx, std::string(1'400, static_cast<char>('a' + i)));
    }
    return ctx;
}

// Only the token limit varies between tests. The histories come to roughly 28,000 bytes, far below
// the 524,288 byte limit, so the token limit is the one that decides.
context::ContextBudget token_budget(std::uint64_t tokens) {
    return context::ContextBudget{.max_estimated_tokens = tokens, .max_serialized_bytes = 524'288,
                                  .max_project_instructions_bytes = 65'536, .tool_output_compaction_threshold = 4'096};
}

context::CompactionStats stats_of(const json::Value& value) {
    auto stats = json::read<context::CompactionStats>(value);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. Unreadable stats
    // are recorded as a failure, and the caller goes on with default values instead of reading an
    // empty result.
    EXPECT_TRUE(stats.has_value());
    return stats.value_or(context::CompactionStats{});
}

// Searches the serialized form of each block, so the check does not depend on which kind of block
// carries the summary.
bool holds_summary(const std::vector<records::ContextBlock>& blocks) {
    for (const auto& block : blocks) {
        if (block.serialize().find("[Model-generated compacted history.") != std::string::npos) return true;
    }
    return false;
}

// A turn over a history of about 8,200 estimated tokens under a budget of 5,000.
struct OverBudgetTurn {
    TurnHarness harness;
    // Kept under its concrete type because the harness sees only a ModelEndpoint, which has no
    // summary_requests().
    std::shared_ptr<SummarizingModel> model;

    OverBudgetTurn(SummarizingModel::Summary summary, bool automatic, std::vector<ScriptedCall> answers = {}) {
        // Must come before the wrapper is built: script() replaces harness.model with a new
        // object. In the other order the wrapper would hold the old, unscripted model, and
        // harness.model->requests() would stay empty whatever the turn did.
        harness.script(std::move(answers));
        model = std::make_shared<SummarizingModel>(harness.model, summary);
        // run() prefers the endpoint to the scripted model, so every request of the turn passes
        // through the wrapper first.
        harness.endpoint = model;
        harness.launch.context = long_history();
        harness.launch.config.budget = token_budget(5'000);
        harness.launch.config.limits = agent::RuntimeLimits{.tool_call_permits = 8, .max_steps = 64,
                                                            .max_total_tool_calls = 64,
                                                            .automatic_compaction = automatic};
    }
};

TEST(TurnCompactionTest, AnOverBudgetHistoryIsSummarizedAndTheTurnCompletes) {
    OverBudgetTurn turn(SummarizingModel::Summary::Valid, /*automatic=*/true, {text_answer("done")});
    const auto events = turn.harness.run();
    // The summary requests show up as the one compaction event, without ModelInvocationStarted or
    // ModelInvocationFinished of their own. They do count in the model_calls metric checked below.
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "ContextCompactionSucceeded", "ModelInvocationStarted", "AssistantDelta",
                     "ModelInvocationFinished", "TurnCompleted"}));
    const auto compacted = events_of<event::ContextCompactionSucceeded>(events).at(0);
    const auto stats = stats_of(compacted.stats);
    EXPECT_TRUE(stats.model_summary_invoked);
    EXPECT_TRUE(stats.model_summary_accepted);
    EXPECT_FALSE(stats.headroom_shortfall);
    // Compared with what the model saw instead of a fixed number, so the check holds whether the
    // history is summarised in one request or several.
    EXPECT_EQ(stats.model_summary_requests, turn.model->summary_requests());
    EXPECT_TRUE(holds_summary(compacted.context_blocks));

    // The model call is made on the summarised history.
    const auto requests = turn.harness.model->requests();
    ASSERT_EQ(requests.size(), 1U);
    std::string sent;
    for (const auto& message : requests[0].messages) sent += message.content;
    EXPECT_NE(sent.find("[Model-generated compacted history."), std::string::npos);
    // The run of 1'400 'a's is the oldest answer. Its absence shows that the summary replaced the
    // text and was not merely added to it.
    EXPECT_EQ(sent.find(std::string(1'400, 'a')), std::string::npos);

    const auto completed = std::get<event::TurnCompleted>(events.back());
    EXPECT_EQ(completed.final_response, "done");
    EXPECT_EQ(completed.metrics.model_calls, turn.model->summary_requests() + 1);
    // The two metrics lie on either side of the budget: the full history is still counted at its
    // original size, while the compiled context is what remains after compaction.
    EXPECT_LT(completed.metrics.compiled_estimated_tokens, 5'000U);
    EXPECT_GT(completed.metrics.full_estimated_tokens, 5'000U);
}

// The checkpoint a plan-mode turn without a workspace journals, restored for
// the session's next turn: that turn is told neither that it may change
// nothing nor that its tools are gone.
TEST(TurnCompactionTest, ARestoredCheckpointCarriesNoNoticeOfTheTurnThatWroteIt) {
    OverBudgetTurn turn(SummarizingModel::Summary::Valid, /*automatic=*/true, {text_answer("the plan")});
    turn.harness.launch.config.plan_mode = true;
    const auto events = turn.harness.run();
    const auto compacted = events_of<event::ContextCompactionSucceeded>(events).at(0);
    // Collects the text of the system blocks in order and ignores blocks of other kinds.
    const auto notices = [](const std::vector<records::ContextBlock>& blocks) {
        Names out;
        for (const auto& block : blocks) {
            if (const auto* system = std::get_if<records::ContextBlock::System>(&block.kind)) {
                out.push_back(system->instruction);
            }
        }
        return out;
    };
    // ASSERT, because the size check below subtracts exactly these two blocks.
    ASSERT_EQ(notices(compacted.context_blocks),
              (Names{std::string(agent::kNoWorkspaceNotice), std::string(agent::kPlanModeNotice)}));

    const auto restored = restored_from_checkpoint(compacted.context_blocks);
    EXPECT_EQ(notices(restored.blocks), Names{});
    // Two blocks fewer means that the notices were dropped and no part of the compacted history
    // went with them.
    EXPECT_EQ(restored.blocks.size(), compacted.context_blocks.size() - 2);
    EXPECT_TRUE(holds_summary(restored.blocks));
}

// The budget is exceeded just as in the first test, but with automatic compaction off the turn
// must stop before asking the model anything. The scripted answer "never" would complete the turn
// if a call slipped through.
TEST(TurnCompactionTest, WithoutAutomaticCompactionTheOverBudgetHistoryFailsTheTurn) {
    OverBudgetTurn turn(SummarizingModel::Summary::Valid, /*automatic=*/false, {text_answer("never")});
    const auto events = turn.harness.run();
    EXPECT_EQ(event_names(events), (Names{"TurnStarted", "ContextHardBudgetOverflow", "TurnFailed"}));
    const auto failed = std::get<event::TurnFailed>(events.back());
    // Only the beginning is compared, as the estimated sizes follow it.
    EXPECT_TRUE(failed.error.starts_with(
        "Automatic compaction is disabled for this turn, and the preserved context does not fit the configured hard "
        "budget. No context was truncated. Enable Automatic Compaction for a future turn or use /compact manually. "
        "Compiled context exceeds configured budget (estimated "))
        << failed.error;
    const auto overflow = events_of<event::ContextHardBudgetOverflow>(events).at(0);
    EXPECT_EQ(overflow.error, failed.error);
    const auto stats = stats_of(overflow.stats);
    EXPECT_TRUE(stats.task_request_locally_blocked);
    EXPECT_FALSE(stats.model_summary_invoked);
    // Neither kind of request was made: no summary here, and no ordinary call on the scripted
    // model below.
    EXPECT_EQ(turn.model->summary_requests(), 0U);
    EXPECT_TRUE(turn.harness.model->requests().empty());
}

TEST(TurnCompactionTest, ASummaryRequestThatTimesOutFailsTheTurn) {
    OverBudgetTurn turn(SummarizingModel::Summary::Hang, /*automatic=*/true);
    // Short enough to expire while the model hangs; the expiry is what releases its wait.
    turn.harness.summary_time_limit = 50ms;
    const auto events = turn.harness.run();
    // A rejection alone does not end a turn: in
    // ARefusedSummaryIsNotRequestedAgainForTheSameContext the same event is sent and the
    // preparation still succeeds, since that history fits its budget. Here it does not fit, and
    // the turn fails.
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "UsageUpdated", "ContextCompactionRejected", "TurnFailed"}));
    const auto failed = std::get<event::TurnFailed>(events.back());
    EXPECT_TRUE(failed.error.starts_with("Context summarization failed; previous context was preserved: Structured "
                                         "summary failed (contract=v1, category=timeout, "))
        << failed.error;
    const auto stats = stats_of(events_of<event::ContextCompactionRejected>(events).at(0).stats);
    EXPECT_EQ(stats.model_summary_failure_category, "timeout");
    // A timeout is not followed by a repair request, unlike an empty summary, which costs two
    // requests.
    EXPECT_EQ(turn.model->summary_requests(), 1U);
    EXPECT_TRUE(turn.harness.model->requests().empty());
}

TEST(TurnCompactionTest, CancellingDuringASummaryRequestEndsTheTurnPromptly) {
    OverBudgetTurn turn(SummarizingModel::Summary::Hang, /*automatic=*/true);
    // Three times the 20 seconds allowed below, so a turn that ended through the time limit would
    // fail the elapsed-time check.
    turn.harness.summary_time_limit = 60s;
    const auto started = std::chrono::steady_clock::now();
    // run() occupies the test's own thread, so the stop has to come from another one. Waiting for
    // the request first makes sure the cancellation lands in the middle of a summary. Declared
    // after the turn, the thread is joined before the turn is destroyed.
    std::jthread canceller([&turn] {
        turn.model->wait_for_summary_request();
        turn.harness.cancel.request_stop();
    });
    const auto events = turn.harness.run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // A cancelled summary is not reported as a rejected one; compare the events of the timeout
    // test.
    EXPECT_EQ(event_names(events), (Names{"TurnStarted", "TurnCancelled"}));
    EXPECT_EQ(std::get<event::TurnCancelled>(events.back()).partial_response, std::nullopt);
}

// The same through the OpenAI-compatible provider and the scripted HTTP
// server: summaries are asked of the turn's own model, and a cancelled turn
// abandons a summary whose answer has not begun.
TEST(TurnCompactionTest, SummariesTravelThroughTheTurnsProvider) {
    // Sets neither the runtime limits nor a summary time limit, so these turns run with the
    // defaults of the launch and the harness.
    const auto over_budget = [](TurnHarness& harness, const test_support::FakeModelServer& server) {
        harness.endpoint = agent::provider_endpoint(test_support::scripted_provider(server));
        harness.launch.context = long_history();
        harness.launch.config.budget = token_budget(5'000);
    };
    {
        test_support::FakeModelServer server;
        // Every request, the final one included, is answered with the summary.
        server.set_fallback(test_support::summary_answer(test_support::kScriptedSummary));
        TurnHarness harness;
        over_budget(harness, server);
        const auto events = harness.run();
        ASSERT_EQ(events_of<event::ContextCompactionSucceeded>(events).size(), 1U);
        const auto completed = std::get<event::TurnCompleted>(events.back());
        EXPECT_EQ(completed.final_response, test_support::kScriptedSummary);
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 2U);
        // Each HTTP request counts as one model call, summaries and the final answer alike.
        EXPECT_EQ(completed.metrics.model_calls, requests.size());
        // The order matters: the first request asks for a summary, and the last is the ordinary
        // call that already carries it.
        EXPECT_NE(requests.front().body.find("historical_context_fragments"), std::string::npos);
        EXPECT_NE(requests.back().body.find("[Model-generated compacted history."), std::string::npos);
    }
    {
        test_support::FakeModelServer server;
        test_support::ScriptedResponse silent;
        // The server takes the request but sends no response headers, so the turn is stopped while
        // still waiting for the answer to begin.
        silent.stall_before_headers = true;
        server.set_fallback(silent);
        TurnHarness harness;
        over_budget(harness, server);
        const auto started = std::chrono::steady_clock::now();
        std::jthread canceller([&server, &harness] {
            // Cancels only once the server has seen a request. If none came within 30 seconds, the
            // turn would go on uncancelled and the checks below would fail.
            if (server.wait_for_requests(1, 30s)) harness.cancel.request_stop();
        });
        const auto events = harness.run();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(event_names(events), (Names{"TurnStarted", "TurnCancelled"}));
        // The abandoned summary is not sent a second time.
        EXPECT_EQ(server.requests().size(), 1U);
    }
}

// The preparation itself, step after step on one turn, over the long
// history and a last prompt, with a model that answers every summary
// request (and its repair) with an empty summary.
struct PreparedTurn {
    agent::AgentEventChannel channel = agent::AgentEventChannel::create();
    std::shared_ptr<SummarizingModel> model = std::make_shared<SummarizingModel>(
        std::make_shared<ScriptedModel>(), SummarizingModel::Summary::Empty);
    // Built after the channel and the model because it takes the channel's sender and shares the
    // model; members are initialised in the order they are declared. The receiving end stays in
    // channel, where taken() reads it.
    agent::Turn turn{agent::AgentRuntime{.provider = model, .registry = nullptr, .approval = nullptr,
                                         .user_input = nullptr},
                     agent::TurnLaunch{}, std::move(channel.sender)};
    const std::vector<records::ToolDefinition> tools;

    // `spare` tokens of budget beyond what the context needs now.
    explicit PreparedTurn(std::uint64_t spare) {
        // The context has to be complete, last prompt included, before it is measured. The budget
        // is then the measured size plus `spare`, so the context fits at the start whatever the
        // estimator makes of it. Tool results added later use up the spare tokens, as the budget
        // stays fixed.
        turn.context = long_history();
        context::push_user_message(turn.context, "latest");
        const auto size = context::estimate_context_usage(turn.context, turn.context.blocks, tools);
        turn.budget = token_budget(size.estimated_tokens + spare);
    }

    bool prepare() { return agent::prepare_step_context(turn, tools).has_value(); }

    // Call and result carry the same id, which pairs them. Callers pass a new id each time, so
    // every exchange differs from the ones before.
    void add_tool_result(const std::string& id) {
        context::push_tool_exchange(turn.context, {{id, "git_status", "{}"}},
                                    {{id, "git_status", json::Value("clean"), false, std::nullopt}});
    }

    // The events sent so far.
    std::vector<std::string> taken() {
        std::stop_source stopped;
        stopped.request_stop();
        std::vector<AgentEvent> events;
        while (auto next = channel.stream.next(stopped.get_token())) {
            if (!*next) break;
            events.push_back(std::move(**next));
        }
        return event_names(events);
    }
};

TEST(TurnCompactionTest, ARefusedSummaryIsNotRequestedAgainForTheSameContext) {
    // The history fits but lies outside the headroom: a summary is asked for,
    // and both the answer and its repair are empty.
    PreparedTurn prepared(200);
    const agent::Turn& turn = prepared.turn;
    ASSERT_TRUE(prepared.prepare());
    EXPECT_EQ(prepared.taken(), (Names{"ContextCompactionRejected", "ContextCompactionHeadroomShortfall"}));
    // One request and one repair.
    EXPECT_EQ(prepared.model->summary_requests(), 2U);
    EXPECT_EQ(turn.metrics.model_calls, 2U);
    ASSERT_TRUE(turn.last_compaction.has_value());
    // A reference into the turn, read before the next prepare() call, which may replace the stats.
    const context::CompactionStats& stats = *turn.last_compaction;
    EXPECT_EQ(stats.model_summary_format_retries, 1U);
    EXPECT_EQ(stats.model_summary_failure_history, std::vector<std::string>{"empty_summary"});

    // The same context again: no request.
    ASSERT_TRUE(prepared.prepare());
    EXPECT_EQ(prepared.taken(), Names{"ContextCompactionHeadroomShortfall"});
    // Still two: the refusal was remembered, and the preparation succeeded with the shortfall
    // report alone.
    EXPECT_EQ(prepared.model->summary_requests(), 2U);

    // A tool result changes the context: asking is allowed again.
    prepared.add_tool_result("c1");
    ASSERT_TRUE(prepared.prepare());
    EXPECT_EQ(prepared.taken(), (Names{"ContextCompactionRejected", "ContextCompactionHeadroomShortfall"}));
    // Another request with its repair, so 2 + 2 = 4. The refusal was tied to the old context and
    // not to the whole turn.
    EXPECT_EQ(prepared.model->summary_requests(), 4U);
    EXPECT_EQ(turn.metrics.model_calls, 4U);
}

TEST(TurnCompactionTest, ATurnMakesAtMost24SummaryRequests) {
    PreparedTurn prepared(1'000);
    const agent::Turn& turn = prepared.turn;

    // Every preparation sends a request and its repair, both refused; a new
    // tool result each time lets the next one ask again, until 24 are spent.
    for (int step = 0; step < 13; ++step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(prepared.prepare());
        (void)prepared.taken();
        prepared.add_tool_result(fmt::format("c{}", step));
    }
    EXPECT_EQ(prepared.model->summary_requests(), 24U);
    EXPECT_EQ(turn.metrics.model_calls, 24U);
    ASSERT_TRUE(turn.last_compaction.has_value());
    const context::CompactionStats& stats = *turn.last_compaction;
    // These stats come from the thirteenth preparation: no summary was attempted, and only the
    // missing headroom is reported.
    EXPECT_FALSE(stats.model_summary_invoked);
    EXPECT_TRUE(stats.headroom_shortfall);
}

}  // namespace
