// The main loop's side of background skill operations and the registers of
// the server state they use.
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "server/server_state.hpp"
#include "server/skill_operations.hpp"
#include "support/json_fixtures.hpp"

namespace {

using protocol::ProtocolError;
using protocol::ProtocolRequest;
using protocol::SkillOperationCompletion;

using test_support::parse_json;

TEST(ServerSkillOperations, WhichRequestsRunInTheBackground) {
    struct Row {
        std::string method;
        std::string params;
        bool background;
    };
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
// unknown method does, trace lines included.
TEST(ServerSkillOperations, BackgroundRequestAnswersAsUnknownMethod) {
    server::ServerState state;
    auto events = std::make_shared<platform::Channel<protocol::SkillOperationMessage>>();
    testing::internal::CaptureStderr();
    auto answer = server::spawn_skill_operation(
        state, ProtocolRequest{"s1", "skills/install", parse_json(R"({"operation_id":"op"})")}, server::SkillOperationSender(events));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.serialize(),
              R"({"version":"0.1","id":"s1","error":{"code":-32601,"message":"Method not found: skills/install"}})");
    EXPECT_EQ(err,
              "[IPC] request s1 method=skills/install\n"
              "[IPC] response s1 method=skills/install status=error error=Method not found: skills/install\n");
    EXPECT_TRUE(state.active_skill_operations.empty());
}

struct FinishRow {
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
    state.active_skill_operations["op-1"] = std::make_shared<server::SkillOperation>();
    state.active_skill_operations["op-2"] = std::make_shared<server::SkillOperation>();

    auto answer = server::finish_skill_operation(state, SkillOperationCompletion{"req-1", "op-1", GetParam().outcome, 3});
    EXPECT_EQ(answer.serialize(), GetParam().written);
    EXPECT_FALSE(state.active_skill_operations.contains("op-1"));
    EXPECT_TRUE(state.active_skill_operations.contains("op-2"));
    ASSERT_EQ(state.finished_skill_operations.size(), 1u);
    EXPECT_EQ(state.finished_skill_operations.back().operation_id, "op-1");
    EXPECT_EQ(state.finished_skill_operations.back().end_flag, 3);
}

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
    EXPECT_EQ(state.finished_skill_operations.front().operation_id, "op-1");
}

TEST(ServerSkillOperations, CancellingTwiceSignalsOnce) {
    server::SkillOperation operation;
    int woken = 0;
    std::stop_callback count(operation.cancellation.get_token(), [&] { ++woken; });
    server::cancel_skill_operation(operation);
    server::cancel_skill_operation(operation);
    EXPECT_TRUE(operation.cancellation.stop_requested());
    EXPECT_EQ(woken, 1);
}

}  // namespace
