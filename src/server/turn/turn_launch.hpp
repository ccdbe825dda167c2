#pragma once
// The hand-over from turn admission to the start of a turn: everything
// admission settled about the turn, and the one function that prepares and
// launches it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "protocol/message.hpp"
#include "protocol/turn_params.hpp"
#include "server/method_outcome.hpp"
#include "server/queue/prompt_queue.hpp"
#include "server/server_state_fwd.hpp"
#include "server/turn/turn_settings.hpp"
#include "session/recovery.hpp"

namespace server {

// Who asked for the turn. The queue dispatcher's internal start is told
// apart only by this value, never by anything in the request's JSON, so no
// line read from standard input can skip the identity checks, the recovery
// gate or the queue.
enum class TurnStartOrigin : std::uint8_t { Client, QueueDispatch };

struct AdmittedTurn {
    TurnStartOrigin origin = TurnStartOrigin::Client;
    // The request as rewritten by admission: resolved settings, the access
    // and plan modes they imply, and a continuation's objective.
    protocol::TurnStartParams request;
    std::string turn_id;
    std::string session_id;
    std::optional<json::Value> continuation;  // the continuation record, when the turn continues one
    ResolvedTurnSettings settings;
    std::string workspace_root;  // empty when the turn has no workspace
    std::uint64_t max_context_tokens = 0;
    std::optional<std::string> submission_digest;  // none for a dispatched queue entry
    // The recovery's reading ahead, when the submission check made it in
    // the same pass; otherwise the start reads ahead itself.
    std::shared_ptr<session::RecoveryReading> recovery_reading;
};

// {"tool_execution_tracking_version": 1, "turn_settings": settings} and the
// continuation record when there is one: the part of "turn_started" that
// every start records.
json::Object build_turn_started_payload(const json::Value& settings, const std::optional<json::Value>& continuation);

// Prepares and launches an admitted turn and answers "started", or refuses.
// Called within the admission's queue transition, and only while no other
// turn is registered.
MethodOutcome launch_admitted_turn(ServerState& state, PromptQueue::Transition& queue,
                                   const protocol::ProtocolRequest& request, AdmittedTurn turn);

}  // namespace server
