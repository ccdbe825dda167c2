// The version gate: byte-exact comparison, who gets answered, and what is
// dropped without a word.
#include <gtest/gtest.h>

#include <string>

#include "server/message_handler.hpp"
#include "server/server_state.hpp"

namespace {

using protocol::ProtocolMessage;

// Table rows drive one parameterized test: each row's message goes to the handler with a fresh
// server state, and the returned answer and the captured standard error are checked against the
// row. The builders further down vary only the version within each message kind, and refusal()
// spells out the error text a mismatch must produce.
struct GateRow {
    std::string name;
    ProtocolMessage message;
    std::optional<std::string> written;  // the answer's text, if any
    bool traced;                         // reached the dispatcher
};

// Names the row in test listings; the default would dump its bytes, which
// differ from run to run.
void PrintTo(const GateRow& row, std::ostream* os) { *os << row.name; }


class ServerVersionGate : public ::testing::TestWithParam<GateRow> {};

TEST_P(ServerVersionGate, Answers) {
    const auto& row = GetParam();
    server::ServerState state;
    testing::internal::CaptureStderr();
    auto answer = server::handle_protocol_message(state, row.message);
    // Taken before the first ASSERT, which returns early on failure and would leave the capture
    // running into the next row.
    const std::string err = testing::internal::GetCapturedStderr();

    // Must be fatal: the comparison below dereferences row.written, which holds a value only if
    // both sides agree.
    ASSERT_EQ(answer.has_value(), row.written.has_value());
    if (answer) {
        EXPECT_EQ(answer->serialize(), *row.written);
    }
    EXPECT_EQ(err.find("[IPC] request") != std::string::npos, row.traced) << err;
}

ProtocolMessage request(std::string version) {
    return ProtocolMessage{std::move(version), protocol::ProtocolRequest{"r1", "ping", json::Value()}};
}
// The id "x" differs from the "unknown" expected in a refusal, so echoing a response's own id
// would fail the row.
ProtocolMessage response(std::string version) {
    return ProtocolMessage{std::move(version), protocol::ProtocolResponse{"x", json::Value(1), std::nullopt}};
}
ProtocolMessage notification(std::string version) {
    return ProtocolMessage{std::move(version), protocol::ProtocolEvent{"e", json::Value()}};
}

// Both arguments are pasted in without JSON escaping, so they must not contain quotes, backslashes
// or control characters.
std::string refusal(std::string_view id, std::string_view version) {
    return R"({"version":"0.1","id":")" + std::string(id) +
           R"(","error":{"code":-32602,"message":"Unsupported protocol version: )" + std::string(version) +
           R"(. Expected: 0.1"}})";
}

// A mismatch is answered even for kinds that are otherwise dropped: a response with "0.1" gets
// nothing, one with "1" gets a refusal. "0.10" would equal 0.1 as a number, yet is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServerVersionGate,
    ::testing::Values(
        GateRow{"RequestDispatched", request("0.1"),
                R"({"version":"0.1","id":"r1","error":{"code":-32601,"message":"Method not found: ping"}})", true},
        GateRow{"ResponseDropped", response("0.1"), std::nullopt, false},
        GateRow{"NotificationDropped", notification("0.1"), std::nullopt, false},
        GateRow{"OtherVersion", request("0.2"), refusal("r1", "0.2"), false},
        GateRow{"NoNumericReading", request("0.10"), refusal("r1", "0.10"), false},
        GateRow{"NoTrimmingBefore", request(" 0.1"), refusal("r1", " 0.1"), false},
        GateRow{"NoTrimmingAfter", request("0.1 "), refusal("r1", "0.1 "), false},
        GateRow{"Empty", request(""), refusal("r1", ""), false},
        GateRow{"ResponseOtherVersion", response("1"), refusal("unknown", "1"), false},
        GateRow{"NotificationOtherVersion", notification("0.2"), refusal("unknown", "0.2"), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
