#pragma once
// "session/compact": compacts the stored conversation of one session on the
// user's request, outside any turn, and records the result as a durable
// checkpoint that later restorations of the session start from.

#include "protocol/session_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

MethodOutcome handle_session_compact(ServerState& state, protocol::ProtocolRequest& request,
                                     const protocol::SessionCompactParams& params);

}  // namespace server
