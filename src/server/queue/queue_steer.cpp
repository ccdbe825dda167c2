#include "server/queue/queue_steer.hpp"

#include <algorithm>
#include <utility>

#include "protocol/error_codes.hpp"
#include "server/output.hpp"
#include "server/request_trace.hpp"
#include "server/queue/queue_methods.hpp"
#include "server/queue/queue_view.hpp"
#include "server/server_state.hpp"
#include "server/turn/steer_and_cancel.hpp"
#include "session/event_kinds.hpp"
#include "session/queue_records.hpp"

namespace server {

namespace {

namespace code = protocol::error_code;

MethodOutcome not_found() { return invalid_params("Queued prompt or active turn was not found"); }

MethodOutcome restoration_refusal(std::string message, bool queue_restored, std::string_view reason) {
    return method_error(code::kInternalError, std::move(message),
                        json::Value(json::Object{{"queue_restored", queue_restored}, {"reason", reason}}));
}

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
        return untraced_error(code::kInternalError,
                              "Could not verify prior queued steering state: " + prior.error().to_string(),
                              json::Value(json::Object{{"reason", "persistence_read_failed"}}));
    }
    const std::optional<PriorSteeringState>& found = *prior;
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

// One steering hand-over, from the moment the prompt has left the queue,
// within the transition that took it out.
class QueueSteer {
public:
    QueueSteer(ServerState& state, PromptQueue::Transition& queue, const protocol::ProtocolRequest& request,
               const protocol::QueueSteerParams& p, QueueEntry entry, std::size_t position)
        : state_(state), queue_(queue), request_(request), p_(p), entry_(std::move(entry)), position_(position),
          steer_id_("queue:" + p.queue_id) {}

    MethodOutcome run(const std::optional<std::string>& active_session) {
        if (!active_session || *active_session != record().session_id) {
            put_back();
            return invalid_params("Steering requires the queued prompt and active turn to belong to the same session");
        }
        // The turn's end cannot release the channel between the check, the
        // appends and the send: they run under the active turn's lock.
        std::optional<MethodOutcome> declined;
        const ActiveTurn::Steering delivery = state_.active_turn->steer(p_.turn_id, [&] { return accept(declined); });
        switch (delivery) {
            case ActiveTurn::Steering::NoChannel:
                put_back();
                return invalid_params("Active turn cannot accept steering");
            case ActiveTurn::Steering::OtherTurn:
                put_back();
                return invalid_params(state_.session_store ? "Turn is not active" : "Active turn cannot accept steering");
            case ActiveTurn::Steering::Declined:
                return std::move(*declined);
            case ActiveTurn::Steering::Delivered:
                (void)emit_queue_updated(queue_, *state_.active_turn, state_.api_keys.moradel);
                trace_success(request_);
                return accepted_result(p_.queue_id, steer_id_, p_.turn_id);
            case ActiveTurn::Steering::Closed:
                break;
        }
        return undelivered();
    }

private:
    const session::QueuedPromptRecord& record() const { return entry_.record; }
    session::SessionStore& store() const { return *state_.session_store; }

    void put_back() { queue_.put_back(position_, entry_); }

    session::StoreResult<records::SessionEvent> append(std::string_view kind, std::optional<std::string> turn_id,
                                                        json::Object payload) const {
        return store().append_durable_event(record().session_id, kind, std::move(turn_id),
                                            json::Value(std::move(payload)));
    }

    session::StoreResult<records::SessionEvent> append_requeued() const {
        return append(session::queue_event::kQueued, record().request.turn_id,
                      json::Object{{"queue_id", p_.queue_id}, {"record", record().to_value()}});
    }

    // Records the hand-over and marks the prompt pending; the message to
    // send, or nothing with the refusal in `declined`.
    std::optional<SteeringMessage> accept(std::optional<MethodOutcome>& declined) {
        if (!state_.session_store) {
            put_back();
            declined = invalid_params("Active turn cannot accept steering");
            return std::nullopt;
        }
        auto pending = append(session::queue_event::kSteerPending, record().request.turn_id,
                              json::Object{{"queue_id", p_.queue_id},
                                           {"record", record().to_value()},
                                           {"steer_id", steer_id_},
                                           {"target_turn_id", p_.turn_id}});
        if (!pending) {
            put_back();
            declined = method_error(code::kInternalError,
                                    "Failed to persist steering transition: " + pending.error().to_string());
            return std::nullopt;
        }

        auto accepted = append(session::steer_event::kAccepted, p_.turn_id,
                               json::Object{{"instruction", record().request.user_message},
                                            {"origin", "queue"},
                                            {"queue_id", p_.queue_id},
                                            {"steer_id", steer_id_}});
        if (!accepted) {
            const bool restored = append_requeued().has_value();
            if (restored) {
                put_back();
            } else {
                // Neither queued nor pending now, while its journal says
                // pending steering: nothing may run until someone looks. The
                // refusal tells the user; an earlier block's reason stays.
                queue_.block_keeping_reason();
            }
            declined = restoration_refusal("Could not durably accept queued steering: " + accepted.error().to_string(),
                                           restored, "persistence_failed");
            return std::nullopt;
        }
        auto [preceding, following] = session_neighbours(queue_.entries(), position_, record().session_id);
        queue_.add_steer(p_.queue_id, PendingQueueSteer{entry_, steer_id_, p_.turn_id, false, std::move(preceding),
                                                        std::move(following)});
        return SteeringMessage{steer_id_, record().request.user_message};
    }

    // The turn stopped taking instructions after the hand-over was recorded.
    MethodOutcome undelivered() {
        auto failed = append(session::steer_event::kDeliveryFailed, p_.turn_id,
                             json::Object{{"queue_id", p_.queue_id},
                                          {"reason", "channel_delivery_failed"},
                                          {"steer_id", steer_id_}});
        const bool restored = failed && append_requeued();
        if (restored) {
            queue_.drop_steer(p_.queue_id);
            put_back();
        } else {
            // The refusal tells the user; an earlier block's reason stays.
            queue_.block_keeping_reason();
        }
        return restoration_refusal("Active turn did not accept queued steering; delivery state was preserved",
                                   restored, "channel_delivery_failed");
    }

    ServerState& state_;
    PromptQueue::Transition& queue_;
    const protocol::ProtocolRequest& request_;
    const protocol::QueueSteerParams& p_;
    QueueEntry entry_;
    std::size_t position_;
    std::string steer_id_;
};

}  // namespace

MethodOutcome handle_queue_steer(ServerState& state, protocol::ProtocolRequest& request,
                                 const protocol::QueueSteerParams& p) {
    // The turn's end releases the active turn and restores its unapplied
    // steering in one queue transition too, so the turn seen here is still
    // running when the prompt is handed over, or the turn is not seen at all.
    PromptQueue::Transition queue = state.queue->begin();

    const std::optional<TurnIdentity> active = state.active_turn->current();
    const std::optional<std::string> active_session = active ? std::optional(active->session_id) : std::nullopt;
    const std::string steer_id = "queue:" + p.queue_id;

    const std::optional<std::size_t> position = queue_position(queue.entries(), p.queue_id);
    if (!position) return answer_repeat(state, p, active_session, steer_id);
    if (!active || active->turn_id != p.turn_id) return not_found();

    // The transition keeps the position valid from the lookup on.
    QueueEntry entry = queue.take(*position);
    return QueueSteer(state, queue, request, p, std::move(entry), *position).run(active_session);
}

}  // namespace server
