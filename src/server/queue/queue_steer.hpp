#pragma once
// "queue/steer": a prompt waiting in the durable queue goes into the running
// turn as a steering instruction instead of running later as a turn of its
// own. Each step is journaled in the prompt's session before the next one
// runs. When a later step fails, the prompt goes back to the position it was
// taken from and its restoration is journaled too; when even that cannot be
// saved, the queue is blocked.

#include "protocol/session_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

MethodOutcome handle_queue_steer(ServerState& state, protocol::ProtocolRequest& request,
                                 const protocol::QueueSteerParams& params);

}  // namespace server
