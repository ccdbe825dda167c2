#pragma once
// The request dispatcher: traces each request on standard error, selects the
// method by its exact name and turns the method's outcome into the one
// response. Methods plug into the method table (dispatcher.cpp); until a
// method's body exists it answers exactly as an unknown method does.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "json/value.hpp"
#include "protocol/message.hpp"
#include "server/server_state.hpp"

namespace server {

// What a method produces: a result, or an error.
using MethodOutcome = std::expected<json::Value, protocol::ProtocolError>;
using MethodHandler = MethodOutcome (*)(ServerState& state, protocol::ProtocolRequest& request);

struct MethodEntry {
    std::string_view name;
    MethodHandler handler = nullptr;  // none yet: answered as an unknown method
};

// Every method name of the protocol, each once.
std::span<const MethodEntry> method_table();

// The entry whose name equals `method` byte for byte, if any.
const MethodEntry* find_method(std::string_view method);

// Answers one request. Every failure becomes an error response; no line to
// write is reported as std::nullopt.
std::optional<protocol::ProtocolMessage> handle_request(ServerState& state, protocol::ProtocolRequest request);

// The answer to a method nobody serves: the request trace, then -32601
// "Method not found: {}" with its response trace.
protocol::ProtocolMessage answer_unknown_method(const protocol::ProtocolRequest& request);

}  // namespace server
