#pragma once
// The per-turn relay: the only place where a running turn meets the outside
// world. It reads the turn's events in order until their stream ends; for
// each it keeps a few facts about the turn, writes the event's notification
// line and its journal records and telemetry; at the end of the turn it
// records the turn's boundary and its queue outcome, releases the active
// turn and, in the same queue transition, puts steering the turn never
// applied back into the prompt queue, then wakes the queue.
//
//   TurnRelayInputs inputs{...};  // ids, start details, cancellation, state handles
//   relay_turn_events(std::move(inputs), [&] { return spawn_turn(...); });
//
// Journal and notification failures never stop the relay: a notification
// that cannot be written is dropped, a failed append is reported and, where
// the turn's work can no longer be proven settled, blocks the prompt queue.
// Appends are blocking calls on the relay's thread, so slow storage holds
// the turn back through its bounded event channel.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/events.hpp"
#include "agent/steering.hpp"
#include "json/value.hpp"
#include "server/output.hpp"
#include "server/frontend/reply_slots.hpp"
#include "server/queue/prompt_queue.hpp"
#include "server/turn/relay_journal_helpers.hpp"
#include "server/server_state_fwd.hpp"
#include "server/turn/active_turn.hpp"
#include "server/turn/turn_notifications.hpp"
#include "session/store.hpp"

namespace server {

// The parts of the server state a relay works on; the relay holds them
// while later requests are served.
struct TurnRelayState {
    std::shared_ptr<session::SessionStore> session_store;  // null: no storage root open
    std::shared_ptr<ActiveTurn> active_turn;
    std::shared_ptr<PromptQueue> queue;
    std::shared_ptr<ReplySlots<std::string>> pending_user_inputs;

    [[nodiscard]] static TurnRelayState of(const ServerState& state);
};

struct TurnRelayInputs {
    std::string session_id;
    std::string turn_id;
    TurnStartDetails start;
    // The relay's own copy of the turn's cancellation; the turn acts on it,
    // the relay only notes when it fired.
    std::stop_token cancellation;
    TurnRelayState state;
    // Where notifications go; null means standard output.
    ProtocolOutput* output = nullptr;
    // The turn's inbox. An instruction still in it once the turn has ended
    // never reached the turn's conversation. Null: nothing to look at.
    std::shared_ptr<agent::SteeringChannel> steering = nullptr;
};

// What a relay wait yields: the turn's cancellation fired, or the next
// event, or nothing once the stream has ended.
struct CancellationObserved {};
using RelayWaitOutcome = std::variant<CancellationObserved, std::optional<agent::AgentEvent>>;

// The relay's cancellable wait. While `cancellation_seen` is false a fired
// cancellation wins over the stream and is reported once (setting the
// flag); from then on the wait is for the stream alone.
[[nodiscard]] RelayWaitOutcome poll_until_cancelled(agent::AgentEventStream& stream, const std::stop_token& cancellation,
                                                    bool& cancellation_seen);

// The relay's state for one turn, driven one event at a time.
class TurnRelay {
public:
    explicit TurnRelay(TurnRelayInputs inputs);
    // Appends the records still waiting, before the journal's hold ends.
    ~TurnRelay();
    TurnRelay(const TurnRelay&) = delete;
    TurnRelay& operator=(const TurnRelay&) = delete;

    // The instant the relay saw the turn's cancellation fire.
    void observe_cancellation(std::chrono::steady_clock::time_point at);

    // Everything for one event, in order: pending reasoning text, steering
    // bookkeeping, the event's facts, its notification, then its journal
    // records or, for a terminal event, the turn's queue outcome and
    // boundary records. While notifications are batched, its routine
    // records wait with the batch (batch_notifications).
    void handle(agent::AgentEvent event);

    // While `more_waiting`, notifications and routine journal records wait
    // in memory; once it is false the records are appended as one, then the
    // notifications still waiting go out in one write (call it so before
    // every wait for the next event, and before end_of_stream()). Some may
    // have left before (StagedRecords).
    void batch_notifications(bool more_waiting);

    // The stream has ended: records an interruption when no terminal event
    // came, then ends the turn. Call once, last.
    void end_of_stream();

    // For tests: runs on the relay's thread at its end, once the active turn
    // is released and the steering it never applied is back in the queue,
    // so a test can make a request land at exactly that moment.
    void set_after_steering_restore_hook(std::function<void()> hook) { after_steering_restore_ = std::move(hook); }

    // A process started by a tool call may still be running.
    [[nodiscard]] bool cleanup_unresolved() const { return cleanup_unverified_ || !process_call_ids_.empty(); }

private:
    session::SessionStore* store() const { return in_.state.session_store.get(); }
    void notify(std::string method, json::Value data) const;
    void report_failure(std::string_view what, const session::SessionStoreError& error) const;
    // A reason naming this turn.
    QueueBlockReason block_reason(std::string kind, std::string state, std::string message,
                                  std::optional<std::string> steer_id = std::nullopt) const;
    // Blocks the queue with that reason.
    void block(std::string kind, std::string state, std::string message,
               std::optional<std::string> steer_id = std::nullopt) const;

    void note_event_facts(const agent::AgentEvent& event);
    void apply_steering(const agent::event::SteerApplied& applied);

    // The journal records of an event, as its declaration says
    // (event_journaling.hpp): staged, appended (for a terminal event, the
    // turn's boundary) or none. What a record takes from the event may be
    // moved out of it. A telemetry record is journaled as `written_record`
    // when that is not empty: the record as its notification already wrote
    // it.
    void journal_agent_event(agent::AgentEvent& event, std::string_view written_record = {});
    // Whether the records that wait may go on waiting past the event: its
    // declaration says it leaves only staged records or none, so nothing
    // the relay appends for it must come after them.
    [[nodiscard]] static bool leaves_only_staged_records(const agent::AgentEvent& event);
    // Appends the routine records that wait (StagedRecords), reporting any
    // that are lost, and the gap marker owed once telemetry is appended
    // again. Called before any other append of the relay's, before a batch
    // of notifications ends and when the relay ends. Records are staged
    // only with a store.
    void journal_staged();

    // The records of the events declared as appending records of their
    // own, one overload for each; run once the records that wait are in
    // the journal.
    void append_records(const agent::event::SkillSelected& e);
    void append_records(const agent::event::SkillActivated& e);
    void append_records(const agent::event::SkillActivationFailed& e);
    void append_records(const agent::event::SkillUsed& e);
    void append_records(agent::event::ContextCompactionSucceeded& e);
    void append_records(const agent::event::ContextCompactionRejected& e);
    void append_records(const agent::event::ContextCompactionHeadroomShortfall& e);
    void append_records(const agent::event::ContextHardBudgetOverflow& e);
    void append_records(const agent::event::ProcessCleanup& e);
    void append_records(const agent::event::SteerApplied& applied);
    void append_records(const agent::event::TurnCompleted& completed);
    void append_records(const agent::event::TurnFailed& failed);
    void append_records(const agent::event::TurnCancelled& cancelled);
    // A durable record; a failure is reported (false) and the turn goes on.
    bool append_durable(std::string_view kind, json::Value payload, std::string_view what);
    void journal_checkpoint(agent::event::ContextCompactionSucceeded& compacted);
    void journal_skill_event(std::string_view kind, const session::SkillEventRecord& skill, std::string_view what);
    void journal_process_cleanup(const agent::ToolCallStatePayload& report);
    // The turn's terminal record; a failure blocks the queue with `message`.
    void append_boundary(std::string_view kind, json::Value payload, std::string_view what, std::string message);
    [[nodiscard]] json::Value boundary_cleanup_state() const;

    // The end of the turn.
    void record_queue_terminal(std::string_view status);
    // Under the transition that releases the active turn.
    // Returns the steer ids of the queued prompts it looked at.
    std::set<std::string, std::less<>> restore_unapplied_steering(PromptQueue::Transition& queue);
    void give_up_unapplied_steering(const std::set<std::string, std::less<>>& queued_steer_ids);
    void release_active_turn();
    void wake_queue();

    TurnRelayInputs in_;
    // The turn's journal stays locked between its records until the relay
    // ends.
    session::SessionStore::JournalHold journal_hold_;
    StagedRecords staged_;
    ProtocolOutput* out_;
    std::optional<std::chrono::steady_clock::time_point> cancel_observed_at_;
    std::set<std::string, std::less<>> process_call_ids_;
    std::string reasoning_buffer_;
    bool cleanup_unverified_ = false;
    bool terminal_seen_ = false;
    bool telemetry_gap_ = false;
    bool batching_ = false;
    std::optional<std::string> steer_failure_;
    std::function<void()> after_steering_restore_;
};

// Starts the turn with `launch` (which spawns the turn's task and hands
// back its event stream) and relays it to its end. Returns once the turn
// has ended and the queue has been woken.
using TurnLauncher = std::move_only_function<agent::AgentEventStream()>;
void relay_turn_events(TurnRelayInputs inputs, TurnLauncher launch);

}  // namespace server
