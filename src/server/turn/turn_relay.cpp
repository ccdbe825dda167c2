#include "server/turn/turn_relay.hpp"

#include <type_traits>
#include <utility>

#include "platform/free_memory.hpp"
#include "platform/log.hpp"
#include "server/server_state.hpp"
#include "server/turn/event_journaling.hpp"
#include "server/turn/relay_journal_helpers.hpp"
#include "session/event_kinds.hpp"
#include "session/queue_records.hpp"

namespace server {

namespace ev = agent::event;

namespace {

constexpr std::string_view kSteerNotRecorded = "Applied steering could not be durably recorded: ";
constexpr std::string_view kInterruptedMessage =
    "The active turn ended without a terminal execution event. Pending prompts remain blocked until process "
    "cleanup is reviewed.";

// The calls whose processes the turn end must see settled.
bool runs_processes(std::string_view tool_name) { return tool_name == "git_diff" || tool_name == "run_command"; }

// The queue outcome a terminal event gives its prompt.
std::string_view terminal_status(const agent::AgentEvent& event) {
    if (std::holds_alternative<ev::TurnCompleted>(event)) return "completed";
    if (std::holds_alternative<ev::TurnFailed>(event)) return "failed";
    return "cancelled";
}

}  // namespace

TurnRelayState TurnRelayState::of(const ServerState& state) {
    return TurnRelayState{
        .session_store = state.session_store,
        .active_turn = state.active_turn,
        .queue = state.queue,
        .pending_user_inputs = state.pending_user_inputs,
    };
}

RelayWaitOutcome poll_until_cancelled(agent::AgentEventStream& stream, const std::stop_token& cancellation,
                                      bool& cancellation_seen) {
    if (cancellation_seen) return stream.next();
    if (cancellation.stop_requested()) {
        cancellation_seen = true;
        return CancellationObserved{};
    }
    auto next = stream.next(cancellation);
    if (!next) {
        cancellation_seen = true;
        return CancellationObserved{};
    }
    return std::move(*next);
}

TurnRelay::TurnRelay(TurnRelayInputs inputs)
    : in_(std::move(inputs)),
      journal_hold_(session::SessionStore::hold_journal(in_.state.session_store, in_.session_id)),
      out_(in_.output != nullptr ? in_.output : &ProtocolOutput::standard()) {}

TurnRelay::~TurnRelay() { journal_staged(); }

void TurnRelay::observe_cancellation(std::chrono::steady_clock::time_point at) {
    if (!cancel_observed_at_) cancel_observed_at_ = at;
}

void TurnRelay::notify(std::string method, json::Value data) const {
    // A front end that cannot be written to must not stop the turn.
    (void)emit_notification(*out_, std::move(method), std::move(data));
}

void TurnRelay::batch_notifications(bool more_waiting) {
    // The records first: the notifications still in the batch leave once
    // their events' records are in the journal.
    if (!more_waiting) journal_staged();
    if (more_waiting == batching_) return;
    batching_ = more_waiting;
    if (more_waiting) {
        out_->begin_batch();
    } else {
        // A front end that cannot be written to must not stop the turn.
        (void)out_->end_batch();
    }
}

void TurnRelay::report_failure(std::string_view what, const session::SessionStoreError& error) const {
    write_diagnostic_line("[vedidur-eriza-vadir] Failed to persist " + std::string(what) + ": " + error.to_string());
}

QueueBlockReason TurnRelay::block_reason(std::string kind, std::string state, std::string message,
                                        std::optional<std::string> steer_id) const {
    QueueBlockReason reason(std::move(kind), std::move(state), std::move(message));
    reason.steer_id = std::move(steer_id);
    reason.turn_id = std::optional<std::string>(in_.turn_id);
    return reason;
}

void TurnRelay::block(std::string kind, std::string state, std::string message,
                      std::optional<std::string> steer_id) const {
    in_.state.queue->block(block_reason(std::move(kind), std::move(state), std::move(message), std::move(steer_id)));
}

void TurnRelay::handle(agent::AgentEvent event) {
    // Whatever else this event appends goes after the records that wait.
    if (!reasoning_buffer_.empty() || !leaves_only_staged_records(event)) journal_staged();
    if (const auto* reasoning = std::get_if<ev::AssistantReasoningDelta>(&event)) {
        reasoning_buffer_ += reasoning->text;
    } else {
        persist_assistant_reasoning(store(), in_.session_id, in_.turn_id, reasoning_buffer_);
    }
    steer_failure_.reset();
    if (const auto* applied = std::get_if<ev::SteerApplied>(&event)) apply_steering(*applied);
    note_event_facts(event);

    TurnNotification notification = turn_notification(event, in_.turn_id, in_.start);
    if (!notification.written.empty()) {
        // A front end that cannot be written to must not stop the turn.
        (void)emit_written_notification(*out_, notification.method, notification.written);
    } else {
        notify(std::move(notification.method), std::move(notification.data));
    }
    if (steer_failure_) {
        notify("turn/steer_failed", json::Object{{"applied", json::Value(true)},
                                                 {"message", json::Value(*steer_failure_)},
                                                 {"turn_id", json::Value(in_.turn_id)}});
        notify("queue/updated", json::Object{});
    }

    if (agent::is_terminal(event)) {
        terminal_seen_ = true;
        record_queue_terminal(terminal_status(event));
        if (store() != nullptr) journal_agent_event(event);
    } else if (store() != nullptr) {
        journal_agent_event(event, notification.record_text());
        // Alone, the event's records go out at once, after its notification.
        if (!batching_) journal_staged();
    }
}

void TurnRelay::note_event_facts(const agent::AgentEvent& event) {
    if (const auto* started = std::get_if<ev::ToolStarted>(&event)) {
        if (runs_processes(started->tool_name)) process_call_ids_.insert(started->call_id);
    } else if (const auto* completed = std::get_if<ev::ToolCompleted>(&event)) {
        if (auto found = process_call_ids_.find(completed->call_id); found != process_call_ids_.end()) {
            process_call_ids_.erase(found);
        }
    } else if (const auto* cleanup = std::get_if<ev::ProcessCleanup>(&event)) {
        if (cleanup->report.state != records::ProcessCleanupState::Verified) cleanup_unverified_ = true;
    } else if (std::holds_alternative<ev::TurnCancelled>(event)) {
        if (cancel_observed_at_) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - *cancel_observed_at_);
            platform::log::info(
                "turn reached cancellation boundary diagnostic=turn_cancellation_completed turn_id={} "
                "cancellation_wait_ms={}",
                in_.turn_id, waited.count());
        } else {
            platform::log::info("turn reached cancellation boundary diagnostic=turn_cancellation_completed turn_id={}",
                                in_.turn_id);
        }
    }
}

// Marks the queued prompt behind the instruction applied, records the
// application, then takes the prompt out of the queue for good. Until the
// removal is durable the entry stays (applied) and the queue is blocked, so
// a restart can never run the prompt a second time.
void TurnRelay::apply_steering(const ev::SteerApplied& applied) {
    static_assert(journaling_of<ev::SteerApplied> == EventJournaling::Appended,
                  "the records that wait are appended before these");
    struct Steered {
        std::string queue_id;
        session::QueuedPromptRecord record;
    };
    std::optional<Steered> steered;
    if (auto marked = in_.state.queue->begin().mark_steer_applied(applied.steer_id)) {
        steered = Steered{std::move(marked->first), std::move(marked->second)};
    }

    if (store() == nullptr) {
        steer_failure_ = std::string(kSteerNotRecorded) + "SessionStore is unavailable";
    } else {
        json::Object payload{{"queue_id", steered ? json::Value(steered->queue_id) : json::Value(nullptr)},
                             {"steer_id", json::Value(applied.steer_id)}};
        auto recorded = store()->append_durable_event(in_.session_id, session::steer_event::kApplied, in_.turn_id, std::move(payload));
        if (!recorded) steer_failure_ = std::string(kSteerNotRecorded) + recorded.error().to_string();
    }

    if (steered && !steer_failure_) {
        auto removed = session::append_queue_event(
            *store(), session::QueueEventDraft{
                          .event_kind = std::string(session::queue_event::kRemoved),
                          .session_id = steered->record.session_id,
                          .turn_id = steered->record.request.turn_id,
                          .payload = json::Object{{"queue_id", json::Value(steered->queue_id)},
                                                  {"status", json::Value("steered")}},
                      });
        if (!removed) {
            steer_failure_ = "Steering was applied, but the queue terminal transition could not be persisted: " +
                             removed.error().to_string();
        } else {
            in_.state.queue->begin().drop_steer(steered->queue_id);
            notify("queue/updated", json::Object{});
        }
    }

    if (steer_failure_) {
        block("steer_persistence_failure", std::string(kUnknownCleanup), *steer_failure_, applied.steer_id);
    }
}

void TurnRelay::end_of_stream() {
    journal_staged();
    persist_assistant_reasoning(store(), in_.session_id, in_.turn_id, reasoning_buffer_);
    if (!terminal_seen_) {
        if (store() != nullptr) {
            // Nothing more can be done if this fails: the queue is blocked
            // below either way, and recovery closes the open turn.
            (void)store()->append_durable_event(
                in_.session_id, session::turn_event::kInterrupted, in_.turn_id,
                json::Object{{"reason", json::Value("agent event stream closed without a terminal event")},
                             {"state", json::Value(kUnknownCleanup)}});
        }
        block("runtime_interruption", std::string(kUnknownCleanup), std::string(kInterruptedMessage));
    }
    release_active_turn();
    if (after_steering_restore_) after_steering_restore_();
    wake_queue();
}

void relay_turn_events(TurnRelayInputs inputs, TurnLauncher launch) {
    const std::stop_token cancellation = inputs.cancellation;
    const std::shared_ptr<PromptQueue> queue = inputs.state.queue;
    {
        TurnRelay relay(std::move(inputs));
        agent::AgentEventStream stream = launch();
        bool cancellation_seen = false;
        for (;;) {
            // The notifications of events that already wait go out in one
            // write, before the relay waits for more.
            relay.batch_notifications(stream.size_hint().lower > 0);
            RelayWaitOutcome outcome = poll_until_cancelled(stream, cancellation, cancellation_seen);
            if (std::holds_alternative<CancellationObserved>(outcome)) {
                relay.observe_cancellation(std::chrono::steady_clock::now());
                continue;
            }
            auto& next = std::get<std::optional<agent::AgentEvent>>(outcome);
            if (!next) break;
            relay.handle(std::move(*next));
        }
        relay.batch_notifications(false);
        relay.end_of_stream();
    }
    // The turn's context, requests and tool output are all freed by now, and
    // go back to the system unless a queued prompt starts at once: its turn
    // would only fault the same pages in again, and trimming walks the whole
    // heap, which a long queue makes large. The last turn of the queue gives
    // the memory back.
    if (!queue->front_may_start()) platform::release_free_memory();
}

}  // namespace server
