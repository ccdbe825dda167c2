#pragma once
// The main loop's side of background skill operations: which requests run
// in the background, and the response that ends an operation.

#include "platform/channel.hpp"
#include "protocol/message.hpp"
#include "protocol/skill_operation.hpp"
#include "server/server_state.hpp"

namespace server {

using SkillOperationSender = platform::Sender<protocol::SkillOperationMessage>;

// "skills/discover", "skills/inspect" or "skills/install" whose params are an
// object holding the key "operation_id" (whatever its value, null included).
bool is_background_skill_request(const protocol::ProtocolRequest& request);

// Starts a background operation and returns the line to write at once. The
// operations themselves are not built yet, so every such request is
// answered as an unknown method is.
protocol::ProtocolMessage spawn_skill_operation(ServerState& state, protocol::ProtocolRequest request,
                                                const SkillOperationSender& sender);

// Closes the books on a finished operation (out of the active map, into the
// finished history) and builds its response. An error without data gets
// {"operation_id": …, "state": "failed"} as its data.
protocol::ProtocolMessage finish_skill_operation(ServerState& state, protocol::SkillOperationCompletion completion);

}  // namespace server
