#pragma once

#include <expected>
#include <string>

#include "server/server_state.hpp"

namespace server {

// Starts the prompt at the front of the durable prompt queue, if one may
// start. An error ends the main loop.
std::expected<void, std::string> dispatch_persistent_queue(ServerState& state);

}  // namespace server
