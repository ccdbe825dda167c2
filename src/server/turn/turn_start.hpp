#pragma once
// "turn/start" before any model work: read and check the request, fix the
// turn's identity (turn id, session) and settings, recognise a repeated
// submission, and end in exactly one of four ways: a refusal, the answer of
// the earlier submission, a durable entry of the prompt queue, or the start
// of the turn (turn_launch.hpp).
//
// The order of the steps is fixed: each relies on what the earlier ones
// settled, and what a refusal leaves behind follows from the order in which
// things are recorded. Apart from the shown refusals, nothing changes before
// the decision, except that a request naming no session may have created
// one and made it current.

#include "protocol/message.hpp"
#include "server/method_outcome.hpp"
#include "server/turn/turn_launch.hpp"

namespace server {

// The method table's handler: a request from the front end.
MethodOutcome handle_turn_start(ServerState& state, protocol::ProtocolRequest& request,
                                protocol::TurnStartParams params);

// The queue dispatcher's admission, within its own queue transition: a
// queued prompt goes straight from the identity checks to the start (it was
// checked when it was queued).
MethodOutcome admit_queued_turn(ServerState& state, const protocol::ProtocolRequest& request,
                                protocol::TurnStartParams params, PromptQueue::Transition& queue);

}  // namespace server
