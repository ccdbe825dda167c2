#pragma once
// The front end's hold on the durable prompt queue: list it, and edit,
// remove, reorder or retry its prompts. Each change is one queue transition
// (server/queue/prompt_queue.hpp): check, journal durably, and only then change
// the in-memory queue, so a change the journal did not take never shows.
// A successful change is announced with "queue/updated" and, while no turn
// runs, wakes the queue dispatcher.

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "protocol/session_params.hpp"
#include "server/method_outcome.hpp"
#include "server/queue/prompt_queue.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

// The view's compact JSON text as a text value, which the method table
// answers as the result itself.
MethodOutcome handle_queue_list(ServerState& state, protocol::ProtocolRequest& request,
                                const protocol::QueueListParams& params);
MethodOutcome handle_queue_edit(ServerState& state, protocol::ProtocolRequest& request,
                                const protocol::QueueEditParams& params);
MethodOutcome handle_queue_remove(ServerState& state, protocol::ProtocolRequest& request,
                                  const protocol::QueueRemoveParams& params);
MethodOutcome handle_queue_reorder(ServerState& state, protocol::ProtocolRequest& request,
                                   const protocol::QueueReorderParams& params);
MethodOutcome handle_queue_retry(ServerState& state, protocol::ProtocolRequest& request,
                                 const protocol::QueueRetryParams& params);

// The part of a queued prompt's message that an edit keeps: what follows
// the recorded editable prefix, which must still begin the message; with no
// recorded prefix, the attached-context block, if any. Nothing when the
// message no longer begins with its prefix.
std::optional<std::string_view> queued_message_suffix(std::string_view message, std::string_view editable_prefix);

// A transition's last steps: "queue/updated" with the whole queue view (a
// failed write is ignored), and a wake-up of the dispatcher while no turn
// runs.
enum class WakeOrder : std::uint8_t { NotifyThenWake, WakeThenNotify };
void announce_and_wake(ServerState& state, const PromptQueue::Transition& queue,
                       WakeOrder order = WakeOrder::NotifyThenWake);

}  // namespace server
