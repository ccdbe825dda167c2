// The first real turns over the protocol: the real executable, a temporary
// storage root and workspace, and the scripted model server. Each test
// starts one agent and runs several turns through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/protocol_client.hpp"
#include "e2e/turn_agent.hpp"
#include "e2e/turn_driver.hpp"
#include "support/fake_model_server.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::ScriptedResponse;

constexpr std::string_view kSettings =
    R"({"approval_policy":"ask_for_approval","attachment_processing_mode":"auto","automatic_compaction":true,)"
    R"("max_steps":64,"max_total_tool_calls":64,"model_id":"m1","provider_kind":"custom_openai_compatible",)"
    R"("reasoning":"auto","reasoning_resolution":{"default_effort":null,"effective":"auto","mandatory":null,)"
    R"("metadata_known":false,"selected":"auto","supported_efforts":[],"wire_behavior":"provider_default"},)"
    R"("skill_activation_policy":"auto","task_mode":"agent","version":1})";

std::string started_answer(const TurnAgent& agent, std::string_view id, std::string_view turn) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","result":{"accepted":true,"duplicate":false,"idempotency_digest_version":1,)"
           R"("idempotency_state":"active","session_id":")" + agent.session() +
           R"(","status":"started","submission_identity_durable":true,"turn_id":")" + std::string(turn) + R"("}})";
}

// Answer, tool round trip, approvals and re-submissions through one agent.
TEST(TurnE2e, AnswerToolRoundTripApprovalsAndResubmission) {
    TurnAgent agent;

    // A plain answer: the notifications in order with their data, then the
    // journal records in order.
    agent.model().enqueue(answer("ok"));
    EXPECT_EQ(agent.start_turn("t1", "hello"), started_answer(agent, "q4", "t1"));
    const auto first_turn = agent.turn_notifications("t1");
    EXPECT_EQ(events_of(first_turn), (std::vector<std::string>{"turn/started", "usage/updated", "assistant/delta",
                                                               "usage/updated", "turn/completed", "queue/updated"}));
    EXPECT_EQ(masked_text(first_turn[0].data),
              R"({"attachment_processing":[],"attachments":[],"tool_execution_tracking_version":1,"turn_id":"t1",)"
              R"("turn_settings":)" + std::string(kSettings) + "}");
    EXPECT_EQ(member_text(first_turn[1].data, "telemetry"), R"("model_invocation_started")");
    EXPECT_EQ(masked_text(first_turn[2].data), R"({"text":"ok","turn_id":"t1"})");
    EXPECT_EQ(masked_text(first_turn[3].data),
              R"({"record":{"duration_ms":"*","ended_at_unix_ms":"*","error_class":null,"finish_reason":"stop",)"
              R"("generated_content_estimates":{"reasoning_text":{"estimated_tokens":0,"item_count":0,"serialized_bytes":0},)"
              R"("tool_call_content":{"estimated_tokens":0,"item_count":0,"serialized_bytes":0},)"
              R"("visible_text":{"estimated_tokens":1,"item_count":1,"serialized_bytes":2}},)"
              R"("invocation_id":"t1:invocation:1","provider_request_id":null,"status":"completed",)"
              R"("stream_setup_duration_ms":"*","time_to_first_event_ms":"*","time_to_first_text_ms":"*",)"
              R"("usage":null,"usage_provenance":null},"telemetry":"model_invocation_finished","turn_id":"t1"})");
    EXPECT_EQ(member_text(first_turn[4].data, "final_response"), R"("ok")");
    EXPECT_EQ(member_text(first_turn[4].data, "turn_id"), R"("t1")");
    const json::Value* metrics = first_turn[4].data.find("metrics");
    ASSERT_NE(metrics, nullptr);
    EXPECT_EQ(member_text(*metrics, "agent_steps"), "1");
    EXPECT_EQ(member_text(*metrics, "model_calls"), "1");
    EXPECT_EQ(masked_text(first_turn[5].data), "{}");
    EXPECT_EQ(agent.journal_kinds("t1"),
              (std::vector<std::string>{"user_message", "turn_started", "model_invocation_started",
                                        "model_invocation_finished", "assistant_response", "turn_completed"}));
    const auto records = agent.journal();
    ASSERT_GE(records.size(), 6U);
    EXPECT_EQ(member_text(records[0], "payload"), R"({"text":"hello"})");
    EXPECT_EQ(member_text(records[4], "payload"), R"({"text":"ok"})");
    EXPECT_EQ(member_text(*records[5].find("payload"), "cleanup_state"), R"("verified_or_not_applicable")");

    // A read_file round trip: the tool's three notifications, and the second
    // model request carries the assistant's call and the tool's answer.
    test_support::write_bytes(agent.workspace() / "notes.txt", "alpha\n");
    agent.model().enqueue(ScriptedResponse::sse({tool_call("c1", "read_file", R"({"path":"notes.txt"})"), "[DONE]"}));
    agent.model().enqueue(answer("read it"));
    EXPECT_EQ(agent.start_turn("t2", "read"), started_answer(agent, "q5", "t2"));
    const auto second_turn = agent.turn_notifications("t2");
    constexpr std::string_view kRead =
        R"({"content":"alpha","content_hash":"b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf714e33c0a100b51060",)"
        R"("end_line":1,"file_size":6,"path":"notes.txt","start_line":1,"total_lines":1,"truncated":false})";
    EXPECT_EQ(masked_text(first(second_turn, "tool/started").data),
              R"({"arguments":{"path":"notes.txt"},"call_id":"c1","tool_name":"read_file","turn_id":"t2"})");
    EXPECT_EQ(masked_text(first(second_turn, "tool/output").data),
              R"({"call_id":"c1","content":)" + std::string(kRead) + R"(,"tool_name":"read_file","turn_id":"t2"})");
    EXPECT_EQ(masked_text(first(second_turn, "tool/completed").data),
              R"({"call_id":"c1","status":"succeeded","success":true,"tool_name":"read_file","turn_id":"t2"})");
    EXPECT_EQ(member_text(first(second_turn, "turn/completed").data, "final_response"), R"("read it")");
    const auto requests = agent.model().requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_THAT(requests[2].body,
                HasSubstr(R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"notes.txt\"}",)"
                          R"("name":"read_file"},"id":"c1","type":"function"}]},{"content":")"));
    EXPECT_THAT(requests[2].body, HasSubstr(R"(\"content\":\"alpha\")"));
    EXPECT_THAT(requests[2].body, HasSubstr(R"("role":"tool","tool_call_id":"c1"})"));
    EXPECT_EQ(agent.journal_kinds("t2"),
              (std::vector<std::string>{"user_message", "turn_started", "model_invocation_started",
                                        "model_invocation_finished", "tool_invocation_started",
                                        "tool_invocation_finished", "tool_exchange", "model_invocation_started",
                                        "model_invocation_finished", "assistant_response", "turn_completed"}));

    // The same submission again runs nothing and is answered as a duplicate;
    // the same turn id with another message is a collision.
    EXPECT_EQ(agent.start_turn("t2", "read"),
              R"({"version":"0.1","id":"q6","result":{"accepted":true,"duplicate":true,"idempotency_digest_version":1,)"
              R"("idempotency_outcome":"duplicate_terminal","idempotency_state":"completed","queue_id":null,"session_id":")" +
                  agent.session() + R"(","status":"completed","turn_id":"t2"}})");
    EXPECT_THAT(agent.start_turn("t2", "other"),
                HasSubstr(R"("error":{"code":-32012,"message":"This submission identity is already bound to a different execution payload")"));
    EXPECT_EQ(agent.model().requests().size(), 3U);

    // A write under approval: approved, the file is written.
    agent.model().enqueue(ScriptedResponse::sse({tool_call("c2", "write_file", R"({"path":"new.txt","content":"x"})"), "[DONE]"}));
    agent.model().enqueue(answer("wrote"));
    agent.start_turn("t3", "write", R"(,"access_mode":"ask_for_approval")");
    Notification asked = agent.wait_for("approval/requested");
    EXPECT_EQ(masked_text(asked.data),
              R"({"arguments":{"content":"x","path":"new.txt"},"call_id":"c2","tool_name":"write_file","turn_id":"t3"})");
    EXPECT_EQ(agent.call("approval/respond", R"({"turn_id":"t3","call_id":"c2","decision":"approve"})"),
              R"({"version":"0.1","id":"q9","result":{"call_id":"c2","status":"acknowledged","turn_id":"t3"}})");
    EXPECT_EQ(member_text(first(agent.turn_notifications("t3"), "tool/completed").data, "success"), "true");
    EXPECT_EQ(test_support::read_bytes(agent.workspace() / "new.txt"), "x");

    // Rejected, the file stays as it was.
    agent.model().enqueue(ScriptedResponse::sse({tool_call("c3", "write_file", R"({"path":"new.txt","content":"y"})"), "[DONE]"}));
    agent.model().enqueue(answer("not written"));
    agent.start_turn("t4", "write again", R"(,"access_mode":"ask_for_approval")");
    agent.wait_for("approval/requested");
    EXPECT_THAT(agent.call("approval/respond", R"({"turn_id":"t4","call_id":"c3","decision":"reject"})"),
                HasSubstr(R"("status":"acknowledged")"));
    const auto rejected = agent.turn_notifications("t4");
    EXPECT_EQ(member_text(first(rejected, "turn/completed").data, "final_response"), R"("not written")");
    EXPECT_EQ(test_support::read_bytes(agent.workspace() / "new.txt"), "x");

    // A question to the user, answered the moment it is seen.
    agent.model().enqueue(
        ScriptedResponse::sse({tool_call("c4", "ask_user", R"({"question":"Which?","options":["a","b"]})"), "[DONE]"}));
    agent.model().enqueue(answer("chose b"));
    agent.start_turn("t4q", "ask me");
    const Notification question = agent.wait_for("user/input/requested");
    EXPECT_EQ(masked_text(question.data), R"({"call_id":"c4","options":["a","b"],"question":"Which?","turn_id":"t4q"})");
    EXPECT_THAT(agent.call("user/input/respond", R"({"turn_id":"t4q","call_id":"c4","answer":"b"})"),
                HasSubstr(R"("status":"acknowledged")"));
    EXPECT_EQ(member_text(first(agent.turn_notifications("t4q"), "turn/completed").data, "final_response"),
              R"("chose b")");
    EXPECT_THAT(agent.model().requests().back().body, HasSubstr(R"(\"answer\":\"b\")"));

    // A start while a turn runs is queued durably and runs after it.
    // The first answer is held until the second start has been answered.
    ScriptedResponse held = answer("first");
    held.hold_until_released = true;
    agent.model().enqueue(held);
    agent.model().enqueue(answer("second"));
    agent.start_turn("t4r", "first");
    EXPECT_THAT(agent.start_turn("t4s", "second"), HasSubstr(R"("status":"queued")"));
    agent.model().release_held();
    EXPECT_EQ(member_text(first(agent.turn_notifications("t4r"), "turn/completed").data, "final_response"),
              R"("first")");
    EXPECT_EQ(member_text(first(agent.turn_notifications("t4s"), "turn/completed").data, "final_response"),
              R"("second")");
}

// An endpoint that reports its error inside the stream it already opened:
// the turn fails with the endpoint's message, whether "[DONE]" follows or
// not, and keeps the text streamed before it.
TEST(TurnE2e, AnErrorEventInTheStreamFailsTheTurn) {
    TurnAgent agent;

    agent.model().enqueue(ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"content":"par"}}]})",
         R"({"error":{"message":"Rate limit reached for requests","type":"requests","code":"rate_limit_exceeded"}})",
         "[DONE]"}));
    agent.start_turn("e1", "hello");
    const auto limited = agent.turn_notifications("e1");
    EXPECT_THAT(events_of(limited), ::testing::Not(::testing::Contains("turn/completed")));
    EXPECT_EQ(masked_text(first(limited, "turn/failed").data),
              R"({"error":"Rate limit exceeded: Rate limit hit (429 Too Many Requests): Rate limit reached for )"
              R"(requests","partial_response":"par","turn_id":"e1"})");

    agent.model().enqueue(ScriptedResponse::sse({R"({"error":{"message":"overloaded","code":503}})"}));
    agent.start_turn("e2", "again");
    EXPECT_EQ(member_text(first(agent.turn_notifications("e2"), "turn/failed").data, "error"),
              R"("Server error (503): overloaded")");
    EXPECT_EQ(agent.journal_kinds("e2").back(), "turn_failed");
}

// An endpoint that streams its error as the payload itself, after some text
// and with "[DONE]" after it: the turn fails with the endpoint's message.
TEST(TurnE2e, AnErrorPayloadWithoutChoicesFailsTheTurn) {
    TurnAgent agent;

    agent.model().enqueue(ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"}}]})",
         R"({"object":"error","message":"This model's maximum context length is 4096 tokens.","type":"BadRequestError","param":null,"code":400})",
         "[DONE]"}));
    agent.start_turn("b1", "hello");
    const auto failed = agent.turn_notifications("b1");
    EXPECT_THAT(events_of(failed), ::testing::Not(::testing::Contains("turn/completed")));
    EXPECT_EQ(masked_text(first(failed, "turn/failed").data),
              R"({"error":"Invalid request parameters: Bad request (400 Bad Request): This model's maximum context )"
              R"(length is 4096 tokens.","partial_response":"Hello","turn_id":"b1"})");
    EXPECT_EQ(agent.journal_kinds("b1").back(), "turn_failed");
}

// An endpoint that names its event "error" (its report on one data line or
// several), marks a chunk with no choices as an error, or answers 200 with
// a JSON error instead of a stream (labelled as JSON or not): each turn
// fails with the endpoint's message, never completes.
TEST(TurnE2e, AnErrorEventChunkOrJsonAnswerFailsTheTurnWithItsMessage) {
    TurnAgent agent;

    agent.model().enqueue(ScriptedResponse::text(200,
                                                 "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n"
                                                 "event: error\n"
                                                 "data: {\"message\":\"upstream model crashed\"}\n\n"
                                                 "data: [DONE]\n\n",
                                                 "text/event-stream"));
    agent.start_turn("v1", "hello");
    const auto evented = agent.turn_notifications("v1");
    EXPECT_THAT(events_of(evented), ::testing::Not(::testing::Contains("turn/completed")));
    EXPECT_EQ(masked_text(first(evented, "turn/failed").data),
              R"({"error":"Invalid provider response: provider stream reported an error: upstream model crashed",)"
              R"("partial_response":"par","turn_id":"v1"})");

    agent.model().enqueue(ScriptedResponse::sse(
        {R"({"object":"error","message":"context too long","type":"BadRequestError","code":400,"choices":[]})",
         "[DONE]"}));
    agent.start_turn("v2", "again");
    EXPECT_EQ(member_text(first(agent.turn_notifications("v2"), "turn/failed").data, "error"),
              R"("Invalid request parameters: Bad request (400 Bad Request): context too long")");

    agent.model().enqueue(ScriptedResponse::text(200, R"({"error":{"message":"You exceeded your current quota"}})"));
    agent.start_turn("v3", "once more");
    EXPECT_EQ(masked_text(first(agent.turn_notifications("v3"), "turn/failed").data),
              R"({"error":"Invalid provider response: provider stream reported an error: You exceeded your current )"
              R"(quota","partial_response":null,"turn_id":"v3"})");
    EXPECT_EQ(agent.journal_kinds("v3").back(), "turn_failed");

    // The report spread over two data lines, its event ended by the body.
    agent.model().enqueue(ScriptedResponse::text(200,
                                                 "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n"
                                                 "event: error\n"
                                                 "data: {\"message\":\n"
                                                 "data: \"upstream model crashed\"}\n",
                                                 "text/event-stream"));
    agent.start_turn("v4", "and again");
    EXPECT_EQ(masked_text(first(agent.turn_notifications("v4"), "turn/failed").data),
              R"({"error":"Invalid provider response: provider stream reported an error: upstream model crashed",)"
              R"("partial_response":"par","turn_id":"v4"})");

    // A JSON error labelled as plain text.
    agent.model().enqueue(
        ScriptedResponse::text(200, R"({"error":{"message":"You exceeded your current quota"}})", "text/plain"));
    agent.start_turn("v5", "one last time");
    EXPECT_EQ(masked_text(first(agent.turn_notifications("v5"), "turn/failed").data),
              R"({"error":"Invalid provider response: provider stream reported an error: You exceeded your current )"
              R"(quota","partial_response":null,"turn_id":"v5"})");
    EXPECT_EQ(agent.journal_kinds("v5").back(), "turn_failed");
}

// Cancellation mid-stream, steering of a running turn, and a restart after
// the process was killed in the middle of a turn.
TEST(TurnE2e, CancelSteerAndRecoveryAfterKill) {
    TurnAgent agent;

    ScriptedResponse stall = ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"part"}}]})"});
    stall.stall_after_writes = true;
    agent.model().enqueue(stall);
    agent.start_turn("t5", "long");
    agent.wait_for("assistant/delta");
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.call("turn/cancel", R"({"turn_id":"t5"})"),
              R"({"version":"0.1","id":"q5","result":{"status":"cancellation_requested","turn_id":"t5"}})");
    const Notification cancelled = agent.wait_for("turn/cancelled");
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::printf("cancel request to turn/cancelled: %lld ms\n", static_cast<long long>(delay.count()));
    EXPECT_LT(delay, 5s);
    EXPECT_EQ(masked_text(cancelled.data), R"({"partial_response":"part","turn_id":"t5"})");
    EXPECT_EQ(events_of(agent.turn_notifications("t5")).back(), "queue/updated");
    EXPECT_EQ(agent.journal_kinds("t5").back(), "turn_cancelled");

    // Steering reaches the running turn: the next model request carries it.
    // The model holds its first answer until the steer is accepted, so the
    // steer is waiting at the step's end however slow the machine is.
    ScriptedResponse held = answer("unused");
    held.hold_until_released = true;
    agent.model().enqueue(held);
    agent.model().enqueue(answer("steered"));
    const std::size_t before = agent.model().requests().size();
    EXPECT_THAT(agent.start_turn("t6", "first"), HasSubstr(R"("status":"started")"));
    ASSERT_TRUE(agent.model().wait_for_requests(before + 1, 10s));
    EXPECT_THAT(agent.call("turn/steer", R"({"turn_id":"t6","instruction":"use tabs"})"),
                HasSubstr(R"("status":"accepted")"));
    agent.model().release_held();
    const auto steered = agent.turn_notifications("t6");
    EXPECT_EQ(masked_text(first(steered, "turn/steer_applied").data),
              R"({"instruction":"use tabs","steer_id":"q7","turn_id":"t6"})");
    EXPECT_EQ(member_text(first(steered, "turn/completed").data, "final_response"), R"("steered")");
    EXPECT_THAT(agent.model().requests().back().body, HasSubstr("use tabs"));

    // Killed while the model is silent: the next start closes the turn as
    // interrupted, and a continuation of it is admitted.
    ScriptedResponse silent;
    silent.stall_before_headers = true;
    agent.model().enqueue(silent);
    EXPECT_THAT(agent.start_turn("t8", "die"), HasSubstr(R"("status":"started")"));
    ASSERT_TRUE(agent.model().wait_for_requests(4, 10s));
    agent.process().kill();
    agent.restart();
    const auto killed = agent.journal_kinds("t8");
    ASSERT_FALSE(killed.empty());
    std::printf("t8 journal after restart: %s\n", killed.back().c_str());
    EXPECT_EQ(killed.back(), "turn_interrupted");
    agent.model().enqueue(answer("resumed"));
    EXPECT_THAT(agent.start_turn("t9", "go on", R"(,"continuation":{"source_turn_id":"t8","reason":"continue_after_failure"})"),
                HasSubstr(R"("status":"started")"));
    const auto resumed = agent.turn_notifications("t9");
    ASSERT_FALSE(resumed.empty());
    const std::string continuation = member_text(resumed.front().data, "continuation");
    EXPECT_THAT(continuation, HasSubstr(R"("root_source_turn_id":"t8")"));
    EXPECT_THAT(continuation, HasSubstr(R"("reason":"continue_after_failure","source_turn_id":"t8","use_current_settings":false})"));
    EXPECT_EQ(member_text(first(resumed, "turn/completed").data, "final_response"), R"("resumed")");
}

// An instruction sent while the turn waits for an approval, when the turn is
// then cancelled, never reached its conversation: the turn shows no
// turn/steer_applied, its journal says the instruction was given up, and the
// next turn of the session does not find it in the conversation either.
TEST(TurnE2e, SteeringTheCancelledTurnNeverTookStaysOutOfTheNextTurn) {
    TurnAgent agent;
    agent.model().enqueue(
        ScriptedResponse::sse({tool_call("c1", "write_file", R"({"path":"a.txt","content":"a"})"), "[DONE]"}));
    agent.start_turn("s1", "write");
    agent.wait_for("approval/requested");
    EXPECT_THAT(agent.call("turn/steer", R"({"turn_id":"s1","instruction":"also delete build/"})"),
                HasSubstr(R"("status":"accepted")"));
    EXPECT_THAT(agent.call("turn/cancel", R"({"turn_id":"s1"})"), HasSubstr(R"("status":"cancellation_requested")"));
    const std::vector<std::string> cancelled = events_of(agent.turn_notifications("s1"));
    ASSERT_GE(cancelled.size(), 2U);
    EXPECT_EQ(cancelled[cancelled.size() - 2], "turn/cancelled");
    EXPECT_THAT(cancelled, ::testing::Not(::testing::Contains("turn/steer_applied")));

    std::optional<json::Value> given_up;
    for (const json::Value& record : agent.journal()) {
        if (member_text(record, "event_kind") == R"("steer_delivery_failed")") given_up = record;
    }
    ASSERT_TRUE(given_up.has_value());
    EXPECT_EQ(member_text(*given_up, "turn_id"), R"("s1")");
    EXPECT_EQ(member_text(*given_up->find("payload"), "steer_id"), R"("q5")");

    agent.model().enqueue(answer("next"));
    agent.start_turn("s2", "something else");
    EXPECT_EQ(member_text(first(agent.turn_notifications("s2"), "turn/completed").data, "final_response"), R"("next")");
    EXPECT_THAT(agent.model().requests().back().body, ::testing::Not(HasSubstr("also delete build/")));
}

// A front end that stops reading in the middle of a turn and then closes
// the agent's input: the turn's output fills the pipe and its next write
// blocks for good. The agent still ends within its shutdown deadline,
// leaving the turn to recovery, instead of living on forever.
TEST(TurnE2e, EndOfInputEndsTheAgentWhileItsOutputIsNoLongerRead) {
    TurnAgent agent;

    // Text of which a single delta is more than the output pipe holds (64
    // KiB), and then silence: once half a pipe waits unread, the write of the
    // first delta has begun, and it cannot end.
    std::vector<std::string> deltas;
    for (char c : {'a', 'b', 'c'}) {
        deltas.push_back(R"({"choices":[{"delta":{"content":")" + std::string(100'000, c) + R"("}}]})");
    }
    ScriptedResponse flood = ScriptedResponse::sse(deltas);
    flood.stall_after_writes = true;
    agent.model().enqueue(flood);
    EXPECT_THAT(agent.start_turn("f1", "talk"), HasSubstr(R"("status":"started")"));
    ASSERT_TRUE(agent.process().wait_for_unread_stdout(32 * 1024, kPatience)) << agent.stderr_text();

    const std::optional<e2e::ExitStatus> status = agent.process().close_stdin_and_wait_unread(60s);
    ASSERT_TRUE(status.has_value()) << "the agent did not end\n" << agent.stderr_text();
    EXPECT_EQ(*status, (e2e::ExitStatus{0, 0}));
    EXPECT_THAT(agent.stderr_text(), HasSubstr("Shutdown deadline reached"));
}

}  // namespace
