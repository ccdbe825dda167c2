// The main loop's side of background skill operations and the registers of
// the server state they use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
#include "server/skills/skill_operations.hpp"
#include "support/json_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace {

using protocol::ProtocolError;
using protocol::ProtocolRequest;
using protocol::SkillOperationCompletion;

using test_support::parse_json;

// Being an object with the key operation_id is what counts, along with the exact method name. The
// update and cancel rows carry a good id and still stay off the background road.
TEST(ServerSkillOperations, WhichRequestsRunInTheBackground) {
    struct Row {
        std::string method;
        std::string params;
        bool background;
    };
    // The id's type is not looked at here. A null is even useful later: spawn_skill_operation then
    // takes the request id as the operation id.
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
        // The streamed method and params identify the failing row, since EXPECT lets the loop run
        // on to the others.
        EXPECT_EQ(server::is_background_skill_request(ProtocolRequest{"1", row.method, parse_json(row.params)}), row.background)
            << row.method << " " << row.params;
    }
}

// A background road without a main loop: what spawn_skill_operation
// answers and registers, and the operation threads it starts.
class ServerSkillSpawn : public ::testing::Test {
protected:
    using Event = std::variant<protocol::SkillOperationMessage, server::SkillTaskEnded>;

    // The client factory has to be replaced before the first spawn, because the operation thread
    // makes its requests through it. The loopback address also keeps these tests off the real
    // service.
    void SetUp() override {
        // Nothing listens there: an accepted operation fails at its first request.
        state.github_client = [] { return skills::GitHubClient::for_endpoints("https://127.0.0.1:1", "https://127.0.0.1:1"); };
    }

    // An empty result means the operation was accepted: it is registered, its thread is started,
    // and the answer comes later through the channel. An engaged result is a refusal to be sent at
    // once.
    std::optional<protocol::ProtocolMessage> spawn(std::string id, std::string method, std::string_view params) {
        return server::spawn_skill_operation(state, ProtocolRequest{std::move(id), std::move(method), parse_json(params)},
                                             server::SkillOperationSender(events), tasks);
    }

    // Waits for the next completion and closes the operation as the main
    // loop does; progress lines are skipped.
    std::string close_next() {
        // Each pass waits up to 20 seconds for one event. Silence for that long returns "no
        // completion", so a lost completion fails a comparison instead of hanging the test.
        for (;;) {
            auto event = events->receive_for(std::chrono::seconds(20));
            if (!event) return "no completion";
            // A thread's end and its completion are separate events. An end met here, possibly
            // left over from an earlier operation, is reaped and the wait goes on, because only a
            // completion yields an answer.
            if (auto* ended = std::get_if<server::SkillTaskEnded>(&*event)) {
                tasks.reap(ended->task);
                continue;
            }
            auto& message = std::get<protocol::SkillOperationMessage>(*event);
            if (auto* done = std::get_if<SkillOperationCompletion>(&message)) {
                // finish_skill_operation takes the operation out of the active map and records it
                // as finished. The duplicate check in the tests below depends on that record.
                return server::finish_skill_operation(state, std::move(*done)).serialize();
            }
        }
    }

    // Declaration order matters for these three members. The task set is built from the channel,
    // so events must come first, and destruction in reverse order ends the tasks while the channel
    // and the state still exist.
    server::ServerState state;
    std::shared_ptr<platform::Channel<Event>> events = std::make_shared<platform::Channel<Event>>();
    server::SkillTaskSet tasks{platform::Sender<server::SkillTaskEnded>(events)};
};

// A source that passes validation, so a refusal in a row using it must come from something else.
constexpr std::string_view kSource = R"({"owner":"octo","repository":"skills","requested_ref":"main","path":""})";

// The operation id is inserted as raw JSON. A string id must bring its own quotes, as in
// R"("op")", while a bare null gives a JSON null.
std::string discover_params(std::string_view operation_id, bool user_initiated = true,
                            std::string_view source = kSource) {
    return R"({"source":)" + std::string(source) + R"(,"user_initiated":)" + (user_initiated ? "true" : "false") +
           R"(,"operation_id":)" + std::string(operation_id) + "}";
}

// Each refusal has to come back before anything is registered or started. The rows also show the
// order of the checks: the shape of the params, then the operation id, then the user's origin,
// then the method's own needs.
TEST_F(ServerSkillSpawn, RefusalsRegisterNothing) {
    struct Row {
        std::string method;
        std::string params;
        std::string answer;
    };
    // One character over the limit. The next test shows that an id of 128 is accepted.
    const std::string id129(129, 'a');
    // The data field tells how far a request got. Missing fields and bad ids are refused without
    // data, even when the id itself is a good one such as "x". Once params and id have passed,
    // refusals carry the operation id, as the rows with "op" show.
    const Row rows[] = {
        {"skills/discover", R"({"operation_id":"x"})",
         R"({"version":"0.1","id":"r","error":{"code":-32602,"message":"Invalid skill inspect params: missing field `source`"}})"},
        {"skills/install", R"({"operation_id":"x"})",
         R"({"version":"0.1","id":"r","error":{"code":-32602,"message":"Invalid skill install params: missing field `scope`"}})"},
        {"skills/inspect", discover_params("\"" + id129 + "\""),
         R"({"version":"0.1","id":"r","error":{"code":-32602,"message":"Invalid skills operation_id"}})"},
        {"skills/inspect", discover_params(R"("a/b")"),
         R"({"version":"0.1","id":"r","error":{"code":-32602,"message":"Invalid skills operation_id"}})"},
        {"skills/inspect", discover_params(R"("a b")"),
         R"({"version":"0.1","id":"r","error":{"code":-32602,"message":"Invalid skills operation_id"}})"},
        {"skills/inspect", discover_params(R"("")"),
         R"({"version":"0.1","id":"r","error":{"code":-32602,"message":"Invalid skills operation_id"}})"},
        {"skills/discover", discover_params(R"("op")", false),
         R"({"version":"0.1","id":"r","error":{"code":-32601,"message":"User-originated skill operation is required","data":{"operation_id":"op"}}})"},
        {"skills/install",
         R"({"scope":"global","source":{"owner":"octo","repository":"skills","requested_ref":"main","path":""},"user_initiated":true,"operation_id":"op"})",
         R"({"version":"0.1","id":"r","error":{"code":-32602,"message":"Could not resolve skill directories: skill I/O failed: home directory is unavailable","data":{"operation_id":"op"}}})"},
    };
    // Only the install row depends on this. Its params, id and origin are all good, so the
    // unresolvable home directory is the first thing left to fail.
    const test_support::ScopedEnv no_home("HOME", std::nullopt);
    for (const Row& row : rows) {
        auto answer = spawn("r", row.method, row.params);
        ASSERT_TRUE(answer) << row.params;
        EXPECT_EQ(answer->serialize(), row.answer) << row.params;
    }
    // The request id is no operation id either.
    auto answer = spawn("bad id", "skills/discover", discover_params("null"));
    // The null operation id makes the request id stand in for it. "bad id" contains a space and is
    // refused just as "a b" is above.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->serialize(),
              R"({"version":"0.1","id":"bad id","error":{"code":-32602,"message":"Invalid skills operation_id"}})");
    // The source is checked after the user's origin, with the id as data.
    answer = spawn("r", "skills/discover",
                   discover_params(R"("op")", true, R"({"owner":"bad/owner","repository":"skills","requested_ref":"main","path":""})"));
    ASSERT_TRUE(answer);
    // "bad/owner" fails validation. Only the code and the data are checked, so the wording of the
    // message can change without breaking this test.
    EXPECT_NE(answer->serialize().find(R"("code":-32602)"), std::string::npos) << answer->serialize();
    EXPECT_NE(answer->serialize().find(R"("data":{"operation_id":"op"})"), std::string::npos) << answer->serialize();

    // Checked once after all ten refusals: any one of them that left an operation, a finished
    // record or a thread behind would show here.
    EXPECT_TRUE(state.active_skill_operations.empty());
    EXPECT_TRUE(state.finished_skill_operations.empty());
    EXPECT_TRUE(tasks.empty());
}

// An id stays taken while it is among the last 128 finished operations.
TEST_F(ServerSkillSpawn, FinishedIdsAreReusableAfter128NewerOnes) {
    // 128 bytes of every character an id may hold.
    std::string id = "AZaz09-.:_";
    while (id.size() < 128) id += 'x';
    // The ten starting characters and 118 times x make 128, the longest id allowed.
    const std::string params = discover_params("\"" + id + "\"");

    // No immediate answer means the operation was accepted. It is in the active map as soon as
    // spawn returns, without waiting for its thread.
    EXPECT_FALSE(spawn("s1", "skills/discover", params));
    EXPECT_TRUE(state.active_skill_operations.contains(id));
    // The first request of the operation fails because nothing listens on the address set in
    // SetUp. Closing it moves the id from the active map to the finished history.
    const std::string answer = close_next();
    EXPECT_NE(answer.find(R"("id":"s1","error":{"code":-32603)"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("data":{"operation_id":")" + id + R"(","state":"failed"})"), std::string::npos) << answer;
    EXPECT_TRUE(state.active_skill_operations.empty());

    // The refusal names the operation id but adds no state, unlike the failure above. The request
    // id is "s2" and not "s1", so it is the operation id alone that counts as the duplicate.
    const std::string duplicate = R"({"version":"0.1","id":"s2","error":{"code":-32600,"message":"Duplicate skills operation_id","data":{"operation_id":")" + id + R"("}}})";
    auto refused = spawn("s2", "skills/discover", params);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->serialize(), duplicate);

    // With 127 newer entries the history holds exactly 128, and the id is the oldest of them, so
    // it is still refused. The refusals must not refresh its place, or the next entry would not
    // push it out.
    for (int i = 0; i < 127; ++i) server::remember_finished_skill_operation(state, "later-" + std::to_string(i), 2);
    refused = spawn("s2", "skills/discover", params);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->serialize(), duplicate);

    // The 128th newer entry pushes the id out, and the same params are accepted again.
    server::remember_finished_skill_operation(state, "later-127", 2);
    EXPECT_FALSE(spawn("s3", "skills/discover", params));
    (void)close_next();
}

// Install and update report unresolvable skill roots ahead of bad params.
TEST(ServerSkillInline, RootsAreResolvedBeforeParams) {
    // With HOME unset the skill directories cannot be resolved, which is the failure this test
    // wants to see first.
    const test_support::ScopedEnv no_home("HOME", std::nullopt);
    for (const std::string method : {"skills/install", "skills/update"}) {
        server::ServerState state;
        testing::internal::CaptureStderr();
        // The empty object lacks required fields and has no operation_id, so the request is
        // handled inline. The background road reverses the order: there an install with missing
        // fields is told about "scope" before any directory is looked up.
        const auto answer = server::handle_request(state, ProtocolRequest{"r", method, parse_json("{}")});
        (void)testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->serialize(),
                  R"({"version":"0.1","id":"r","error":{"code":-32602,"message":"Could not resolve skill directories: skill I/O failed: home directory is unavailable"}})");
    }
}

// The captured trace lines are dropped, so they do not clutter the test output. The id goes into
// the JSON text as it stands, and an absent answer becomes an empty string.
std::string cancel_answer(server::ServerState& state, std::string_view operation_id) {
    testing::internal::CaptureStderr();
    const auto answer = server::handle_request(
        state, ProtocolRequest{"c", "skills/cancel", parse_json(R"({"operation_id":")" + std::string(operation_id) + "\"}")});
    (void)testing::internal::GetCapturedStderr();
    return answer ? answer->serialize() : "";
}

// Compared with the whole serialized answer, so the version, the request id "c" and the key order
// must all agree with what the server writes.
std::string cancel_status(std::string_view operation_id, std::string_view status) {
    return R"({"version":"0.1","id":"c","result":{"operation_id":")" + std::string(operation_id) + R"(","status":")" +
           std::string(status) + R"("}})";
}

// Covers both places an answer can come from: operations still in the active map, whose own state
// decides, and finished ones, whose recorded end flag decides. An id in neither gives "not_found",
// which is a result and not an error.
TEST(ServerSkillCancel, AnswersFromTheOperationOrItsRecordedEnd) {
    server::ServerState state;
    auto running = std::make_shared<server::SkillOperation>();
    // The test keeps its own shared pointer so that it can look at the operation's state after the
    // cancels.
    state.active_skill_operations["op-run"] = running;
    auto ended = std::make_shared<server::SkillOperation>();
    skills::finish_operation(*ended->state, false);  // its completion not handled yet
    state.active_skill_operations["op-ended"] = ended;
    server::remember_finished_skill_operation(state, "op-cancelled", 1);
    server::remember_finished_skill_operation(state, "op-done", 2);
    server::remember_finished_skill_operation(state, "op-failed", 3);

    EXPECT_EQ(cancel_answer(state, "op-run"), cancel_status("op-run", "cancellation_requested"));
    EXPECT_EQ(cancel_answer(state, "op-run"), cancel_status("op-run", "cancellation_requested"));
    // The answer alone would not prove that anything was signalled, so the mark in the state is
    // checked too.
    EXPECT_TRUE(skills::is_cancel_requested(*running->state));
    EXPECT_EQ(cancel_answer(state, "op-ended"), cancel_status("op-ended", "failed"));
    EXPECT_EQ(cancel_answer(state, "op-cancelled"), cancel_status("op-cancelled", "cancelled"));
    EXPECT_EQ(cancel_answer(state, "op-done"), cancel_status("op-done", "completed"));
    EXPECT_EQ(cancel_answer(state, "op-failed"), cancel_status("op-failed", "failed"));
    EXPECT_EQ(cancel_answer(state, "nowhere"), cancel_status("nowhere", "not_found"));
    // The id is looked up as given, not trimmed.
    EXPECT_EQ(cancel_answer(state, " op-run"), cancel_status(" op-run", "not_found"));
    // JSON turns the backslash and t into a tab, so the id is blanks only. That is treated like a
    // missing id and refused with an error.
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
        // Puts the operation into the promoting state. From here until finish_promotion a cancel
        // can neither stop it nor know its end, so it has to wait.
        ASSERT_TRUE(skills::begin_promotion(*operation->state));
        testing::internal::CaptureStderr();
        auto answer = std::async(std::launch::async, [&] {
            return server::handle_request(state, ProtocolRequest{"c", "skills/cancel", parse_json(R"({"operation_id":"op"})")});
        });
        // Nothing has ended the promotion yet, so an answer within these 50 milliseconds would
        // mean the cancel did not wait.
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        skills::finish_promotion(*operation->state, renamed);
        // Joins the result before state goes out of scope. The lambda holds state by reference, so
        // the call must be over by then.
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
    // The thread's body takes no arguments. What it throws reaches the test as the text in
    // failure; a normal return, as in the next task, leaves failure empty.
    tasks.spawn(std::make_shared<server::SkillOperation>(), [] { throw std::runtime_error("boom"); });
    auto ended = events->receive_for(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->failure, "boom");
    tasks.reap(ended->task);
    EXPECT_TRUE(tasks.empty());

    tasks.spawn(std::make_shared<server::SkillOperation>(), [] {});
    ended = events->receive_for(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->failure);

    // Dropping the set cancels what still runs and joins it.
    auto operation = std::make_shared<server::SkillOperation>();
    // The wait gets an empty second argument, so the cancel request in the operation's state is
    // what ends it. If abort_all joined without cancelling first, it would block forever.
    tasks.spawn(operation, [operation] { skills::wait_for_cancellation_request(*operation->state, {}); });
    tasks.abort_all();
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(skills::is_cancel_requested(*operation->state));
}

// One way an operation can end, a result value or a protocol error, with the exact answer the
// starting request must receive.
struct FinishRow {
    std::string name;
    std::variant<json::Value, ProtocolError> outcome;
    std::string written;
};

// Names the row in test listings; the default would dump its bytes, which
// differ from run to run.
void PrintTo(const FinishRow& row, std::ostream* os) { *os << row.name; }


class ServerSkillFinish : public ::testing::TestWithParam<FinishRow> {};

// Finishing does three things at once: it builds the answer under the starting request's id,
// removes that one operation from the active map and appends its end to the history.
TEST_P(ServerSkillFinish, AnswersTheStartingRequestAndRecordsTheEnd) {
    server::ServerState state;
    state.active_skill_operations["op-1"] = std::make_shared<server::SkillOperation>();
    state.active_skill_operations["op-2"] = std::make_shared<server::SkillOperation>();

    auto answer = server::finish_skill_operation(state, SkillOperationCompletion{"req-1", "op-1", GetParam().outcome, 3});
    EXPECT_EQ(answer.serialize(), GetParam().written);
    EXPECT_FALSE(state.active_skill_operations.contains("op-1"));
    EXPECT_TRUE(state.active_skill_operations.contains("op-2"));
    // The size is asserted first because back() on an empty container is undefined.
    ASSERT_EQ(state.finished_skill_operations.size(), 1u);
    EXPECT_EQ(state.finished_skill_operations.back().operation_id, "op-1");
    EXPECT_EQ(state.finished_skill_operations.back().end_flag, 3);
}

// The filled-in data appears only where the error has none: nullopt becomes the operation id with
// the state "failed". The last argument names each test after its row.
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
    // The 129th call adds op-128 and drops op-0, so the history runs from op-1 to op-128.
    for (int i = 0; i < 129; ++i) server::remember_finished_skill_operation(state, "op-" + std::to_string(i), 0);
    ASSERT_EQ(state.finished_skill_operations.size(), 128u);
    EXPECT_EQ(state.finished_skill_operations.front().operation_id, "op-1");
    EXPECT_EQ(state.finished_skill_operations.back().operation_id, "op-128");

    // Finishing an id again moves it to the newest place, once.
    server::remember_finished_skill_operation(state, "op-5", 7);
    // The size stays at 128 because the older op-5 entry gives way to the new one, which also
    // brings the new flag 7. No other entry is lost, so op-1 is still the oldest.
    ASSERT_EQ(state.finished_skill_operations.size(), 128u);
    EXPECT_EQ(state.finished_skill_operations.back().operation_id, "op-5");
    EXPECT_EQ(state.finished_skill_operations.back().end_flag, 7);
    int fives = 0;
    for (const auto& f : state.finished_skill_operations) fives += f.operation_id == "op-5" ? 1 : 0;
    EXPECT_EQ(fives, 1);
    EXPECT_EQ(state.finished_skill_operations.front().operation_id, "op-1");
}

// A repeated cancel must be harmless: the request stays set after the second call.
TEST(ServerSkillOperations, CancellingTwiceSignalsOnce) {
    server::SkillOperation operation;
    server::cancel_skill_operation(operation);
    server::cancel_skill_operation(operation);
    EXPECT_TRUE(skills::is_cancel_requested(*operation.state));

    // An operation that has ended keeps its end.
    server::SkillOperation done;
    skills::finish_operation(*done.state, true);
    server::cancel_skill_operation(done);
    // The state was completed before the cancel came, and completed is what a later reader must
    // still find.
    EXPECT_EQ(done.state->value(), skills::SkillOperationState::kCompleted);
}

}  // namespace
