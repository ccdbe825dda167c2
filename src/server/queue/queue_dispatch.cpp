#include "server/queue/queue_dispatch.hpp"

#include <utility>

#include "server/queue/queue_methods.hpp"
#include "server/request_trace.hpp"
#include "server/queue/queue_view.hpp"
#include "server/server_state.hpp"
#include "server/turn/turn_start.hpp"
#include "session/event_kinds.hpp"
#include "session/queue_records.hpp"

namespace server {

namespace {

// A reason of the dispatcher; `turn` names the claimed prompt's turn when
// the block concerns it (null when its record names none).
QueueBlockReason dispatch_reason(std::string_view kind, std::string_view state, std::string_view message,
                                 std::optional<std::optional<std::string>> turn = std::nullopt) {
    QueueBlockReason reason{std::string(kind), std::string(state), std::string(message)};
    reason.turn_id = std::move(turn);
    return reason;
}

QueueBlockReason outcome_unknown_reason() {
    return dispatch_reason("dispatch_outcome_unknown", kPendingReconciliation,
                           "The queue start result was unclear. The prompt is preserved and automatic dispatch is "
                           "paused to prevent duplicate work.");
}

QueueBlockReason unsaved_failure_reason() {
    return dispatch_reason("persistence_failure", kPendingReconciliation,
                           "A queued prompt could not start and its recoverable state could not be saved. The item is "
                           "preserved locally; review it before dispatch.");
}

QueueBlockReason unsaved_start_reason(const std::optional<std::string>& turn_id) {
    return dispatch_reason("persistence_failure", kUnknownCleanup,
                           "The queue dispatch started, but its claim could not be synchronized. Pending work is "
                           "paused for review.",
                           turn_id);
}

// The claim may or may not have reached the journal, so the prompt can
// neither be started nor safely left to the next wake-up.
QueueBlockReason unsaved_claim_reason(const std::optional<std::string>& turn_id) {
    return dispatch_reason("persistence_failure", kPendingReconciliation,
                           "A queued prompt could not be claimed because its claim could not be saved. The prompt is "
                           "preserved and automatic dispatch is paused for review.",
                           turn_id);
}

enum class StartOutcome : std::uint8_t { Started, Rejected, Unknown };

StartOutcome classify(const MethodOutcome& answer) {
    if (!answer) return StartOutcome::Rejected;
    const json::Value* status = answer->is_object() ? answer->find("status") : nullptr;
    const std::string* text = status != nullptr ? status->if_string() : nullptr;
    return text != nullptr && *text == "started" ? StartOutcome::Started : StartOutcome::Unknown;
}

// The prompt runs with the configuration and keys it was queued under; the
// server's own are back in place when this goes, whatever the answer.
class ConfigurationLoan {
public:
    ConfigurationLoan(ServerState& state, const QueueEntry& entry)
        : state_(state), config_(state.provider_config), keys_(state.api_keys) {
        state_.provider_config = entry.record.provider_config;
        if (entry.moradel_key || entry.custom_key) state_.api_keys = ApiKeys{entry.moradel_key, entry.custom_key};
    }
    ~ConfigurationLoan() {
        state_.provider_config = std::move(config_);
        state_.api_keys = std::move(keys_);
    }
    ConfigurationLoan(const ConfigurationLoan&) = delete;
    ConfigurationLoan& operator=(const ConfigurationLoan&) = delete;

private:
    ServerState& state_;
    records::NonSecretConfig config_;
    ApiKeys keys_;
};

// The internal "turn/start", traced on standard error like a request.
MethodOutcome run_internal_start(ServerState& state, PromptQueue::Transition& queue, const QueueEntry& entry,
                                 const QueuedTurnStarter& start) {
    const session::QueuedPromptRecord& record = entry.record;
    protocol::ProtocolRequest request{"queue-dispatch-" + record.queue_id, "turn/start", record.request.to_value()};
    trace_request(request);
    ConfigurationLoan loan(state, entry);
    MethodOutcome answer = start(state, request, record.request, queue);
    if (!answer) trace_failure(request, answer.error());
    end_request_trace();
    return answer;
}

session::QueueEventDraft status_event(std::string_view kind, const session::QueuedPromptRecord& record,
                                      std::string_view status) {
    return session::QueueEventDraft{
        .event_kind = std::string(kind),
        .session_id = record.session_id,
        .turn_id = record.request.turn_id,
        .payload = json::Value(json::Object{{"queue_id", record.queue_id}, {"status", status}}),
    };
}

// After the answer: journal the outcome and put a prompt that did not start
// back at the front.
void settle(PromptQueue::Transition& queue, session::SessionStore& store, QueueEntry entry, StartOutcome outcome) {
    const session::QueuedPromptRecord& record = entry.record;
    switch (outcome) {
        case StartOutcome::Started: {
            auto started = session::append_queue_event(store, status_event(session::queue_event::kStarted, record, "started"));
            if (!started) {
                queue.block(unsaved_start_reason(record.request.turn_id));
                write_diagnostic_line("[vedidur-eriza-vadir] Could not persist accepted queue dispatch: " +
                                      started.error().to_string());
            }
            return;
        }
        case StartOutcome::Rejected: {
            entry.record.dispatch_failed = true;
            auto rejected = store.append_durable_event(
                record.session_id, session::turn_event::kStartRejected, record.request.turn_id,
                json::Value(json::Object{{"queue_id", record.queue_id},
                                         {"reason", "turn/start returned an explicit rejection before execution"}}));
            auto failed = session::persist_queue_dispatch_failure(rejected, store, entry.record);
            if (!failed) {
                entry.record.recovery_blocked = true;
                queue.block(unsaved_failure_reason());
                write_diagnostic_line("[vedidur-eriza-vadir] Could not persist failed queue dispatch: " +
                                      failed.error().to_string());
            }
            queue.put_back(0, std::move(entry));
            queue.drop_claim();
            return;
        }
        case StartOutcome::Unknown:
            (void)session::append_queue_event(store,
                                              status_event(session::queue_event::kDispatchUnknown, record, "unknown"));
            // The claim stays: should the turn run after all, its end takes
            // the prompt out of the queue.
            queue.put_back(0, std::move(entry));
            queue.block(outcome_unknown_reason());
            return;
    }
}

// At most one prompt, in one queue transition; whether the queue changed.
bool dispatch_one(ServerState& state, PromptQueue::Transition& queue, const QueuedTurnStarter& start) {
    if (turn_running(state)) return false;
    // Only the front entry counts: one that failed, needs review or waits
    // for a key holds back the whole queue.
    std::optional<QueueEntry> front = queue.claimable(state.api_keys.moradel);
    if (!front) return false;
    if (!state.session_store) {
        write_diagnostic_line("[vedidur-eriza-vadir] Cannot dispatch persistent queue without a session store");
        return false;
    }
    session::SessionStore& store = *state.session_store;
    const session::QueuedPromptRecord& record = front->record;

    auto claimed = session::append_queue_event(store, status_event(session::queue_event::kClaimed, record, "claimed"));
    if (!claimed) {
        // The prompt stays first in the queue; the queue waits for recovery
        // and the server goes on serving.
        queue.block(unsaved_claim_reason(record.request.turn_id));
        write_diagnostic_line("[vedidur-eriza-vadir] Could not persist queue claim: " + claimed.error().to_string());
        return true;
    }
    if (!queue.claim(record.queue_id)) return true;
    const MethodOutcome answer = run_internal_start(state, queue, *front, start);
    settle(queue, store, std::move(*front), classify(answer));
    return true;
}

}  // namespace

MethodOutcome start_queued_turn(ServerState& state, const protocol::ProtocolRequest& request,
                                protocol::TurnStartParams params, PromptQueue::Transition& queue) {
    return admit_queued_turn(state, request, std::move(params), queue);
}

std::expected<void, platform::IoError> dispatch_persistent_queue(ServerState& state, ProtocolOutput& out,
                                                                 const QueuedTurnStarter& start) {
    bool changed = false;
    {
        PromptQueue::Transition queue = state.queue->begin();
        changed = dispatch_one(state, queue, start);
    }
    if (!changed) return {};
    return emit_written_notification(
        out, "queue/updated",
        queue_steering_view_text(*state.queue, *state.active_turn, state.api_keys.moradel, std::nullopt).json);
}

}  // namespace server
