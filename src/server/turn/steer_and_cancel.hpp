#pragma once
// What the front end does to the running turn without starting another:
// cancel it, or steer it with an extra instruction. Both answer at once; the
// turn acts on them at its own cancellation and steering points.

#include <optional>
#include <string>

#include "protocol/session_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"
#include "session/store.hpp"

namespace server {

MethodOutcome handle_turn_cancel(ServerState& state, protocol::ProtocolRequest& request);
MethodOutcome handle_turn_steer(ServerState& state, protocol::ProtocolRequest& request,
                                const protocol::TurnSteerParams& params);

// The recorded state of a steer id, from the journal's steering events.
struct PriorSteeringState {
    std::string turn_id;
    std::string instruction;
    std::string state;  // "pending", "applied" or "delivery_failed"
    std::optional<std::string> queue_id;
    friend bool operator==(const PriorSteeringState&, const PriorSteeringState&) = default;
};

// Reads the session's journal (every session's, in list order, without a
// session id). None until a "steer_accepted" of the id was recorded.
std::expected<std::optional<PriorSteeringState>, session::SessionStoreError> find_prior_steering_state(
    const session::SessionStore& store, const std::optional<std::string>& session_id, std::string_view steer_id);

}  // namespace server
