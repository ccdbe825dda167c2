/*
 * Moves one prompt from the queue to the running turn. handle_queue_steer holds the transition
 * lock throughout, looks the prompt up, and either takes it out and gives it to QueueSteer or,
 * when it is no longer queued, answers from the journal as a possible repeat. QueueSteer checks
 * session and turn, then appends the pending and accepted events, registers the steer and sends
 * it, in that order. How a failure is undone depends on how many of those steps are already
 * journaled.
 */
#include "server/queue_steer.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "protocol/error_codes.hpp"
#include "server/output.hpp"
#include "server/request_trace.hpp"
#include "server/queue_methods.hpp"
#include "server/queue_view.hpp"
#include "server/turn_control.hpp"
#include "session/queue_records.hpp"

namespace server {

namespace {

namespace code = protocol::error_code;

MethodOutcome not_found() { return invalid_params("Queued prompt or active turn was not found"); }

// In both uses, queue_restored being false goes with a blocked queue, so the client can tell
// whether the prompt is queued again.
MethodOutcome restoration_refusal(std::string message, bool queue_restored, std::string_view reason) {
    return method_error(code::kInternalError, std::move(message),
                        json::Value(json::Object{{"queue_restored", queue_restored}, {"reason", reason}}));
}

// Here "pending" says only that the channel took the message, not that the turn has applied it; a
// repeat reports the recorded state in the same member.
json::Value accepted_result(const std::string& queue_id, const std::string& steer_id, const std::string& turn_id) {
    return json::Value(json::Object{{"application", "pending"},
                                    {"queue_id", queue_id},
                                    {"status", "accepted"},
                                    {"steer_id", steer_id},
                                    {"turn_id", turn_id}});
}

// An earlier "queue/steer" of the same prompt into the same turn that still
// stands: its recorded state, answered as a repeat. Anything else is not
// found.
MethodOutcome answer_repeat(const ServerState& state, const protocol::QueueSteerParams& p,
                            const std::optional<std::string>& active_session, const std::string& steer_id) {
    if (!state.session_store) return not_found();
    auto prior = find_prior_steering_state(*state.session_store, active_session, steer_id);
    if (!prior) {
        // A failed read leaves open whether the prompt was steered, so it is reported as an error
        // of its own and not as "not found".
        return untraced_error(code::kInternalError,
                              "Could not verify prior queued steering state: " + prior.error().to_string(),
                              json::Value(json::Object{{"reason", "persistence_read_failed"}}));
    }
    const std::optional<PriorSteeringState>& found = *prior;
    // The empty check comes first because the others dereference found. A request for turn B after
    // a steer into turn A is refused here. Passing also proves that queue_id holds a value, which
    // the answer below dereferences.
    if (!found || found->queue_id != p.queue_id || found->turn_id != p.turn_id || found->state == "delivery_failed") {
        return not_found();
    }
    return json::Value(json::Object{{"application", found->state},
                                    {"duplicate", true},
                                    {"queue_id", *found->queue_id},
                                    {"status", "accepted"},
                                    {"steer_id", steer_id},
                                    {"turn_id", found->turn_id}});
}

// One steering hand-over, from the moment the prompt has left the queue.
class QueueSteer {
public:
    // Keeps references to state, request and p, which must outlive the object. The steer id
    // follows from the queue id alone, "queue-5-1" giving "queue:queue-5-1", so a later repeat can
    // find the same steer.
    QueueSteer(ServerState& state, const protocol::ProtocolRequest& request, const protocol::QueueSteerParams& p,
               QueueEntry entry, std::size_t position)
        : state_(state), request_(request), p_(p), entry_(std::move(entry)), position_(position),
          steer_id_("queue:" + p.queue_id) {}

    MethodOutcome run(const std::optional<std::string>& active_session) {
        if (!active_session || *active_session != record().session_id) {
            // Nothing has been journaled yet, so putting the entry back needs no event.
            put_back();
            return invalid_params("Steering requires the queued prompt and active turn to belong to the same session");
        }
        // Held until the answer is built: the turn's end cannot swap the
        // channel between the check, the appends and the send.
        return state_.steering_channel->with(
            [&](std::optional<SteeringChannel>& channel) -> MethodOutcome { return hand_over(channel); });
    }

private:
    const session::QueuedPromptRecord& record() const { return entry_.record; }
    session::SessionStore& store() const { return *state_.session_store; }

    void put_back() { put_queue_entry_at(state_, position_, entry_); }

    session::StoreResult<records::SessionEvent> append(std::string_view kind, std::optional<std::string> turn_id,
                                                        json::Object payload) const {
        return store().append_durable_event(record().session_id, kind, std::move(turn_id),
                                            json::Value(std::move(payload)));
    }

    // Carries the whole record, as the pending event does, so that the journal ends with the
    // prompt queued again.
    session::StoreResult<records::SessionEvent> append_requeued() const {
        return append(session::queue_event::kQueued, record().request.turn_id,
                      json::Object{{"queue_id", p_.queue_id}, {"record", record().to_value()}});
    }

    void block() { state_.queue_blocked->with([](bool& blocked) { blocked = true; }); }

    MethodOutcome hand_over(std::optional<SteeringChannel>& channel) {
        // The store is checked before the first append because store() dereferences it
        // unconditionally.
        if (!channel || !state_.session_store) {
            put_back();
            return invalid_params("Active turn cannot accept steering");
        }
        // handle_queue_steer compared the id with a copy that may be stale by now. This comparison
        // stays true through the send, because the channel is held.
        if (channel->turn_id != p_.turn_id) {
            put_back();
            return invalid_params("Turn is not active");
        }

        // Comes before the accepted event: if this append fails, no step of the hand-over is
        // journaled and put_back alone undoes it.
        auto pending = append(session::queue_event::kSteerPending, record().request.turn_id,
                              json::Object{{"queue_id", p_.queue_id},
                                           {"record", record().to_value()},
                                           {"steer_id", steer_id_},
                                           {"target_turn_id", p_.turn_id}});
        if (!pending) {
            put_back();
            return method_error(code::kInternalError,
                                "Failed to persist steering transition: " + pending.error().to_string());
        }

        auto accepted = append("steer_accepted", p_.turn_id,
                               json::Object{{"instruction", record().request.user_message},
                                            {"origin", "queue"},
                                            {"queue_id", p_.queue_id},
                                            {"steer_id", steer_id_}});
        if (!accepted) {
            // The pending event stands in the journal by now, so the requeue event has to be saved
            // before the entry returns to the queue; otherwise the two would disagree.
            const bool restored = append_requeued().has_value();
            if (restored) {
                put_back();
            } else {
                // Neither queued nor pending now, while its journal says
                // pending steering: nothing may run until someone looks.
                block();
            }
            return restoration_refusal("Could not durably accept queued steering: " + accepted.error().to_string(),
                                       restored, "persistence_failed");
        }

        // Registered before the send, since the receiving side may act at once; doing it
        // afterwards would leave a moment with the message delivered and the prompt in neither the
        // queue nor this map. An older steer under the same queue id is replaced.
        state_.pending_queue_steers->with([&](std::map<std::string, PendingQueueSteer>& steers) {
            steers.insert_or_assign(p_.queue_id, PendingQueueSteer{entry_, steer_id_, p_.turn_id, false});
        });

        if (channel->sender.send(SteeringMessage{steer_id_, record().request.user_message})) {
            (void)emit_notification("queue/updated", queue_steering_view(state_, std::nullopt));
            trace_success(request_);
            return accepted_result(p_.queue_id, steer_id_, p_.turn_id);
        }

        auto failed = append("steer_delivery_failed", p_.turn_id,
                             json::Object{{"queue_id", p_.queue_id},
                                          {"reason", "channel_delivery_failed"},
                                          {"steer_id", steer_id_}});
        // The requeue event is tried only after the failure event was saved. If either append
        // fails, the steer stays registered and the queue is blocked; only with both saved does
        // the entry go back.
        const bool restored = failed && append_requeued();
        if (restored) {
            state_.pending_queue_steers->with(
                [&](std::map<std::string, PendingQueueSteer>& steers) { steers.erase(p_.queue_id); });
            put_back();
        } else {
            block();
        }
        return restoration_refusal("Active turn did not accept queued steering; delivery state was preserved",
                                   restored, "channel_delivery_failed");
    }

    ServerState& state_;
    const protocol::ProtocolRequest& request_;
    const protocol::QueueSteerParams& p_;
    QueueEntry entry_;
    // The index the entry had before it was taken out, so inserting it there restores the old
    // order.
    std::size_t position_;
    std::string steer_id_;
};

}  // namespace

MethodOutcome handle_queue_steer(ServerState& state, protocol::ProtocolRequest& request,
                                 const protocol::QueueSteerParams& p) {
    std::lock_guard transition(*state.queue_transition_lock);

    const std::optional<std::string> active_turn = copy_of(state.active_turn_id);
    const std::optional<std::string> active_session = copy_of(state.active_session_id);
    // Must be formed exactly as in QueueSteer's constructor, or a repeat would not find its steer.
    const std::string steer_id = "queue:" + p.queue_id;

    const std::optional<std::size_t> position =
        state.prompt_queue->with([&](const std::vector<QueueEntry>& queue) { return queue_position(queue, p.queue_id); });
    // A prompt missing from the queue may have been steered by an earlier request, so a client
    // that resends gets the recorded state.
    if (!position) return answer_repeat(state, p, active_session, steer_id);
    // Checked before the entry is taken, so this refusal leaves the queue untouched.
    if (!active_turn || *active_turn != p.turn_id) return not_found();

    // The transition lock keeps the position valid from the lookup on.
    QueueEntry entry = take_queue_entry_at(state, *position);
    return QueueSteer(state, request, p, std::move(entry), *position).run(active_session);
}

}  // namespace server
