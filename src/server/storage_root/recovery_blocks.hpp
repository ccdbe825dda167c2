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
//                          (queue/remove) and restarting clears it.

#include <optional>
#include <span>

#include "server/queue/prompt_queue.hpp"
#include "session/launch_audit.hpp"
#include "session/queue_rebuild.hpp"

namespace server {

// The reason for launches that may still run; `running` is not empty.
QueueBlockReason interrupted_execution_reason(std::span<const session::LaunchCheck> running);

// The reason for the first prompt, in queue order, that is blocked for
// recovery; nothing when none is.
std::optional<QueueBlockReason> recovery_required_reason(std::span<const session::RebuiltPrompt> queue);

}  // namespace server
