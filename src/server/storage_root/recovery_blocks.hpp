#pragma once
// What `initialize` tells the user when the queue stays blocked after a
// stop, and what will clear it. Two causes remain after a restart:
//
//   interrupted_execution  a command started by an earlier run may still be
//                          running; the message names the processes that
//                          keep it from being over (its group's, or for a
//                          command whose process was never identified the
//                          processes that work where it ran). Stopping them
//                          and restarting the agent clears it.
//   recovery_required      a queued prompt needs the user: a steering that
//                          was never applied, a start that may or may not
//                          have happened, or a turn interrupted after its
//                          tools began work. Removing that prompt
//                          (queue/remove) and restarting clears it. For
//                          an interrupted turn the message says what
//                          comes after: a continuation of that turn, or,
//                          when a call of it has an outcome nobody knows
//                          (the scan a continuation is refused by), a
//                          new turn once the user has looked at what that
//                          call may have done.

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "server/queue/prompt_queue.hpp"
#include "session/launch_audit.hpp"
#include "session/queue_rebuild.hpp"
#include "session/store.hpp"

namespace server {

// The reason for launches that may still run; `running` is not empty.
QueueBlockReason interrupted_execution_reason(std::span<const session::LaunchCheck> running);

// The events of one turn of a session, in journal order: at least those
// of the kinds the unknown-outcome scan reads.
using TurnEventsReader = std::function<session::StoreResult<std::vector<records::SessionEvent>>(
    std::string_view session_id, std::string_view turn_id)>;

// The reason for the first prompt, in queue order, that is blocked for
// recovery; nothing when none is. `turn_events` is asked only about the
// turn of that prompt, when it was interrupted.
std::optional<QueueBlockReason> recovery_required_reason(std::span<const session::RebuiltPrompt> queue,
                                                         const TurnEventsReader& turn_events);

}  // namespace server
