#pragma once
// The version gate in front of the dispatcher.

#include <optional>

#include "protocol/message.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

// A message whose version is not exactly "0.1" is answered with -32602 (the
// request's own id, or "unknown" for a response or notification) and goes
// no further. Of the rest, requests go to the dispatcher; responses and
// notifications from the front end are dropped without a word. Returns the
// line to write, if any.
std::optional<protocol::ProtocolMessage> handle_protocol_message(ServerState& state, protocol::ProtocolMessage message);

// The gate's refusal of a message whose version is not exactly "0.1";
// nothing when the version is right.
std::optional<protocol::ProtocolMessage> refuse_unsupported_version(const protocol::ProtocolMessage& message);

}  // namespace server
