#pragma once
// What the server keeps between requests. The main loop owns the one
// ServerState for the whole run and lends it to the request dispatcher and
// the queue dispatcher, one at a time; only that thread touches the plain
// fields. The parts a running turn also needs are shared owned types, each
// with one lock and the verbs that keep it whole (the prompt queue, the
// active turn, the reply slots), so a turn thread can hold on to them while
// later requests are served. There is no lock over the whole state.
//
// Members are declared in the order they are released at the end.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/provider_params.hpp"
#include "providers/capabilities.hpp"
#include "qa_budget/qa_budget.hpp"
#include "records/provider_config.hpp"
#include "session/event_list.hpp"
#include "session/launch_audit.hpp"
#include "session/queue_records.hpp"
#include "server/configuration/provider_state.hpp"
#include "server/turn/active_turn.hpp"
#include "server/turn/submission_state.hpp"
#include "server/queue/prompt_queue.hpp"
#include "server/frontend/reply_slots.hpp"
#include "session/store.hpp"
#include "skills/github.hpp"
#include "skills/operation_state.hpp"

namespace server {

class ProtocolOutput;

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

// How far `initialize` got with the recovery of the current storage root.
// No turn is admitted before a recovery completed: work admitted over a
// journal nobody replayed could run a prompt twice or miss a clean-up.
enum class RecoveryStatus : std::uint8_t {
    NotRecovered,        // no recovery has completed for the current store
    JournalsUnverified,  // the last recovery could not read every journal strictly
    Recovered,
};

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

    // The running turn, shared with its relay.
    std::shared_ptr<ActiveTurn> active_turn = std::make_shared<ActiveTurn>();
    // The reply is true when the user rejected the call. Dropping a sender
    // ends its wait as rejected.
    std::shared_ptr<ReplySlots<bool>> pending_approvals = std::make_shared<ReplySlots<bool>>();

    // The storage root's session store: opened by `initialize`, or at
    // start-up (durable) in benchmark mode. Shared with running turns.
    std::shared_ptr<session::SessionStore> session_store;
    std::shared_ptr<qa_budget::QaBudget> qa_budget;
    // Holds the exclusive lock on the storage root's ".runtime-owner.lock".
    platform::UniqueFd runtime_owner_lock;
    // Set by the entry code from the command line before the loop starts.
    std::optional<std::set<std::string>> benchmark_allowlist;

    // The session a turn uses when its request names none.
    std::optional<std::string> current_session_id;

    // Shared with running turns; its wake-up is installed by the main loop.
    std::shared_ptr<PromptQueue> queue = std::make_shared<PromptQueue>();
    // What the submission checks read of each session's journal.
    SubmissionIndexes submission_indexes;
    // What the context restores of turn starts read of each session's
    // journal; used under the queue's transition, as the restores are.
    session::RecoveryCache context_restores;
    // Where each journal was last read whole and found sound (start-up's
    // strict reading, an open's check), so that opening a session checks
    // only what was appended since.
    session::SoundJournals sound_journals;

    // The public GitHub endpoints. Only tests point it elsewhere: neither the
    // command line nor the protocol reaches it.
    GitHubClientFactory github_client = [] { return skills::GitHubClient::create(); };
    std::map<std::string, std::shared_ptr<SkillOperation>> active_skill_operations;
    std::deque<FinishedSkillOperation> finished_skill_operations;  // oldest first

    // Dropping a sender (the turn ended) ends its question unanswered.
    std::shared_ptr<ReplySlots<std::string>> pending_user_inputs = std::make_shared<ReplySlots<std::string>>();

    ModelCatalog model_catalog;
    // The wall clock that generated ids read; tests stop it.
    std::uint64_t (*wall_clock_ms)() = &platform::unix_millis_now;
    // What `initialize` checks interrupted commands against; absent: the
    // running system. Tests give a made-up boot and process table.
    std::function<session::SystemView()> system_view;
    // Where the main loop writes its answers (standard output when null),
    // for a method that writes its answer itself (StreamedOutcome).
    ProtocolOutput* output = nullptr;
    // When the main loop read the line of the request it is handling, if
    // it came that way: an answer reflects what changed before then.
    std::optional<std::chrono::steady_clock::time_point> request_read_at;
    RecoveryStatus recovery_status = RecoveryStatus::NotRecovered;
    std::string recovery_failure;  // the store's text when the journals could not be verified
    bool initialized = false;
    bool benchmark_mode = false;
    // Set when the main loop begins to shut down.
    bool shutting_down = false;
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

// Whether a turn is registered as running.
bool turn_running(const ServerState& state);

// Signals the operation to stop: a running operation is asked to cancel
// and its network work is abandoned at once. A second call does nothing.
void cancel_skill_operation(SkillOperation& operation);

// The workspace root a request works in. A root the request gives is used
// as sent when it has a non-blank character and means "none" when blank
// (the server default is then not used); without one, the server default
// when it is present and non-empty.
std::optional<std::string> effective_workspace_root(const std::optional<std::string>& requested,
                                                    const std::optional<std::string>& server_default);

}  // namespace server
