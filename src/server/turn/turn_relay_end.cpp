// The end of a turn: its prompt's queue outcome, the release of the active
// turn together with the steering it never applied, and the wake-up of the
// queue.

#include <chrono>
#include <set>
#include <utility>
#include <variant>

#include "server/server_state.hpp"
#include "server/turn/relay_journal_helpers.hpp"
#include "server/turn/turn_relay.hpp"
#include "session/event_kinds.hpp"
#include "session/queue_records.hpp"

namespace server {

namespace {

// Why a steering instruction its turn never applied was given up.
constexpr std::string_view kUnappliedSteerReason = "active turn ended before the instruction was applied";

}  // namespace

// One queue transition, so no dispatcher or queue request sees the claim
// ended but its outcome not yet journaled.
void TurnRelay::record_queue_terminal(std::string_view status) {
    PromptQueue::Transition queue = in_.state.queue->begin();
    const std::optional<std::string> claimed = queue.finish_claim();
    if (!claimed) return;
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
        queue.block(block_reason("persistence_failure", std::string(kUnknownCleanup),
                                 "Queue terminal state could not be synchronized to storage."));
    }
}

// A queued prompt steered into this turn that the turn never took goes back
// into the queue, in its old place. Only the durable record is journaled;
// the keys it captured stay in memory with the entry.
std::set<std::string, std::less<>> TurnRelay::restore_unapplied_steering(PromptQueue::Transition& queue) {
    std::set<std::string, std::less<>> steer_ids;
    for (const auto& [queue_id, steer] : queue.unapplied_steers(in_.turn_id)) {
        steer_ids.insert(steer.steer_id);
        const session::QueuedPromptRecord& record = steer.entry.record;
        bool restored = false;
        if (store() != nullptr) {
            auto failed = store()->append_durable_event(
                record.session_id, session::steer_event::kDeliveryFailed, steer.target_turn_id,
                json::Object{{"queue_id", json::Value(queue_id)},
                             {"reason", json::Value(kUnappliedSteerReason)},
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
            // The line below says which prompt; the reason an earlier block
            // gave stays.
            queue.block_keeping_reason();
            write_diagnostic_line("[vedidur-eriza-vadir] Could not persist unapplied steering restoration for " +
                                  queue_id + "; queue is blocked");
            continue;
        }
        queue.restore_steer(queue_id);
    }
    return steer_ids;
}

// A "turn/steer" instruction still waiting in the inbox of the ended turn
// never reached its conversation. It is recorded as given up: the journal
// would otherwise show it accepted and never settled, and rebuilding the
// session's conversation from the journal would hand it to the next turn as
// something the user said. Queued prompts steered into the turn are settled
// by restore_unapplied_steering instead.
void TurnRelay::give_up_unapplied_steering(const std::set<std::string, std::less<>>& queued_steer_ids) {
    if (!in_.steering) return;
    while (true) {
        auto signal = in_.steering->receive_for(std::chrono::milliseconds(0));
        if (!signal) return;
        const auto* message = std::get_if<agent::SteeringMessage>(&*signal);
        if (message == nullptr || queued_steer_ids.contains(message->steer_id) || store() == nullptr) continue;
        auto recorded = store()->append_durable_event(
            in_.session_id, session::steer_event::kDeliveryFailed, in_.turn_id,
            json::Object{{"reason", json::Value(kUnappliedSteerReason)},
                         {"steer_id", json::Value(message->steer_id)}});
        if (!recorded) report_failure("unapplied steering", recorded.error());
    }
}

// The release and the restoration of the turn's steering are one queue
// transition: "queue/steer" holds the queue's lock from its look at the
// active turn to its hand-over, so a steer either lands before it and is
// restored here, or comes after and finds no turn to steer. A turn that
// starts next holds the same lock while it reads the session's journal, so
// it reads the given-up instructions too.
void TurnRelay::release_active_turn() {
    {
        PromptQueue::Transition queue = in_.state.queue->begin();
        in_.state.active_turn->release(in_.turn_id);
        give_up_unapplied_steering(restore_unapplied_steering(queue));
    }
    in_.state.pending_user_inputs->drop_turn(in_.turn_id);
}

// The wake-up is decided under the queue's lock, so a prompt that a
// transition open right now adds is seen here or wakes the queue itself.
void TurnRelay::wake_queue() {
    in_.state.queue->wake_if_waiting();
    notify("queue/updated", json::Object{});
    // Last: shutdown waits for this before the process ends, so the final
    // line above is never cut off.
    in_.state.active_turn->finish(in_.turn_id);
}

}  // namespace server
