// The end of a turn: its prompt's queue outcome, the steering it never
// applied, the release of the active turn and the wake-up of the queue.

#include <algorithm>
#include <utility>

#include "server/relay_records.hpp"
#include "server/turn_relay.hpp"
#include "session/queue_records.hpp"

namespace server {

namespace {

// Copies of the steering entries addressed to the turn that it never
// applied; the entries stay in the table until their restoration is durable.
std::vector<std::pair<std::string, PendingQueueSteer>> collect_unapplied_steering(
    const Shared<std::map<std::string, PendingQueueSteer>>& pending, const std::string& turn_id) {
    return pending->with([&](const std::map<std::string, PendingQueueSteer>& steers) {
        std::vector<std::pair<std::string, PendingQueueSteer>> out;
        for (const auto& [queue_id, steer] : steers) {
            if (steer.target_turn_id == turn_id && !steer.applied) out.emplace_back(queue_id, steer);
        }
        return out;
    });
}

// After the prompts of lower or equal sequence, before the first higher one.
void insert_by_sequence(std::vector<QueueEntry>& queue, QueueEntry entry) {
    const auto at = std::find_if(queue.begin(), queue.end(), [&](const QueueEntry& queued) {
        return queued.record.sequence > entry.record.sequence;
    });
    queue.insert(at, std::move(entry));
}

}  // namespace

// The queue transition lock comes first, as everywhere else, so the claim
// is taken and the prompt removed in one transition that no dispatcher or
// queue request can see halfway.
void TurnRelay::record_queue_terminal(std::string_view status) {
    std::lock_guard transition(*in_.state.queue_transition_lock);
    const std::optional<std::string> claimed =
        in_.state.claimed_queue_id->with([](std::optional<std::string>& id) { return std::exchange(id, std::nullopt); });
    if (!claimed) return;
    in_.state.prompt_queue->with([&](std::vector<QueueEntry>& queue) {
        std::erase_if(queue, [&](const QueueEntry& entry) { return entry.record.queue_id == *claimed; });
    });
    if (store() == nullptr) return;
    auto appended = session::append_queue_event(
        *store(), session::QueueEventDraft{
                      .event_kind = std::string(session::queue_event::kTerminal),
                      .session_id = in_.session_id,
                      .turn_id = in_.turn_id,
                      .payload = json::Object{{"queue_id", json::Value(*claimed)}, {"status", json::Value(status)}},
                  });
    if (!appended) {
        report_failure("queued turn terminal state", appended.error());
        block("persistence_failure", std::string(kUnknownCleanup), "Queue terminal state could not be synchronized to storage.");
    }
}

// A queued prompt steered into this turn that the turn never took goes back
// into the queue, in its old place. Only the durable record is journaled;
// the keys it captured stay in memory with the entry.
void TurnRelay::restore_unapplied_steering() {
    std::lock_guard transition(*in_.state.queue_transition_lock);
    for (auto& [queue_id, steer] : collect_unapplied_steering(in_.state.pending_queue_steers, in_.turn_id)) {
        const session::QueuedPromptRecord& record = steer.entry.record;
        bool restored = false;
        if (store() != nullptr) {
            auto failed = store()->append_durable_event(
                record.session_id, "steer_delivery_failed", steer.target_turn_id,
                json::Object{{"queue_id", json::Value(queue_id)},
                             {"reason", json::Value("active turn ended before the instruction was applied")},
                             {"steer_id", json::Value(steer.steer_id)}});
            restored = failed && session::append_queue_event(
                                     *store(), session::QueueEventDraft{
                                                   .event_kind = std::string(session::queue_event::kQueued),
                                                   .session_id = record.session_id,
                                                   .turn_id = record.request.turn_id,
                                                   .payload = json::Object{{"queue_id", json::Value(queue_id)},
                                                                           {"record", record.to_value()},
                                                                           {"steering_rejected", json::Value(true)}},
                                               });
        }
        if (!restored) {
            // The prompt must not run again from memory while its journal
            // does not say it is back in the queue.
            in_.state.queue_blocked->with([](bool& blocked) { blocked = true; });
            write_diagnostic_line("[vedidur-eriza-vadir] Could not persist unapplied steering restoration for " +
                                  queue_id + "; queue is blocked");
            continue;
        }
        in_.state.pending_queue_steers->with(
            [&](std::map<std::string, PendingQueueSteer>& steers) { steers.erase(queue_id); });
        in_.state.prompt_queue->with(
            [&](std::vector<QueueEntry>& queue) { insert_by_sequence(queue, std::move(steer.entry)); });
    }
}

void TurnRelay::release_active_turn() {
    in_.state.active_turn_id->with([](std::optional<std::string>& id) { id.reset(); });
    in_.state.active_session_id->with([](std::optional<std::string>& id) { id.reset(); });
    in_.state.turn_cancellation->with([](std::optional<std::stop_source>& source) { source.reset(); });
    in_.state.steering_channel->with([&](std::optional<SteeringChannel>& channel) {
        if (channel && channel->turn_id == in_.turn_id) channel.reset();
    });
    in_.state.pending_user_inputs->with([&](std::map<CallKey, platform::OneShotSender<std::string>>& questions) {
        std::erase_if(questions, [&](const auto& question) { return question.first.first == in_.turn_id; });
    });
}

void TurnRelay::wake_queue() {
    const bool waiting =
        in_.state.prompt_queue->with([](const std::vector<QueueEntry>& queue) { return !queue.empty(); });
    if (waiting && in_.state.queue_wakeup) (void)in_.state.queue_wakeup->send(QueueWakeup{});
    notify("queue/updated", json::Object{});
    // Last: shutdown waits for this before the process ends, so the final
    // line above is never cut off.
    in_.state.execution_state->with([&](ExecutionState& execution) {
        if (execution.in_flight == in_.turn_id) execution.in_flight.reset();
    });
    in_.state.queue_wakeup.reset();
}

}  // namespace server
