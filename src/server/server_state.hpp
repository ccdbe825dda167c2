#pragma once
// What the server keeps between requests. The main loop owns the one
// ServerState for the whole run and lends it to the request dispatcher and
// the queue dispatcher, one at a time; only that thread touches the plain
// fields. The parts a running turn also needs are shared handles to values
// behind their own mutex, so a turn thread can hold on to them while later
// requests are served. There is no lock over the whole state.
//
// Lock order wherever several are held: queue_transition_lock, then
// steering_channel, then one at a time prompt_queue, pending_queue_steers or
// queue_blocked; active_turn_id and active_session_id are taken alone.
//
// Members are declared in the order they are released at the end.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/steering.hpp"
#include "json/value.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/oneshot.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/other_params.hpp"
#include "providers/capabilities.hpp"
#include "qa_budget/qa_budget.hpp"
#include "records/provider_config.hpp"
#include "session/launch_audit.hpp"
#include "session/queue_records.hpp"
#include "session/store.hpp"
#include "skills/github.hpp"
#include "skills/operation_state.hpp"

namespace server {

template <class T>
using Shared = std::shared_ptr<platform::Guarded<T>>;

template <class T>
Shared<T> make_shared_guarded() {
    return std::make_shared<platform::Guarded<T>>();
}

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
    // What "skills/cancel" and shutdown move and the operation itself reads:
    // its waits and races end when a cancellation is requested here.
    skills::SkillOperationHandle state = skills::new_skill_operation_state();
};

struct FinishedSkillOperation {
    std::string operation_id;
    std::uint8_t end_flag = 0;
};

// Makes the GitHub client of each skill request.
using GitHubClientFactory = std::function<std::expected<skills::GitHubClient, skills::GitHubInstallError>()>;

// An empty message asking the main loop to start the next queued prompt.
struct QueueWakeup {};

// The API keys, kept apart from the provider configuration: they never
// reach storage, a queue record or a notification.
struct ApiKeys {
    std::optional<protocol::ApiKey> moradel;  // the gateway's key
    std::optional<protocol::ApiKey> custom;   // the custom endpoint's key
};

// One prompt of the in-memory queue: its durable record and the two keys it
// captured when it was queued (never persisted; absent after a restart).
struct QueueEntry {
    session::QueuedPromptRecord record;
    std::optional<protocol::ApiKey> moradel_key;
    std::optional<protocol::ApiKey> custom_key;
};

// An instruction for the running turn, delivered exactly as received.
using SteeringMessage = agent::SteeringMessage;

struct SteeringChannel {
    std::string turn_id;
    platform::Sender<SteeringMessage> sender;
};

// A queued prompt steered into the running turn; whoever puts it back into
// the queue puts back this entry, keys included.
struct PendingQueueSteer {
    QueueEntry entry;
    std::string steer_id;
    std::string target_turn_id;
    bool applied = false;
};

// How far `initialize` got with the recovery of the current storage root.
// No turn is admitted before a recovery completed: work admitted over a
// journal nobody replayed could run a prompt twice or miss a clean-up.
enum class RecoveryStatus : std::uint8_t {
    NotRecovered,        // no recovery has completed for the current store
    JournalsUnverified,  // the last recovery could not read every journal strictly
    Recovered,
};

// (turn id, call id): the key of a waiting approval or question.
using CallKey = std::pair<std::string, std::string>;

// (provider kind name, model id) → what discovery learned about the model.
using ModelCatalog = std::map<std::pair<std::string, std::string>, records::ModelCapabilityMetadata, std::less<>>;

struct ServerState {
    ServerState() = default;
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;
    ServerState(ServerState&&) = default;
    ServerState& operator=(ServerState&&) = default;

    records::NonSecretConfig provider_config = providers::default_non_secret_config();
    ApiKeys api_keys;
    // The default workspace root given by `initialize`.
    std::optional<std::string> workspace_root;

    // Registers of the running turn.
    Shared<std::optional<std::string>> active_turn_id = make_shared_guarded<std::optional<std::string>>();
    // The reply is true when the user rejected the call. Dropping a sender
    // ends its wait as rejected.
    Shared<std::map<CallKey, platform::OneShotSender<bool>>> pending_approvals =
        make_shared_guarded<std::map<CallKey, platform::OneShotSender<bool>>>();
    Shared<std::optional<std::stop_source>> turn_cancellation = make_shared_guarded<std::optional<std::stop_source>>();

    // The storage root's session store: opened by `initialize`, or at
    // start-up (durable) in benchmark mode. Shared with running turns.
    std::shared_ptr<session::SessionStore> session_store;
    std::shared_ptr<qa_budget::QaBudget> qa_budget;
    // Holds the exclusive lock on the storage root's ".runtime-owner.lock".
    platform::UniqueFd runtime_owner_lock;
    // Set by the entry code from the command line before the loop starts.
    std::optional<std::set<std::string>> benchmark_allowlist;

    Shared<std::optional<std::string>> current_session_id = make_shared_guarded<std::optional<std::string>>();
    Shared<std::optional<std::string>> active_session_id = make_shared_guarded<std::optional<std::string>>();

    Shared<std::vector<QueueEntry>> prompt_queue = make_shared_guarded<std::vector<QueueEntry>>();
    // Held across a whole queue transition, from its first check to its last write.
    std::shared_ptr<std::mutex> queue_transition_lock = std::make_shared<std::mutex>();
    // Installed by the main loop when it starts, replacing any earlier one.
    std::optional<platform::Sender<QueueWakeup>> queue_wakeup;
    Shared<std::optional<std::string>> claimed_queue_id = make_shared_guarded<std::optional<std::string>>();
    Shared<bool> queue_blocked = make_shared_guarded<bool>();
    Shared<std::optional<json::Value>> queue_blocked_reason = make_shared_guarded<std::optional<json::Value>>();
    Shared<std::map<std::string, PendingQueueSteer>> pending_queue_steers =
        make_shared_guarded<std::map<std::string, PendingQueueSteer>>();

    // The public GitHub endpoints. Only tests point it elsewhere: neither the
    // command line nor the protocol reaches it.
    GitHubClientFactory github_client = [] { return skills::GitHubClient::create(); };
    std::map<std::string, std::shared_ptr<SkillOperation>> active_skill_operations;
    std::deque<FinishedSkillOperation> finished_skill_operations;  // oldest first

    // Dropping a sender (the turn ended) ends its question unanswered.
    Shared<std::map<CallKey, platform::OneShotSender<std::string>>> pending_user_inputs =
        make_shared_guarded<std::map<CallKey, platform::OneShotSender<std::string>>>();
    Shared<std::optional<SteeringChannel>> steering_channel = make_shared_guarded<std::optional<SteeringChannel>>();

    ModelCatalog model_catalog;
    // The wall clock that generated ids read; tests stop it.
    std::uint64_t (*wall_clock_ms)() = &platform::unix_millis_now;
    // What `initialize` checks interrupted commands against; absent: the
    // running system. Tests give a made-up boot and process table.
    std::function<session::SystemView()> system_view;
    // When the main loop read the line of the request it is handling, if
    // it came that way: an answer reflects what changed before then.
    std::optional<std::chrono::steady_clock::time_point> request_read_at;
    RecoveryStatus recovery_status = RecoveryStatus::NotRecovered;
    std::string recovery_failure;  // the store's text when the journals could not be verified
    bool initialized = false;
    bool benchmark_mode = false;

    Shared<Lifecycle> lifecycle = make_shared_guarded<Lifecycle>();
    Shared<ExecutionState> execution_state = make_shared_guarded<ExecutionState>();
};

// At most this many finished operations are remembered.
inline constexpr std::size_t kFinishedSkillOperationLimit = 128;
// At most this many background operations run at once.
inline constexpr std::size_t kMaxActiveSkillOperations = 8;

// Records an operation as the most recent finished one: an earlier entry of
// the same id is dropped, and the oldest entries beyond the limit too.
void remember_finished_skill_operation(ServerState& state, std::string operation_id, std::uint8_t end_flag);

// The finished operation with this id, if it is still remembered.
const FinishedSkillOperation* find_finished_skill_operation(const ServerState& state, std::string_view operation_id);

// A copy of a shared optional text, taken under its lock.
std::optional<std::string> copy_of(const Shared<std::optional<std::string>>& value);

// Whether a turn is registered as running.
bool turn_running(const ServerState& state);

// Stops the queue dispatcher until the next `initialize`, with the reason
// the queue views show.
void block_queue(ServerState& state, json::Value reason);

// Signals the operation to stop: a running operation is asked to cancel
// and its network work is abandoned at once. A second call does nothing.
void cancel_skill_operation(SkillOperation& operation);

// The workspace root a request works in. A root the request gives is used
// as sent when it has a non-blank character and means "none" when blank
// (the server default is then not used); without one, the server default
// when it is present and non-empty.
std::optional<std::string> effective_workspace_root(const std::optional<std::string>& requested,
                                                    const std::optional<std::string>& server_default);

// Lookups in the prompt queue, each scanning it in order. Call with the
// queue's lock held.
bool queue_has_session(const std::vector<QueueEntry>& queue, std::string_view session_id);
std::optional<std::size_t> queue_position(const std::vector<QueueEntry>& queue, std::string_view queue_id);
QueueEntry* find_queue_entry(std::vector<QueueEntry>& queue, std::string_view queue_id);
QueueEntry* find_queue_entry(std::vector<QueueEntry>& queue, std::string_view queue_id, std::string_view session_id);
QueueEntry* find_queue_entry_by_turn(std::vector<QueueEntry>& queue, std::string_view turn_id,
                                     std::string_view session_id);

}  // namespace server
