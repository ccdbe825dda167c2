// The turn loop against a scripted in-process model: the exact event order
// of a turn, its limits and failures with their texts, and steering and
// cancellation at every point where the loop looks for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/turn_setup.hpp"
#include "records/system_prompt.hpp"
#include "turn_harness.hpp"

namespace {

using namespace agent_test;
namespace event = agent::event;
using Names = std::vector<std::string>;
using session::ModelContinuationReason;
using session::ModelInvocationStatus;

// Looks in the content of every message whatever its role, so a false result means the text
// reached the model nowhere in that request. An empty text would match the first message.
bool request_mentions(const providers::ProviderRequest& request, std::string_view text) {
    for (const auto& message : request.messages) {
        if (message.content.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(TurnLoopTest, TextOnlyTurn) {
    TurnHarness harness;
    auto answer = text_answer("Hi there");
    // The usage item goes in right behind the answer's first item, so this needs text_answer to
    // have produced at least one. The event list below shows where it surfaces:
    // ModelInvocationUsage and UsageUpdated, after the text delta and before the invocation ends.
    answer.items.insert(answer.items.begin() + 1,
                        ev::Usage{records::DetailedUsage{.prompt_tokens = 10, .completion_tokens = 2,
                                                         .cached_prompt_tokens = std::nullopt,
                                                         .reasoning_tokens = std::nullopt, .total_tokens = 12}});
    harness.script({answer});
    const auto events = harness.run();
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "ModelInvocationUsage",
                     "UsageUpdated", "ModelInvocationFinished", "TurnCompleted"}));

    // The indexes into events follow the name list checked just above: 1 is the start and 5 the
    // end of the only invocation. An event added to the turn shifts them, and std::get throws when
    // another type sits at the index.
    const auto started = std::get<event::ModelInvocationStarted>(events[1]).record;
    EXPECT_EQ(started.invocation_id, "t1:invocation:1");
    EXPECT_EQ(started.attempt_id, "t1:attempt:1");
    EXPECT_EQ(started.sequence, 1U);
    EXPECT_EQ(started.model, "scripted-model");
    EXPECT_EQ(started.requested_reasoning_effort, "auto");
    EXPECT_EQ(started.continuation_reason, ModelContinuationReason::Initial);
    // No tool is offered, so the item count is zero, yet the size estimate is not: 2 bytes and 1
    // token are still reported for the empty definitions.
    EXPECT_EQ(started.request_size_estimates.tool_definitions,
              (session::SizeEstimate{.estimated_tokens = 1, .serialized_bytes = 2, .item_count = 0}));

    const auto finished = std::get<event::ModelInvocationFinished>(events[5]).record;
    EXPECT_EQ(finished.status, ModelInvocationStatus::Completed);
    EXPECT_EQ(finished.finish_reason, "stop");
    EXPECT_FALSE(finished.error_class.has_value());
    // "Hi there" is 8 bytes in one piece of text. Both estimates in this test fit one token per
    // four bytes, rounded up: 8 bytes give 2 tokens, and the 2 bytes of the empty tool definitions
    // give 1.
    EXPECT_EQ(finished.generated_content_estimates.visible_text,
              (session::SizeEstimate{.estimated_tokens = 2, .serialized_bytes = 8, .item_count = 1}));

    const auto completed = std::get<event::TurnCompleted>(events.back());
    EXPECT_EQ(completed.final_response, "Hi there");
    EXPECT_EQ(completed.metrics.model_calls, 1U);
    EXPECT_EQ(completed.metrics.agent_steps, 1U);
    // Comes from the usage item put into the answer (10 prompt and 2 completion tokens), not from
    // the size estimates.
    EXPECT_EQ(completed.metrics.cumulative_usage.total_tokens, 12U);
    EXPECT_TRUE(completed.metrics.time_to_first_text_ms.has_value());

    // No workspace: the system prompt, the closed-workspace notice, the user.
    const auto requests = harness.model->requests();
    // Both size checks are ASSERTs because the lines after them index into the vectors; an EXPECT
    // would carry on and read past the end.
    ASSERT_EQ(requests.size(), 1U);
    ASSERT_EQ(requests[0].messages.size(), 3U);
    EXPECT_EQ(requests[0].messages[0].content, records::kSystemPrompt);
    EXPECT_EQ(requests[0].messages[1].content, agent::kNoWorkspaceNotice);
    EXPECT_EQ(requests[0].messages[2].content, "hello");
    EXPECT_FALSE(requests[0].tools.has_value());  // a closed workspace offers no registry tool
}

TEST(TurnLoopTest, AnswerWithToolCallsThenFinalAnswer) {
    TurnHarness harness;
    // The loop goes back to the model after tool results, so two answers are needed: the first
    // asks for two tools, the second has no tool call and thereby ends the turn.
    harness.script({tool_answer({{"c1", "read_file", R"({"path":"a"})"}, {"c2", "list_files", "{}"}}, "Looking"),
                    text_answer("done")});
    const auto events = harness.run();
    // No workspace is open, so the gate turns both calls away, each with its
    // own start, output and end.
    const Names per_call{"ToolInvocationStarted", "ToolStarted", "ToolInvocationFinished", "ToolOutput",
                         "ToolCompleted"};
    // The expected list is put together as 4 opening events, 5 for each of the two calls, and 5
    // closing ones, 19 in all. ToolExchangeCompleted comes once for the whole answer, after the
    // last of its calls.
    Names expected{"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "ModelInvocationFinished"};
    expected.insert(expected.end(), per_call.begin(), per_call.end());
    expected.insert(expected.end(), per_call.begin(), per_call.end());
    expected.insert(expected.end(), {"ToolExchangeCompleted", "ModelInvocationStarted", "AssistantDelta",
                                     "ModelInvocationFinished", "TurnCompleted"});
    EXPECT_EQ(event_names(events), expected);
    // The invocation itself counts as finished normally with tool calls; that the gate then
    // refuses the calls does not alter its status.
    EXPECT_EQ(std::get<event::ModelInvocationFinished>(events[3]).record.status, ModelInvocationStatus::ToolCalls);
    const auto exchange = events_of<event::ToolExchangeCompleted>(events).at(0);
    ASSERT_EQ(exchange.assistant_tool_calls.size(), 2U);
    EXPECT_EQ(exchange.assistant_tool_calls[0].id, "c1");
    EXPECT_EQ(exchange.assistant_tool_calls[0].name, "read_file");
    const auto second = events_of<event::ModelInvocationStarted>(events).at(1).record;
    // The next request reports what the exchange gave back.
    EXPECT_EQ(second.preceding_tool_calls,
              (std::vector<session::PrecedingToolCall>{{"read_file", "failed"}, {"list_files", "failed"}}));
    EXPECT_EQ(second.sequence, 2U);
    EXPECT_EQ(second.continuation_reason, ModelContinuationReason::ToolResults);

    const auto metrics = std::get<event::TurnCompleted>(events.back()).metrics;
    // Counts what the model asked for, so the two refused calls are included. The steps are 2
    // because each of the two model calls is a step of its own, the final answer too.
    EXPECT_EQ(metrics.tool_calls_requested, 2U);
    EXPECT_EQ(metrics.agent_steps, 2U);
    // The text that came with the tool calls never enters the context.
    EXPECT_FALSE(request_mentions(harness.model->requests()[1], "Looking"));
}

// An answer may have arrived in part or whole by the time its stream opens;
// the turn is the same whichever part the loop takes at once and whichever
// it waits for (the steering and cancellation tests below stall after such
// a part).
TEST(TurnLoopTest, WhatHasArrivedWhenTheStreamOpensChangesNothing) {
    // The values cover nothing arrived (0), the text alone (1), a part of the answer further on
    // (3), and more than either answer holds (100), where everything is there at once.
    for (const std::size_t ready : {0, 1, 3, 100}) {
        SCOPED_TRACE(ready);
        TurnHarness harness;
        auto first = tool_answer({{"c1", "read_file", R"({"path":"a"})"}}, "Looking");
        auto second = text_answer("done");
        // Both answers get the same value, so the final text answer goes through the same split as
        // the one with the tool call.
        first.ready_items = second.ready_items = ready;
        harness.script({first, second});
        const auto events = harness.run();
        EXPECT_EQ(event_names(events),
                  (Names{"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "ModelInvocationFinished",
                         "ToolInvocationStarted", "ToolStarted", "ToolInvocationFinished", "ToolOutput",
                         "ToolCompleted", "ToolExchangeCompleted", "ModelInvocationStarted", "AssistantDelta",
                         "ModelInvocationFinished", "TurnCompleted"}));
        EXPECT_EQ(events_of<event::ToolExchangeCompleted>(events).at(0).assistant_tool_calls.at(0).id, "c1");
        EXPECT_EQ(std::get<event::TurnCompleted>(events.back()).final_response, "done");
        EXPECT_EQ(harness.model->requests().size(), 2U);
    }
}

TEST(TurnLoopTest, RepeatedIdenticalCallsAreCounted) {
    TurnHarness harness;
    // c2 repeats c1 exactly, and c3 differs from them by one space in its arguments. The expected
    // count is 1: the repeat is found although it comes in a later answer, and c3 is not taken as
    // identical. Comparing the parsed JSON instead of the text would give 2.
    harness.script({tool_answer({{"c1", "read_file", R"({"path":"a"})"}}),
                    tool_answer({{"c2", "read_file", R"({"path":"a"})"}, {"c3", "read_file", R"({"path": "a"})"}}),
                    text_answer("ok")});
    const auto events = harness.run();
    EXPECT_EQ(std::get<event::TurnCompleted>(events.back()).metrics.repeated_identical_tool_calls, 1U);
}

// Each model call waits well under a millisecond here. The turn's provider
// wait is the exact sum of the calls' waits in whole milliseconds, so it
// covers at least the time the model spent answering; a sum of each call's
// whole milliseconds would lose up to one per call.
TEST(TurnLoopTest, ProviderWaitSumsTheCallsExactly) {
    TurnHarness harness;
    std::vector<ScriptedCall> calls;
    // Thirty tool answers and the final text make the 31 model calls asserted below. The calls are
    // alike except for their ids, which run from c0 to c29. The harness's own limits have to leave
    // room for that many steps, as this test does not set them.
    for (int step = 0; step < 30; ++step) {
        calls.push_back(tool_answer({{"c" + std::to_string(step), "read_file", R"({"path":"a"})"}}));
    }
    calls.push_back(text_answer("done"));
    harness.script(std::move(calls));
    const auto events = harness.run();
    const auto metrics = std::get<event::TurnCompleted>(events.back()).metrics;
    ASSERT_EQ(metrics.model_calls, 31U);
    // duration_cast drops the fraction, which matches a metric that rounds down once at the end.
    // With 31 waits of 0.4 ms the exact sum is 12.4 ms, so both sides give 12, while adding up
    // whole milliseconds per call would give 0 and fail the check.
    const auto answering = std::chrono::duration_cast<std::chrono::milliseconds>(harness.model->answering_time());
    EXPECT_GE(metrics.cumulative_provider_wait_ms, static_cast<std::uint64_t>(answering.count()));
    // The waits lie within the turn, so their sum cannot exceed its duration; a wait counted twice
    // could break this bound.
    EXPECT_LE(metrics.cumulative_provider_wait_ms, metrics.total_turn_duration_ms);
}

// One row sets the two limits and the scripted answers, then says how the turn has to end. In both
// limit fields 0 means no limit: the steps row makes tool calls with a tool limit of 0, and the
// last row runs four steps with a step limit of 0.
struct LimitCase {
    const char* name;
    std::uint32_t max_steps;
    std::uint32_t max_total_tool_calls;
    // Each number is the count of tool calls in one answer, and 0 stands for the final text answer
    // rather than for an answer with an empty call list.
    std::vector<std::size_t> calls_per_answer;  // then tool answers forever with one call
    std::string error;                          // empty: completes
    // Requests the model has received when the turn ends, including the one whose answer broke the
    // limit.
    std::size_t model_calls;
};

TEST(TurnLoopTest, StepAndToolCallLimits) {
    // With a limit of 5, the answers {3, 2, 1} bring the total to 3, then 5, then 6: reaching the
    // limit is allowed, and the third answer passes it. The single answer {6} passes it at once.
    // In the steps row two tool answers use up both steps, and the turn fails before a third
    // request.
    const LimitCase cases[] = {
        {"steps", 2, 0, {}, "Step Limit Reached: this execution used 2 agent steps (limit 2). Completed work is "
                            "preserved. Continue to review the current workspace and finish the remaining task with "
                            "a fresh step budget.", 2},
        {"tool calls over three answers", 0, 5, {3, 2, 1}, "Total tool calls limit (5) exceeded", 3},
        {"one answer over the limit", 0, 5, {6}, "Total tool calls limit (5) exceeded", 1},
        {"no step limit", 0, 0, {1, 1, 1, 0}, "", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnHarness harness;
        std::vector<ScriptedCall> calls;
        // Runs on across the answers of a row, so that no two calls in the listed answers share an
        // id: {3, 2, 1} gives c1 to c6.
        int id = 0;
        for (const auto count : c.calls_per_answer) {
            if (count == 0) {
                calls.push_back(text_answer("finished"));
                continue;
            }
            std::vector<Call> answer;
            for (std::size_t i = 0; i < count; ++i) answer.push_back({"c" + std::to_string(++id), "git_status", "{}"});
            calls.push_back(tool_answer(answer));
        }
        // The second argument is what the model answers once the list is used up. The steps row
        // has an empty list and lives on it alone; without an endless supply of tool calls the
        // turn could finish before it met its step limit.
        harness.script(calls, tool_answer({{"again", "git_status", "{}"}}));
        harness.launch.config.limits =
            agent::RuntimeLimits{.tool_call_permits = 8, .max_steps = c.max_steps,
                                 .max_total_tool_calls = c.max_total_tool_calls, .automatic_compaction = true};
        const auto events = harness.run();
        EXPECT_EQ(harness.model->requests().size(), c.model_calls);
        if (c.error.empty()) {
            EXPECT_TRUE(std::holds_alternative<event::TurnCompleted>(events.back()));
            continue;
        }
        // This ASSERT leaves the whole test, not just the current row, so the rows after a failing
        // one are not run.
        ASSERT_TRUE(std::holds_alternative<event::TurnFailed>(events.back()));
        // The second field is the partial response, which is empty here: running into a limit
        // hands back no text.
        EXPECT_EQ(std::get<event::TurnFailed>(events.back()),
                  (event::TurnFailed{c.error, std::nullopt}));
        // The call that broke the limit never reached the tool phase.
        const auto exchanges = events_of<event::ToolExchangeCompleted>(events);
        // On the step limit both answers had their tools run, so there are 2 exchanges. On the
        // tool limit the last answer is refused as a whole, none of its calls running: {3, 2, 1}
        // leaves 3 - 1 = 2 exchanges and {6} leaves 1 - 1 = 0.
        EXPECT_EQ(exchanges.size(), c.error.starts_with("Step") ? 2U : c.model_calls - 1);
    }
}

TEST(TurnLoopTest, ToolCallWithoutNameFailsWithTheStreamedText) {
    TurnHarness harness;
    // A name made only of spaces counts as missing. The first call, c1, is well formed, but the
    // event list shows no tool start at all: one nameless call fails the turn before any call of
    // the same answer is run.
    harness.script({tool_answer({{"c1", "read_file", "{}"}, {"c2", "  ", "{}"}}, "partial")});
    const auto events = harness.run();
    EXPECT_EQ(event_names(events), (Names{"TurnStarted", "ModelInvocationStarted", "AssistantDelta",
                                          "ModelInvocationFinished", "TurnFailed"}));
    // The stream itself ended properly, so the invocation is recorded as ToolCalls; the failure
    // belongs to the turn, not to the provider call.
    EXPECT_EQ(std::get<event::ModelInvocationFinished>(events[3]).record.status, ModelInvocationStatus::ToolCalls);
    // The message names the offending call by id, and the text streamed before it is handed back
    // as the partial response.
    EXPECT_EQ(std::get<event::TurnFailed>(events.back()),
              (event::TurnFailed{"Model returned a tool call without a function name (call id c2)", "partial"}));
}

TEST(TurnLoopTest, NameArrivingInFragmentsAndUnknownToolsReachTheToolPhase) {
    TurnHarness harness;
    ScriptedCall answer;
    // Pieces are joined by call id: c1 starts with an empty name and becomes "read_" + "file".
    // Arguments for ghost, a call that was never started, are dropped, and a second start of c2
    // does not replace its first name. Were any of these handled otherwise, the exchange below
    // would show another name or a third call.
    answer.items = {ev::ToolCallStarted{"c1", ""}, ev::ToolCallNameDelta{"c1", "read_"},
                    ev::ToolCallNameDelta{"c1", "file"}, ev::ToolCallArgumentsDelta{"c1", "{}"},
                    ev::ToolCallArgumentsDelta{"ghost", "dropped"}, ev::ToolCallStarted{"c2", "no_such_tool"},
                    ev::ToolCallStarted{"c2", "ignored"}, ev::Done{}};
    harness.script({answer, text_answer("ok")});
    const auto events = harness.run();
    const auto exchange = events_of<event::ToolExchangeCompleted>(events).at(0);
    // Both calls are turned away (no workspace), so their arguments are
    // shown redacted; the names are what the fragments assembled.
    EXPECT_EQ(exchange.assistant_tool_calls,
              (std::vector<records::AssistantToolCall>{{"c1", "read_file", "{}"}, {"c2", "no_such_tool", "{}"}}));
    // A tool name nobody knows is answered with a result like other refused calls, and the model
    // gets to go on; it does not fail the turn as a missing name does.
    EXPECT_TRUE(std::holds_alternative<event::TurnCompleted>(events.back()));
}

// One row holds a single scripted model call and all that the turn must report about it: the event
// order, how the invocation was recorded, and the closing failure with the text streamed up to
// then.
struct FailureCase {
    const char* name;
    ScriptedCall call;
    Names names;
    // Failed is for an error the provider reported, Incomplete for an answer that broke off;
    // error_class has to agree with it.
    ModelInvocationStatus status;
    std::string error_class;
    event::TurnFailed failed;
};

TEST(TurnLoopTest, ProviderFailuresEndTheTurn) {
    // The same network error is used once for opening the call and once as an item in the stream,
    // so the rows show that both ways give the same class and message and differ only in the
    // partial text.
    const auto network = providers::ProviderError::network("connection refused");
    const auto incomplete = providers::ProviderError::incomplete_response("cut off");
    // The partial text is present just where a delta came before the failure. In the last row the
    // stream simply ends without a Done item: that is treated as an incomplete response, since
    // otherwise a cut-off "half" would pass for the final answer.
    const FailureCase cases[] = {
        {"call fails", ScriptedCall{.open_error = network, .items = {}, .hang_before_answer = false,
                                    .hang_after_items = false},
         {"TurnStarted", "ModelInvocationStarted", "ModelInvocationFinished", "TurnFailed"},
         ModelInvocationStatus::Failed, "network", {"Network error: connection refused", std::nullopt}},
        {"stream error", ScriptedCall{.open_error = std::nullopt,
                                      .items = {ev::TextDelta{"so far"}, std::unexpected(network)},
                                      .hang_before_answer = false, .hang_after_items = false},
         {"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "ModelInvocationFinished", "TurnFailed"},
         ModelInvocationStatus::Failed, "network", {"Network error: connection refused", "so far"}},
        {"incomplete item", ScriptedCall{.open_error = std::nullopt, .items = {std::unexpected(incomplete)},
                                         .hang_before_answer = false, .hang_after_items = false},
         {"TurnStarted", "ModelInvocationStarted", "ModelInvocationFinished", "TurnFailed"},
         ModelInvocationStatus::Incomplete, "incomplete_response", {"Incomplete provider response: cut off", std::nullopt}},
        {"no completion marker", ScriptedCall{.open_error = std::nullopt, .items = {ev::TextDelta{"half"}},
                                              .hang_before_answer = false, .hang_after_items = false},
         {"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "ModelInvocationFinished", "TurnFailed"},
         ModelInvocationStatus::Incomplete, "incomplete_response",
         {"Incomplete provider response: provider stream ended without a completion marker", "half"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnHarness harness;
        // Only one answer is scripted and each expected list holds one ModelInvocationStarted:
        // none of these failures leads to a second attempt.
        harness.script({c.call});
        const auto events = harness.run();
        EXPECT_EQ(event_names(events), c.names);
        // Fetched by type and not by index, because its place varies: it is event 2 when no text
        // was streamed and event 3 after a delta.
        const auto finished = events_of<event::ModelInvocationFinished>(events).at(0).record;
        EXPECT_EQ(finished.status, c.status);
        EXPECT_EQ(finished.error_class, c.error_class);
        EXPECT_EQ(std::get<event::TurnFailed>(events.back()), c.failed);
    }
}

TEST(TurnLoopTest, SteeringAtTheStepHead) {
    TurnHarness harness;
    harness.script({text_answer("ok")});
    // Both instructions are queued before the turn runs, so the first step head finds them, ahead
    // of any model call.
    harness.steer("st1", "  use tabs  ");
    harness.steer("st2", "   ");  // blank: dropped
    const auto events = harness.run();
    EXPECT_EQ(event_names(events), (Names{"TurnStarted", "SteerApplied", "ModelInvocationStarted", "AssistantDelta",
                                          "ModelInvocationFinished", "TurnCompleted"}));
    // The event carries the instruction as it was typed, with its outer spaces; the trimming shows
    // only in the message for the model, checked at the end of this test.
    EXPECT_EQ(std::get<event::SteerApplied>(events[1]), (event::SteerApplied{"st1", "  use tabs  "}));
    // Waiting steering decides the reason even on the first request of a turn, which would
    // otherwise be Initial.
    EXPECT_EQ(std::get<event::ModelInvocationStarted>(events[2]).record.continuation_reason,
              ModelContinuationReason::Steering);
    const auto request = harness.model->requests().at(0);
    // The steering message is the last one in the request, so it comes after the user's own
    // prompt.
    EXPECT_EQ(request.messages.back().content, "Steering instruction: use tabs");
}

// The parameter is how many items are ready as the stream opens, and each TEST_P of this suite
// runs once per value. For an answer of two items, 0 makes the loop wait for both, 1 has only the
// first there, and 2 and 100 have everything there before the stall.
class StalledAfter : public ::testing::TestWithParam<std::size_t> {};

// Items that had arrived when the stream opened, then nothing until the turn
// stops waiting.
INSTANTIATE_TEST_SUITE_P(ArrivedItems, StalledAfter, ::testing::Values(0, 1, 2, 100));

TEST_P(StalledAfter, SteeringMidStreamAbandonsTheAnswer) {
    TurnHarness harness;
    ScriptedCall first;
    // The tool call is started but gets neither arguments nor a Done item, so the answer is still
    // open when the steering comes.
    first.items = {ev::TextDelta{"draft"}, ev::ToolCallStarted{"c1", "write_file"}};
    // Nothing but the steering ends this wait. If the loop stopped looking for it while it reads
    // the stream, the test would hang rather than fail.
    first.hang_after_items = true;
    first.ready_items = GetParam();
    harness.script({first, text_answer("final")});
    const auto events = harness.run([&](const AgentEvent& event) {
        // The callback sees the deltas of both answers. Checking for "draft" keeps it from
        // steering again on "final", which would interrupt the second answer as well.
        if (std::holds_alternative<event::AssistantDelta>(event) &&
            std::get<event::AssistantDelta>(event).text == "draft") {
            harness.steer("st1", "use the other file");
        }
    });
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "SteerApplied",
                     "ModelInvocationFinished", "ModelInvocationStarted", "AssistantDelta", "ModelInvocationFinished",
                     "TurnCompleted"}));
    const auto abandoned = std::get<event::ModelInvocationFinished>(events[4]).record;
    // Steering and user cancellation both record the invocation as Cancelled; the error class
    // tells them apart, "steered" here and "cancelled" in the cancellation tests.
    EXPECT_EQ(abandoned.status, ModelInvocationStatus::Cancelled);
    EXPECT_EQ(abandoned.error_class, "steered");
    const auto next = std::get<event::ModelInvocationStarted>(events[5]).record;
    EXPECT_EQ(next.sequence, 2U);
    EXPECT_EQ(next.continuation_reason, ModelContinuationReason::Steering);
    EXPECT_TRUE(events_of<event::ToolExchangeCompleted>(events).empty());  // its call never ran
    const auto second = harness.model->requests().at(1);
    // The abandoned text is left out of the next request, so the model starts over from the
    // instruction and not from its own draft.
    EXPECT_FALSE(request_mentions(second, "draft"));
    EXPECT_EQ(second.messages.back().content, "Steering instruction: use the other file");
    // The abandoned answer still counts as a step: one for it and one for the final answer. The
    // next test relies on this to run into its limit.
    EXPECT_EQ(std::get<event::TurnCompleted>(events.back()).metrics.agent_steps, 2U);
}

TEST(TurnLoopTest, SteeringThatInterruptsTheLastAllowedStepMeetsTheStepLimit) {
    TurnHarness harness;
    ScriptedCall first;
    first.items = {ev::TextDelta{"draft"}};
    first.hang_after_items = true;
    // One answer is enough: with a limit of one step, the interrupted call has used the whole
    // budget and no second request is made.
    harness.script({first});
    harness.launch.config.limits = agent::RuntimeLimits{.tool_call_permits = 8, .max_steps = 1,
                                                        .max_total_tool_calls = 0, .automatic_compaction = true};
    const auto events = harness.run([&](const AgentEvent& event) {
        if (std::holds_alternative<event::AssistantDelta>(event)) harness.steer("st1", "again");
    });
    // SteerApplied comes before the failure, so the instruction is taken up and reported even
    // though no step is left to act on it.
    EXPECT_EQ(event_names(events), (Names{"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "SteerApplied",
                                          "ModelInvocationFinished", "TurnFailed"}));
    // Only the start of the message is compared, up to the number of steps used;
    // StepAndToolCallLimits checks the full wording.
    EXPECT_TRUE(std::get<event::TurnFailed>(events.back()).error.starts_with("Step Limit Reached: this execution used 1"));
}

TEST(TurnLoopTest, CancelledBeforeTheFirstStep) {
    TurnHarness harness;
    harness.script({text_answer("never")});
    // The stop is requested before the turn begins. TurnStarted is still sent, so a listener sees
    // a matching start for the cancellation, but no model call follows.
    harness.cancel.request_stop();
    const auto events = harness.run();
    EXPECT_EQ(event_names(events), (Names{"TurnStarted", "TurnCancelled"}));
    EXPECT_EQ(std::get<event::TurnCancelled>(events.back()).partial_response, std::nullopt);
    EXPECT_TRUE(harness.model->requests().empty());
}

TEST(TurnLoopTest, CancelledWhileWaitingForTheModel) {
    TurnHarness harness;
    ScriptedCall waiting;
    // The model gives no answer at all, so the loop is held in the wait for the stream to open,
    // and only the stop request can release it.
    waiting.hang_before_answer = true;
    harness.script({waiting});
    const auto events = harness.run([&](const AgentEvent& event) {
        // Raised from inside the start event, so the stop is already set when the loop comes to
        // wait for the answer.
        if (std::holds_alternative<event::ModelInvocationStarted>(event)) harness.cancel.request_stop();
    });
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "ModelInvocationStarted", "ModelInvocationFinished", "TurnCancelled"}));
    // A cancelled call still gets its ModelInvocationFinished, so starts and ends stay paired.
    // With no text streamed there is no partial response either.
    const auto finished = std::get<event::ModelInvocationFinished>(events[2]).record;
    EXPECT_EQ(finished.status, ModelInvocationStatus::Cancelled);
    EXPECT_EQ(finished.error_class, "cancelled");
    EXPECT_EQ(std::get<event::TurnCancelled>(events.back()).partial_response, std::nullopt);
}

TEST_P(StalledAfter, CancelledMidStreamKeepsThePartialText) {
    TurnHarness harness;
    ScriptedCall streaming;
    // This answer has one item, so of the suite's values only 0 makes the loop wait for the text;
    // 1, 2 and 100 all have it ready when the stream opens.
    streaming.items = {ev::TextDelta{"abc"}};
    streaming.hang_after_items = true;
    streaming.ready_items = GetParam();
    harness.script({streaming});
    const auto events = harness.run([&](const AgentEvent& event) {
        if (std::holds_alternative<event::AssistantDelta>(event)) harness.cancel.request_stop();
    });
    EXPECT_EQ(event_names(events), (Names{"TurnStarted", "ModelInvocationStarted", "AssistantDelta",
                                          "ModelInvocationFinished", "TurnCancelled"}));
    EXPECT_EQ(std::get<event::ModelInvocationFinished>(events[3]).record.error_class, "cancelled");
    // Text already shown to the user is handed back on cancellation, while the same kind of
    // interruption by steering throws it away.
    EXPECT_EQ(std::get<event::TurnCancelled>(events.back()).partial_response, "abc");
}

TEST(TurnLoopTest, CancelledAfterTheStreamWhileToolsRun) {
    TurnHarness harness;
    ScriptedCall waiting;
    waiting.hang_before_answer = true;
    // The second answer hangs before it begins. If the loop gets as far as the second request, the
    // stop request has to end that wait; an ordinary answer there could complete the turn instead.
    harness.script({tool_answer({{"c1", "git_status", "{}"}}), waiting});
    const auto events = harness.run([&](const AgentEvent& event) {
        if (std::holds_alternative<event::ToolExchangeCompleted>(event)) harness.cancel.request_stop();
    });
    // The next step head or the next model call sees it; either way nothing
    // partial is reported.
    EXPECT_EQ(std::get<event::TurnCancelled>(events.back()).partial_response, std::nullopt);
    // The exchange finished before the stop, so its event stays. The whole event list is not
    // compared, because it differs with the point at which the cancellation is noticed.
    EXPECT_EQ(events_of<event::ToolExchangeCompleted>(events).size(), 1U);
}

TEST(TurnLoopTest, SelectedSkillsWithoutCatalogFailToActivate) {
    TurnHarness harness;
    harness.script({text_answer("ok")});
    // Names are not merged or filtered beforehand: each of the three entries, the repeated one and
    // the malformed one included, gets its own pair of selected and failed events. The turn then
    // goes on to the model as usual.
    harness.launch.skills.names = {"alpha", "alpha", "Bad Name"};
    const auto events = harness.run();
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "SkillSelected", "SkillActivationFailed", "SkillSelected", "SkillActivationFailed",
                     "SkillSelected", "SkillActivationFailed", "ModelInvocationStarted", "AssistantDelta",
                     "ModelInvocationFinished", "TurnCompleted"}));
    const auto record = std::get<event::SkillSelected>(events[1]).skill;
    EXPECT_EQ(record.name, "alpha");
    EXPECT_EQ(record.turn_id, "t1");
    EXPECT_EQ(record.session_id, "s1");
    // No skill was found for the name, so there is no scope to report.
    EXPECT_FALSE(record.scope.has_value());
    // Event 5 belongs to the third name. The malformed name is replaced by a fixed word and is not
    // echoed into the record.
    EXPECT_EQ(std::get<event::SkillSelected>(events[5]).skill.name, "(invalid)");
}

TEST(TurnLoopTest, ContextOverTheHardBudgetFailsWithTheEngineText) {
    // The budget is too small either way; the flag only decides which explanation the failure
    // gives.
    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic);
        TurnHarness harness;
        harness.script({text_answer("never")});
        // Only the token limit is tight. The other limits are roomy, so the overflow can come from
        // nothing but the 10 tokens that the prompt and instructions do not fit into.
        harness.launch.config.budget = context::ContextBudget{.max_estimated_tokens = 10,
                                                              .max_serialized_bytes = 524'288,
                                                              .max_project_instructions_bytes = 65'536,
                                                              .tool_output_compaction_threshold = 4'096};
        harness.launch.config.limits = agent::RuntimeLimits{.tool_call_permits = 8, .max_steps = 64,
                                                            .max_total_tool_calls = 64,
                                                            .automatic_compaction = automatic};
        const auto events = harness.run();
        EXPECT_EQ(event_names(events), (Names{"TurnStarted", "ContextHardBudgetOverflow", "TurnFailed"}));
        const auto failed = std::get<event::TurnFailed>(events.back());
        // The overflow event and the closing failure carry the same text, so the two cannot tell
        // the user different things.
        EXPECT_EQ(std::get<event::ContextHardBudgetOverflow>(events[1]).error, failed.error);
        EXPECT_TRUE(failed.error.starts_with(automatic ? "Mandatory context (instructions, current user prompt"
                                                       : "Automatic compaction is disabled for this turn"));
        // The budget is checked before the request goes out, so the model is never called and the
        // scripted answer stays unused.
        EXPECT_TRUE(harness.model->requests().empty());
    }
}

}  // namespace
