#pragma once
// What the server keeps between requests. The main loop owns the one
// ServerState for the whole run and lends it to the request dispatcher; only
// that thread touches the plain fields. The parts a running turn also needs
// are shared handles to values behind their own mutex, so a turn thread can
// hold on to them while later requests are served.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "platform/channel.hpp"
#include "platform/guarded.hpp"
#include "session/store.hpp"

namespace server {

template <class T>
using Shared = std::shared_ptr<platform::Guarded<T>>;

struct Lifecycle {
    bool shutting_down = false;
};

struct ExecutionState {
    // The turn whose execution is in flight; shutdown waits for this to
    // empty before the process ends.
    std::optional<std::string> in_flight;
};

// A background skill operation in progress.
struct SkillOperation {
    // Requested once by cancel_skill_operation; the operation's waits observe it.
    std::stop_source cancellation;
};

struct FinishedSkillOperation {
    std::string operation_id;
    std::uint8_t end_flag = 0;
};

// An empty message asking the main loop to start the next queued prompt.
struct QueueWakeup {};

struct ServerState {
    ServerState() = default;
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;
    ServerState(ServerState&&) = default;
    ServerState& operator=(ServerState&&) = default;

    // Registers of the running turn.
    Shared<std::optional<std::string>> active_turn_id = std::make_shared<platform::Guarded<std::optional<std::string>>>();
    Shared<std::optional<std::stop_source>> turn_cancellation =
        std::make_shared<platform::Guarded<std::optional<std::stop_source>>>();

    Shared<Lifecycle> lifecycle = std::make_shared<platform::Guarded<Lifecycle>>();
    Shared<ExecutionState> execution_state = std::make_shared<platform::Guarded<ExecutionState>>();

    // Installed by the main loop when it starts, replacing any earlier one.
    std::optional<platform::Sender<QueueWakeup>> queue_wakeup;

    std::map<std::string, std::shared_ptr<SkillOperation>> active_skill_operations;
    std::deque<FinishedSkillOperation> finished_skill_operations;  // oldest first

    // The storage root's session store: opened by `initialize`, or at
    // start-up (durable) in benchmark mode. Shared with running turns.
    std::shared_ptr<session::SessionStore> session_store;

    // Set by the entry code from the command line before the loop starts.
    bool benchmark_mode = false;
    std::optional<std::set<std::string>> benchmark_allowlist;
};

// At most this many finished operations are remembered.
inline constexpr std::size_t kFinishedSkillOperationLimit = 128;

// Records an operation as the most recent finished one: an earlier entry of
// the same id is dropped, and the oldest entries beyond the limit too.
void remember_finished_skill_operation(ServerState& state, std::string operation_id, std::uint8_t end_flag);

// Signals the operation to stop; a second call does nothing.
void cancel_skill_operation(SkillOperation& operation);

}  // namespace server
