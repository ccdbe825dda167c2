#pragma once
// The `initialize` method: the front end names itself, may give a default
// workspace root, a storage root and a folder for the QA ledger; the agent
// takes exclusive ownership of the storage root, recovers what the previous
// process left behind, opens the QA budget and answers with its identity.

#include <string_view>

#include "protocol/initialize_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

inline constexpr std::string_view kAgentName = "vedidur-eriza-vadir";

MethodOutcome handle_initialize(ServerState& state, protocol::ProtocolRequest& request,
                                protocol::InitializeParams params);

}  // namespace server
