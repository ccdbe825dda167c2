// The main loop's side of background skill operations and the registers of
// the server state they use.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "platform/channel.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"
#include "server/skill_operations.hpp"
#include "support/json_fixtures.hpp"

namespace {

using protocol::ProtocolError;
using protocol::ProtocolRequest;
using protocol::SkillOperationCompletion;

using test_support::parse_json;

// Two things together select the background road: an exact, case-sensitive method name and params
// that are an object with the key operation_id. "Skills/install" fails on its capital letter, and
// an array or a string that merely contains the text operation_id does not count as having the
// key.
TEST(ServerSkillOperations, WhichRequestsRunInTheBackground) {
    struct Row {
        std::string method;
        std::string params;
        bool background;
    };
    // The value under the key plays no part here: null, 5 and {} all give true. Judging the id is
    // left to a later step, so a malformed one still takes the background road.
    const Row rows[] = {
        {"skills/install", R"({"operation_id":"op-1"})", true},
        {"skills/install", R"({"operation_id":null})", true},
        {"skills/discover", R"({"x":1,"operation_id":5})", true},
        {"skills/inspect", R"({"operation_id":{}})", true},
        {"skills/install", R"({})", false},
        {"skills/install", R"({"operation":"op-1"})", false},
        {"skills/install", R"(["operation_id"])", false},
        {"skills/install", R"(null)", false},
        {"skills/install", R"("operation_id")", false},
        {"skills/update", R"({"operation_id":"op-1"})", false},
        {"skills/cancel", R"({"operation_id":"op-1"})", false},
        {"Skills/install", R"({"operation_id":"op-1"})", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(server::is_background_skill_request(ProtocolRequest{"1", row.method, parse_json(row.params)}), row.background)
            << row.method << " " << row.params;
    }
}

// The operations are not built yet: the background road answers as an
// unknown method does, trace lines included, and starts nothing.
TEST(ServerSkillOperations, BackgroundRequestAnswersAsUnknownMethod) {
    server::ServerState state;
    // One channel carries both kinds of event, so the variant has to name both. The sender for
    // operation messages and the one for thread ends are built from this same channel.
    auto events = std::make_shared<platform::Channel<std::variant<protocol::SkillOperationMessage, server::SkillTaskEnded>>>();
    server::SkillTaskSet tasks{platform::Sender<server::SkillTaskEnded>(events)};
    // The capture opens right before the call and closes right after it, so err holds the trace
    // lines of this request and nothing else.
    testing::internal::CaptureStderr();
    auto answer = server::spawn_skill_operation(
        state, ProtocolRequest{"s1", "skills/install", parse_json(R"({"operation_id":"op"})")}, server::SkillOperationSender(events), tasks);
    const std::string err = testing::internal::GetCapturedStderr();
    // An engaged optional means the request is answered on the spot. The check must stop the test
    // on failure, because the next line dereferences the answer.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->serialize(),
              R"({"version":"0.1","id":"s1","error":{"code":-32601,"message":"Method not found: skills/install"}})");
    EXPECT_EQ(err,
              "[IPC] request s1 method=skills/install\n"
              "[IPC] response s1 method=skills/install status=error error=Method not found: skills/install\n");
    EXPECT_TRUE(state.active_skill_operations.empty());
    EXPECT_TRUE(tasks.empty());
}

// Sends a cancel through the ordinary dispatcher and returns the answer as text, or an empty
// string when there is none, so a missing answer shows up as a failed comparison. The id is pasted
// into JSON text unescaped: callers write JSON escapes themselves.
std::string cancel_answer(server::ServerState& state, std::string_view operation_id) {
    testing::internal::CaptureStderr();
    const auto answer = server::handle_request(
        state, ProtocolRequest{"c", "skills/cancel", parse_json(R"({"operation_id":")" + std::string(operation_id) + "\"}")});
    (void)testing::internal::GetCapturedStderr();
    return answer ? answer->serialize() : "";
}

// Builds the exact text of a successful cancel answer. The request id "c" must match the one
// cancel_answer sends, and the key order matters because whole strings are compared.
std::string cancel_status(std::string_view operation_id, std::string_view status) {
    return R"({"version":"0.1","id":"c","result":{"operation_id":")" + std::string(operation_id) + R"(","status":")" +
           std::string(status) + R"("}})";
}

TEST(ServerSkillCancel, AnswersFromTheOperationOrItsRecordedEnd) {
    server::ServerState state;
    auto running = std::make_shared<server::SkillOperation>();
    state.active_skill_operations["op-run"] = running;
    auto ended = std::make_shared<server::SkillOperation>();
    // The false marks the operation as failed. It stays in the active map, so the answer has to
    // come from the operation's own state and not from its mere presence there.
    skills::finish_operation(*ended->state, false);  // its completion not handled yet
    state.active_skill_operations["op-ended"] = ended;
    // The last argument is the end flag. The assertions below tie 1 to "cancelled", 2 to
    // "completed" and 3 to "failed".
    server::remember_finished_skill_operation(state, "op-cancelled", 1);
    server::remember_finished_skill_operation(state, "op-done", 2);
    server::remember_finished_skill_operation(state, "op-failed", 3);

    // Asking twice gives the same answer: a cancel only marks the running operation and leaves it
    // registered, so the second request still finds it.
    EXPECT_EQ(cancel_answer(state, "op-run"), cancel_status("op-run", "cancellation_requested"));
    EXPECT_EQ(cancel_answer(state, "op-run"), cancel_status("op-run", "cancellation_requested"));
    EXPECT_TRUE(skills::is_cancel_requested(*running->state));
    EXPECT_EQ(cancel_answer(state, "op-ended"), cancel_status("op-ended", "failed"));
    EXPECT_EQ(cancel_answer(state, "op-cancelled"), cancel_status("op-cancelled", "cancelled"));
    EXPECT_EQ(cancel_answer(state, "op-done"), cancel_status("op-done", "completed"));
    EXPECT_EQ(cancel_answer(state, "op-failed"), cancel_status("op-failed", "failed"));
    EXPECT_EQ(cancel_answer(state, "nowhere"), cancel_status("nowhere", "not_found"));
    // The id is looked up as given, not trimmed.
    EXPECT_EQ(cancel_answer(state, " op-run"), cancel_status(" op-run", "not_found"));
    // The C++ literal holds a space, a backslash and a t, which JSON decodes to a space and a tab.
    // An id of blanks alone is an error, while " op-run" above is merely not found.
    EXPECT_EQ(cancel_answer(state, " \\t"),
              R"({"version":"0.1","id":"c","error":{"code":-32602,"message":"A skills operation_id is required"}})");
}

// A cancel that finds the install promoting answers once the rename is
// done, with how it ended.
TEST(ServerSkillCancel, WaitsOutAPromotion) {
    for (const bool renamed : {true, false}) {
        server::ServerState state;
        auto operation = std::make_shared<server::SkillOperation>();
        state.active_skill_operations["op"] = operation;
        // The promotion has to begin before the cancel is sent. Otherwise the cancel would meet a
        // plain running operation and answer "cancellation_requested" at once.
        ASSERT_TRUE(skills::begin_promotion(*operation->state));
        testing::internal::CaptureStderr();
        // The cancel blocks, so it needs a thread of its own. std::launch::async forces that; a
        // deferred call would not start before get() and wait_for would report deferred instead of
        // timeout.
        auto answer = std::async(std::launch::async, [&] {
            return server::handle_request(state, ProtocolRequest{"c", "skills/cancel", parse_json(R"({"operation_id":"op"})")});
        });
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        // This releases the waiting cancel, so it must come before get(), which would otherwise
        // never return.
        skills::finish_promotion(*operation->state, renamed);
        const auto written = answer.get();
        (void)testing::internal::GetCapturedStderr();
        ASSERT_TRUE(written);
        EXPECT_EQ(written->serialize(), std::string(R"({"version":"0.1","id":"c","result":{"operation_id":"op","status":")") +
                                            (renamed ? "completed" : "failed") + R"("}})");
    }
}

TEST(ServerSkillTaskSet, ReportsHowEachThreadEnded) {
    using Event = server::SkillTaskEnded;
    auto events = std::make_shared<platform::Channel<Event>>();
    server::SkillTaskSet tasks{platform::Sender<Event>(events)};
    // An exception leaving a plain thread function would end the process. The set turns it into an
    // event whose failure holds the exception's text.
    tasks.spawn(std::make_shared<server::SkillOperation>(), [](std::stop_token) { throw std::runtime_error("boom"); });
    auto ended = events->receive_for(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->failure, "boom");
    // The ended event carries the task's handle, and passing it to reap is what takes the task out
    // of the set.
    tasks.reap(ended->task);
    EXPECT_TRUE(tasks.empty());

    // This task is not reaped after its event, so the set still holds it when abort_all runs below
    // and must clear it as well.
    tasks.spawn(std::make_shared<server::SkillOperation>(), [](std::stop_token) {});
    ended = events->receive_for(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->failure);

    // Dropping the set cancels what still runs and joins it.
    auto operation = std::make_shared<server::SkillOperation>();
    // The lambda captures the shared pointer by value, which keeps the operation alive for as long
    // as the thread uses its state.
    tasks.spawn(operation, [operation](std::stop_token stop) {
        skills::wait_for_cancellation_request(*operation->state, stop);
    });
    tasks.abort_all();
    EXPECT_TRUE(tasks.empty());
    // Cancelling leaves two marks, the request in the operation's state and the stop on its
    // cancellation source. Both are checked, since code may wait on either.
    EXPECT_TRUE(skills::is_cancel_requested(*operation->state));
    EXPECT_TRUE(operation->cancellation.stop_requested());
}

struct FinishRow {
    // Also used as the generated test's name suffix, so it must be unique among the rows and hold
    // only characters GoogleTest accepts there.
    std::string name;
    std::variant<json::Value, ProtocolError> outcome;
    std::string written;
};

// Names the row in test listings; the default would dump its bytes, which
// differ from run to run.
void PrintTo(const FinishRow& row, std::ostream* os) { *os << row.name; }


class ServerSkillFinish : public ::testing::TestWithParam<FinishRow> {};

TEST_P(ServerSkillFinish, AnswersTheStartingRequestAndRecordsTheEnd) {
    server::ServerState state;
    // Two operations are active so that the test can show that finishing "op-1" leaves "op-2"
    // alone.
    state.active_skill_operations["op-1"] = std::make_shared<server::SkillOperation>();
    state.active_skill_operations["op-2"] = std::make_shared<server::SkillOperation>();

    // The answer goes out under the request id "req-1", not the operation id. The end flag 3 is
    // recorded as given, even in the row whose outcome is a result.
    auto answer = server::finish_skill_operation(state, SkillOperationCompletion{"req-1", "op-1", GetParam().outcome, 3});
    EXPECT_EQ(answer.serialize(), GetParam().written);
    EXPECT_FALSE(state.active_skill_operations.contains("op-1"));
    EXPECT_TRUE(state.active_skill_operations.contains("op-2"));
    ASSERT_EQ(state.finished_skill_operations.size(), 1u);
    EXPECT_EQ(state.finished_skill_operations.back().operation_id, "op-1");
    EXPECT_EQ(state.finished_skill_operations.back().end_flag, 3);
}

// An error with no data gets the operation id and the state "failed" filled in. Data that is
// already there, such as {"why":"x"}, passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ServerSkillFinish,
    ::testing::Values(
        FinishRow{"Result", parse_json(R"({"status":"installed"})"),
                  R"({"version":"0.1","id":"req-1","result":{"status":"installed"}})"},
        FinishRow{"ErrorWithoutData", ProtocolError{-32603, "boom", std::nullopt},
                  R"({"version":"0.1","id":"req-1","error":{"code":-32603,"message":"boom","data":{"operation_id":"op-1","state":"failed"}}})"},
        FinishRow{"ErrorKeepsItsData", ProtocolError{-32603, "boom", parse_json(R"({"why":"x"})")},
                  R"({"version":"0.1","id":"req-1","error":{"code":-32603,"message":"boom","data":{"why":"x"}}})"},
        // explicit null data is data: only absent data is filled in
        FinishRow{"ErrorWithNullData", ProtocolError{-32603, "boom", json::Value()},
                  R"({"version":"0.1","id":"req-1","error":{"code":-32603,"message":"boom","data":null}})"}),
    [](const auto& info) { return info.param.name; });

TEST(ServerSkillOperations, FinishedHistoryKeepsTheLatest128) {
    server::ServerState state;
    // Ids run from op-0 to op-128, which is 129 entries. The last one pushes out op-0, leaving
    // op-1 at the front.
    for (int i = 0; i < 129; ++i) server::remember_finished_skill_operation(state, "op-" + std::to_string(i), 0);
    ASSERT_EQ(state.finished_skill_operations.size(), 128u);
    EXPECT_EQ(state.finished_skill_operations.front().operation_id, "op-1");
    EXPECT_EQ(state.finished_skill_operations.back().operation_id, "op-128");

    // Finishing an id again moves it to the newest place, once.
    server::remember_finished_skill_operation(state, "op-5", 7);
    ASSERT_EQ(state.finished_skill_operations.size(), 128u);
    EXPECT_EQ(state.finished_skill_operations.back().operation_id, "op-5");
    EXPECT_EQ(state.finished_skill_operations.back().end_flag, 7);
    int fives = 0;
    for (const auto& f : state.finished_skill_operations) fives += f.operation_id == "op-5" ? 1 : 0;
    EXPECT_EQ(fives, 1);
    // op-1 survives because the old op-5 entry is removed before anything is trimmed. Appending
    // first would make 129 entries and cost op-1 its place.
    EXPECT_EQ(state.finished_skill_operations.front().operation_id, "op-1");
}

TEST(ServerSkillOperations, CancellingTwiceSignalsOnce) {
    server::SkillOperation operation;
    int woken = 0;
    // Registered before the first cancel, so it counts the stop itself. The callback runs on the
    // thread that requests the stop, here the test's own, so a plain int is enough.
    std::stop_callback count(operation.cancellation.get_token(), [&] { ++woken; });
    server::cancel_skill_operation(operation);
    server::cancel_skill_operation(operation);
    EXPECT_TRUE(operation.cancellation.stop_requested());
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(skills::is_cancel_requested(*operation.state));

    // An operation that has ended keeps its end.
    server::SkillOperation done;
    // The true marks a completed end. A cancel arriving later must not overwrite it.
    skills::finish_operation(*done.state, true);
    server::cancel_skill_operation(done);
    EXPECT_EQ(done.state->value(), skills::SkillOperationState::kCompleted);
}

}  // namespace
