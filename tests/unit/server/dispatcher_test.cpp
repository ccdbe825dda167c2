// The request dispatcher's frame: exact method names, the unknown-method
// answer and the trace lines around it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error_codes.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"

namespace {

using protocol::ProtocolRequest;

// The protocol's methods, in the order the protocol lists them.
const std::vector<std::string_view> kProtocolMethods = {
    "initialize",         "session/list",          "session/open",         "session/create",
    "session/rename",     "session/delete",        "session/context_budget", "session/compact",
    "provider/models",    "provider/configure",    "turn/start",           "turn/steer",
    "turn/cancel",        "approval/respond",      "user/input/respond",   "queue/list",
    "queue/edit",         "queue/remove",          "queue/reorder",        "queue/retry",
    "queue/steer",        "skills/list",           "skills/refresh",       "skills/discover",
    "skills/inspect",     "skills/install",        "skills/update",        "skills/cancel",
    "skills/details",     "skills/enable",         "skills/disable",       "skills/review",
    "skills/uninstall",   "skills/integrity/check", "skills/trust/approve", "skills/trust/revoke",
    "qa_budget/enable",   "qa_budget/status",      "qa_budget/disable",    "qa_budget/reset_unused",
};

// Returns an empty string when there is no error, so a caller's comparison fails with a readable
// difference instead of reading an absent value.
std::string error_message(const protocol::ProtocolMessage& message) {
    const auto& response = std::get<protocol::ProtocolResponse>(message.payload);
    EXPECT_FALSE(response.result);
    EXPECT_TRUE(response.error);
    return response.error ? response.error->message : "";
}

TEST(ServerDispatcher, TableHoldsEveryProtocolMethodOnce) {
    std::vector<std::string_view> names;
    for (const auto& entry : server::method_table()) names.push_back(entry.name);
    // Compares the order as well as the contents, so a method that is missing, added or moved in
    // the table fails here. The set below drops repeats, and its size would fall short if a name
    // stood twice.
    EXPECT_EQ(names, kProtocolMethods);
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
    for (const auto name : kProtocolMethods) {
        const auto* entry = server::find_method(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->name, name);
    }
}

TEST(ServerDispatcher, NamesMatchByteForByte) {
    using namespace std::string_view_literals;
    // The last entry needs its sv suffix: made from a plain literal, the view would end at the
    // zero byte and be "turn/start", which is a real method. With the suffix the zero byte is part
    // of the name.
    const std::string_view near_misses[] = {
        "Initialize", "initialize ", " initialize", "INITIALIZE", "session/List", "session/list/", "skills/trust",
        "qa_budget/reset_unused_", "", "turn/start\n", "turn/start\0"sv};
    for (const std::string_view name : near_misses) {
        EXPECT_EQ(server::find_method(name), nullptr) << '"' << name << '"';
    }
}

// A method without a body, and a name that is no method, get the unknown
// answer, and both trace lines are written whole.
TEST(ServerDispatcher, UnbuiltMethodsAnswerAsUnknown) {
    std::vector<std::string_view> names;
    // The methods without a handler are read from the table at run time, so giving one a body
    // needs no change here. The two names added after the loop keep the test from running over an
    // empty list.
    for (const auto name : kProtocolMethods) {
        if (server::find_method(name)->handler == nullptr) names.push_back(name);
    }
    names.push_back("no/such/method");
    names.push_back("Initialize");
    for (const auto name : names) {
        server::ServerState state;
        testing::internal::CaptureStderr();
        auto answer = server::handle_request(state, ProtocolRequest{"req-9", std::string(name), json::Value()});
        const std::string err = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(answer) << name;
        // The names are pasted in unescaped, which works because none of them holds a character
        // that JSON must escape.
        EXPECT_EQ(answer->serialize(), R"({"version":"0.1","id":"req-9","error":{"code":-32601,"message":"Method not found: )" +
                                           std::string(name) + R"("}})");
        // The whole of standard error is compared, so anything written besides the request line
        // and the response line fails the test.
        EXPECT_EQ(err, "[IPC] request req-9 method=" + std::string(name) + "\n" +
                           "[IPC] response req-9 method=" + std::string(name) +
                           " status=error error=Method not found: " + std::string(name) + "\n");
    }
}

// The id and the method name come from the front end: a line feed in
// either must not let the request write trace lines of its own.
TEST(ServerDispatcher, TraceLinesShowTheFrontEndsValuesEscaped) {
    server::ServerState state;
    testing::internal::CaptureStderr();
    // The id would forge a successful response line if its line feed were written raw. The method
    // adds a carriage return, the escape byte that starts a terminal sequence, and 0xff, which
    // cannot occur in valid UTF-8.
    auto answer = server::handle_request(
        state, ProtocolRequest{"1\n[IPC] response 1 method=initialize status=ok",
                               "x\r\n[IPC] request 2 method=\x1b[8mhidden\xff", json::Value()});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    const std::string id = "1\\n[IPC] response 1 method=initialize status=ok";
    const std::string method = "x\\r\\n[IPC] request 2 method=\\x1b[8mhidden\\xff";
    EXPECT_EQ(err, "[IPC] request " + id + " method=" + method + "\n" +  //
                       "[IPC] response " + id + " method=" + method + " status=error error=Method not found: " + method +
                       "\n");
    // The answer itself carries the values unchanged: JSON escapes them.
    EXPECT_EQ(error_message(*answer), "Method not found: x\r\n[IPC] request 2 method=\x1b[8mhidden\xff");
}

TEST(ServerDispatcher, AnswerKeepsTheIdAsSent) {
    server::ServerState state;
    testing::internal::CaptureStderr();
    // The params are an array here and null in the tests above. The unknown name gets the same
    // answer either way, so the shape of the params plays no part in it.
    auto answer = server::handle_request(state, ProtocolRequest{"7", "x", json::Value(json::Array{})});
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<protocol::ProtocolResponse>(answer->payload).id, "7");
    EXPECT_EQ(error_message(*answer), "Method not found: x");
    EXPECT_EQ(std::get<protocol::ProtocolResponse>(answer->payload).error->code, protocol::error_code::kMethodNotFound);
}

}  // namespace
