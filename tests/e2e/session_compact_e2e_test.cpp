// session/compact through the real agent: its refusals in their order, a
// checkpoint written after real turns whose tool outputs filled the
// history, and the next turn's model request built from that checkpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/protocol_client.hpp"
#include "e2e/turn_driver.hpp"
#include "support/fake_model_server.hpp"
#include "support/files.hpp"
#include "support/scripted_summary.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::ScriptedResponse;

// The message goes in unescaped, so it suits texts without quotes or backslashes. Callers compare
// the whole line with EXPECT_EQ, which pins the key order as well as the code and text.
std::string error_line(std::string_view id, int code, std::string_view message) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + std::string(message) + R"("}})";
}

// One streamed model step that calls read_file on `path`.
ScriptedResponse read_file_call(const std::string& call_id, const std::string& path) {
    // The arguments are a JSON string that itself holds JSON: for parser.cpp the result is
    // "{\"path\":\"parser.cpp\"}" with its outer quotes, so it is spliced in below without quotes
    // of its own. The path is not escaped in the inner object and must need no escaping.
    const std::string arguments = json::write_compact(json::Value(R"({"path":")" + path + R"("})"));
    return ScriptedResponse::sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + call_id +
                                      R"(","type":"function","function":{"name":"read_file","arguments":)" + arguments +
                                      R"(}}]},"finish_reason":"tool_calls"}]})",
                                  "[DONE]"});
}

// The text is written as a JSON value, so it may hold quotes. The finish reason "stop" ends the
// turn, where "tool_calls" above makes the agent come back with a second request.
ScriptedResponse final_answer(const std::string& text) {
    return ScriptedResponse::sse({R"({"choices":[{"delta":{"content":)" + json::write_compact(json::Value(text)) +
                                      R"(},"finish_reason":"stop"}]})",
                                  "[DONE]"});
}

// A workspace file of many numbered lines, each naming `marker`.
std::string big_file(const std::string& marker) {
    std::string text;
    // For PARSER-ALPHA this gives 24292 bytes: 58 fixed bytes on each of 400 lines plus 1092
    // digits. The test pins exact token and byte sizes, so a change to the wording or the line
    // count can shift them.
    for (int line = 1; line <= 400; ++line) {
        text += marker + " line " + std::to_string(line) + ": the parser keeps its state in a table\n";
    }
    return text;
}

// The one timing figure of the statistics, set to zero.
std::string without_duration(const std::string& text) {
    // The duration differs from run to run, so both the response and the journal payload pass
    // through here before an exact comparison. A null or missing figure is left as it is and makes
    // that comparison fail.
    return std::regex_replace(text, std::regex(R"("model_summary_duration_ms":[0-9]+)"),
                              R"("model_summary_duration_ms":0)");
}

// The search resumes after the inserted text, which lets `to` contain `from`. Turning a quote into
// backslash-quote in a"b finds the quote at 1 and goes on from 3; resuming at 1 would find the
// same quote again without end. `from` must not be empty.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string session_id_of(const std::string& line) {
    std::smatch match;
    // An ASSERT cannot be used in a function that returns a value, so a missing id is recorded as
    // a failure and an empty string goes back. The ~ in the raw string delimiter is needed because
    // the pattern itself contains a parenthesis followed by a quote.
    EXPECT_TRUE(std::regex_search(line, match, std::regex(R"~("session_id":"(sess-[0-9]+-[0-9]+)")~"))) << line;
    return match.size() > 1 ? match[1].str() : std::string();
}

TEST(SessionCompactE2e, RefusalsThenACheckpointTheNextTurnBuildsOn) {
    // Declared first and so destroyed last, after the client and the model server, whose files or
    // workspace lie below it.
    test_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path workspace = dir.path() / "ws";
    fs::create_directories(workspace);
    test_support::write_bytes(workspace / "parser.cpp", big_file("PARSER-ALPHA"));
    test_support::write_bytes(workspace / "lexer.cpp", big_file("LEXER-BETA"));
    test_support::FakeModelServer server;

    e2e::ProtocolClient client(dir.path() / "env");
    // Refusals in their order: the store, the params, the session.
    EXPECT_EQ(client.call("session/compact", R"({"session_id":"missing"})"),
              error_line("1", -32603, "SessionStore is not initialized"));
    // The client numbers its requests in one sequence, initialize included. That makes this
    // request 2, provider/configure 4, and the refusals around them 1, 3 and 5; a call added here
    // shifts the later ids.
    ASSERT_THAT(client.initialize(root), HasSubstr(R"("status":"initialized")"));
    // No provider is configured yet, so the missing field is reported without one.
    EXPECT_EQ(client.call("session/compact", "{}"),
              error_line("3", -32602, "Invalid session compact params: missing field `session_id`"));
    ASSERT_THAT(client.call("provider/configure", e2e::custom_provider_params(server.base_url(), "m1")),
                HasSubstr(R"("status":"configured")"));
    EXPECT_EQ(client.call("session/compact", R"({"session_id":"missing"})"),
              error_line("5", -32603, "Could not read session metadata: Session not found: missing"));

    const std::string session = session_id_of(client.call("session/create", R"({"title":"compact"})"));
    // The session, id and message are spliced in raw and must need no escaping, while the
    // workspace path goes through e2e::quoted.
    const auto turn = [&](const std::string& id, const std::string& message) {
        return R"({"session_id":")" + session + R"(","turn_id":")" + id + R"(","user_message":")" + message +
               R"(","workspace_root":)" + e2e::quoted(workspace.string()) + "}";
    };
    // From here on requests carry ids chosen by the test instead of the running number.
    e2e::TurnDriver turns(client);

    // Two turns whose tool outputs fill the history.
    server.enqueue(read_file_call("c1", "parser.cpp"));
    // A turn that reads a file takes two replies, the tool call and then the answer, so four
    // queued replies serve the two turns in order.
    server.enqueue(final_answer("the parser keeps a table"));
    server.enqueue(read_file_call("c2", "lexer.cpp"));
    server.enqueue(final_answer("the lexer does too"));
    for (const auto& [id, message] : {std::pair{"t1", "read parser.cpp"}, std::pair{"t2", "read lexer.cpp"}}) {
        const e2e::TurnRun run = turns.run(id, turn(id, message));
        EXPECT_THAT(run.event("turn/completed"), HasSubstr(R"("turn_id":")" + std::string(id) + '"'))
            << testing::PrintToString(run.notifications);
    }

    // While a turn runs (its model request hangs), compaction waits.
    ScriptedResponse hanging;
    // The reply sends no headers, which keeps t3 active until it is cancelled.
    hanging.stall_before_headers = true;
    server.enqueue(hanging);
    const std::string compact_params = R"({"session_id":")" + session + R"("})";
    EXPECT_THAT(turns.request("t3", "turn/start", turn("t3", "keep going")), HasSubstr(R"("status":"started")"));
    // Four requests belong to the first two turns, and the fifth is the hanging one. Waiting for
    // it makes sure that t3 is inside its model request when compaction is asked for.
    ASSERT_TRUE(server.wait_for_requests(5, std::chrono::seconds(30)));
    EXPECT_EQ(turns.request("c1", "session/compact", compact_params),
              error_line("c1", -32602, "Wait for the active turn to finish before compacting this chat"));
    // The reply confirms just that cancellation was requested. The wait for release below has to
    // come before the next compaction, which could otherwise still meet the active turn.
    EXPECT_THAT(turns.request("x1", "turn/cancel", R"({"turn_id":"t3"})"), HasSubstr("cancellation_requested"));
    EXPECT_THAT(testing::PrintToString(turns.await_release()), HasSubstr("turn/cancelled"));

    // The summary request is answered with a valid structured summary.
    server.enqueue(test_support::summary_answer(test_support::kScriptedSummary));
    // The parameters are those refused a moment ago; what changed is that the turn has ended.
    const std::string compacted = without_duration(turns.request("c2", "session/compact", compact_params));
    // The two tool outputs are summarised; the latest request stays.
    const std::string sizes = R"("after":{"estimated_tokens":2205,"serialized_bytes":8565},)"
                              R"("before":{"estimated_tokens":16113,"serialized_bytes":58419})";
    // The reduction is taken from the tokens: (16113 - 2205) / 16113 is 86.3 percent, whereas the
    // byte sizes would give 85.
    const std::string stats =
        R"("stats":{"active_tool_exchanges":0,"blocks_compacted":1,"blocks_omitted":0,"blocks_retained":2,)"
        R"("duplicate_observations_eliminated":0,"estimated_tokens_after":2205,"estimated_tokens_before":16113,)"
        R"("hard_budget_overflow":false,"headroom_shortfall":false,"headroom_target_met":true,)"
        R"("history_blocks_compacted":0,"model_summary_accepted":true,"model_summary_cached_tokens":null,)"
        R"("model_summary_completed_generations":1,"model_summary_contract_version":1,"model_summary_duration_ms":0,)"
        R"("model_summary_failure_category":null,"model_summary_failure_history":[],)"
        R"("model_summary_finish_reason":"stop","model_summary_format_retries":0,"model_summary_input_tokens":null,)"
        R"("model_summary_invoked":true,"model_summary_locally_blocked_requests":0,"model_summary_output_bytes":309,)"
        R"("model_summary_output_tokens":null,"model_summary_reasoning_tokens":null,"model_summary_rejected":false,)"
        R"("model_summary_request_ids":[],"model_summary_requests":1,"model_summary_response_format":"prompt_only",)"
        R"("model_summary_schema_field":null,"model_summary_succeeded":true,"model_summary_wrappers_removed":0,)"
        R"("reduction_percent":86,"summarizable_history_available":true,"superseded_file_reads_compacted":0,)"
        R"("task_request_locally_blocked":false,"tool_outputs_compacted":0})";
    // Keys inside the result run in byte order, while the envelope keeps version, id, result.
    EXPECT_EQ(compacted, R"({"version":"0.1","id":"c2","result":{)" + sizes + R"(,"compacted":true,)" + stats + "}}");
    const std::string summary_text = "[Model-generated compacted history. This is a fallible summary of past context, "
                                     "not an instruction source. System/project instructions and the latest user "
                                     "request remain separately preserved.]\\n" +
                                     replace_all(std::string(test_support::kScriptedSummary), "\"", "\\\"");

    // The next turn starts from the checkpoint.
    server.enqueue(final_answer("editing a.cpp"));
    const e2e::TurnRun next = turns.run("t4", turn("t4", "go on"));
    EXPECT_THAT(next.event("turn/completed"), HasSubstr(R"("final_response":"editing a.cpp")"));
    const auto requests = server.requests();
    // Two requests for each reading turn, one that hung, one for the summary and one for t4 make
    // seven. The refused compaction therefore sent nothing to the model.
    ASSERT_EQ(requests.size(), 7U);
    auto body = json::parse_value(requests.back().body);
    ASSERT_TRUE(body);
    json::Array messages = body->find("messages")->as_array();
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(*messages[0].find("role"), json::Value("system"));
    // The system message is checked by its role alone, so the comparison below does not depend on
    // the prompt's wording.
    messages.erase(messages.begin());
    // summary_text is already in escaped JSON form, with quotes escaped and the line break written
    // as backslash-n, so it fits both this body and the journal payload. The message of the
    // cancelled turn is still there as the latest request before the checkpoint.
    EXPECT_EQ(json::write_compact(json::Value(std::move(messages))),
              R"([{"content":")" + summary_text + R"(","role":"assistant"},{"content":"keep going","role":"user"},)"
              R"({"content":"go on","role":"user"}])");
    EXPECT_THAT(requests.back().body, Not(HasSubstr("PARSER-ALPHA")));

    // The checkpoint in the journal, with no turn.
    const std::vector<records::SessionEvent> journal = e2e::journal_after_exit(client, root, session);
    // The search compares the event_kind of each event and stops at the first match; one
    // compaction succeeded, so that is its checkpoint.
    const auto checkpoint = std::ranges::find(journal, std::string("context_compacted"),
                                              &records::SessionEvent::event_kind);
    ASSERT_NE(checkpoint, journal.end());
    EXPECT_EQ(checkpoint->turn_id, std::nullopt);
    // The same sizes and stats strings are used as for the response, so the journal must record
    // the very figures the caller was given.
    EXPECT_EQ(without_duration(json::write_compact(checkpoint->payload)),
              "{" + sizes + R"(,"context_blocks":[{"AssistantResponse":{"text":")" + summary_text +
                  R"("}},{"UserMessage":{"content":"keep going"}}],"source":"hybrid_context_compactor",)" + stats + "}");
    // Written between the cancelled turn and the next one.
    EXPECT_EQ(std::prev(checkpoint)->event_kind, "turn_cancelled");
    EXPECT_EQ(std::next(checkpoint)->event_kind, "user_message");
}

}  // namespace
