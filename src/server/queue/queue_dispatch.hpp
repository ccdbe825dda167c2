#pragma once
// The queue dispatcher: starts the prompt at the front of the durable prompt
// queue as a turn of its own, when nothing stands in the way, and records
// durably what became of the attempt. The main loop runs it once per
// wake-up, never alongside a request.
//
// The start goes through turn admission like a front end's "turn/start",
// marked as the dispatcher's own only out of band, so no request line can
// pass itself off as one. The answer is classified as started, rejected or
// unknown; a prompt that did not start goes back to the front, and an
// outcome that cannot be trusted (or saved) blocks the queue until the next
// `initialize`. A storage failure never ends the server: only a failed
// write to the front end does.

#include <expected>
#include <functional>

#include "platform/io_error.hpp"
#include "protocol/message.hpp"
#include "protocol/turn_params.hpp"
#include "server/method_outcome.hpp"
#include "server/output.hpp"
#include "server/queue/prompt_queue.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

// How the dispatcher starts a claimed prompt: the internal request and its
// parameters in, within the dispatcher's queue transition; the admission's
// answer out.
using QueuedTurnStarter =
    std::function<MethodOutcome(ServerState& state, const protocol::ProtocolRequest& request,
                                 protocol::TurnStartParams params, PromptQueue::Transition& queue)>;

// Turn admission with the dispatcher's origin.
MethodOutcome start_queued_turn(ServerState& state, const protocol::ProtocolRequest& request,
                                protocol::TurnStartParams params, PromptQueue::Transition& queue);

// Dispatches at most one prompt, writing "queue/updated" to `out` when the
// queue changed. The error is the failed write of that notification.
std::expected<void, platform::IoError> dispatch_persistent_queue(ServerState& state, ProtocolOutput& out,
                                                                 const QueuedTurnStarter& start = start_queued_turn);

}  // namespace server
