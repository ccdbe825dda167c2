#include "server/turn_launch.hpp"

#include "protocol/error_codes.hpp"

namespace server {

MethodOutcome launch_admitted_turn(ServerState& /*state*/, const protocol::ProtocolRequest& request,
                                   AdmittedTurn /*turn*/) {
    // The agent runtime that runs a turn is not part of the server yet, so an
    // admitted turn cannot start: it is answered as the method was before it
    // had a body, and nothing is recorded.
    return method_error(protocol::error_code::kMethodNotFound, "Method not found: " + request.method);
}

}  // namespace server
