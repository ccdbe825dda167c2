#pragma once
// "skills/cancel", which reaches the background operations.

#include "server/dispatcher.hpp"

namespace server {

MethodOutcome handle_skills_cancel(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);

}  // namespace server
