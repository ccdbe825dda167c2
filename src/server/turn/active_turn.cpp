/*
 * Tracks one turn through two separate facts under one mutex: its registration and whether its
 * execution is in flight. begin() sets both, release() clears the first and finish() the second,
 * so a released turn can still be in flight. Callbacks passed to cancel() and steer() run with the
 * mutex held, and it is not recursive, so they must not call back into this object.
 */
#include "server/turn/active_turn.hpp"

#include <utility>

namespace server {

bool ActiveTurn::begin(Registration registration) {
    std::lock_guard lock(mutex_);
    if (turn_) return false;
    // Copied before the registration is moved from on the next line.
    in_flight_ = registration.turn_id;
    turn_ = std::move(registration);
    return true;
}

bool ActiveTurn::release(std::string_view turn_id) {
    std::lock_guard lock(mutex_);
    if (!turn_ || turn_->turn_id != turn_id) return false;
    turn_.reset();
    return true;
}

void ActiveTurn::finish(std::string_view turn_id) {
    std::lock_guard lock(mutex_);
    // With turn A released and B begun, a late finish("A") matches nothing and leaves B in flight.
    if (in_flight_ == turn_id) in_flight_.reset();
}

std::optional<TurnIdentity> ActiveTurn::current() const {
    std::lock_guard lock(mutex_);
    if (!turn_) return std::nullopt;
    return TurnIdentity{turn_->turn_id, turn_->session_id};
}

bool ActiveTurn::running() const {
    std::lock_guard lock(mutex_);
    return turn_.has_value();
}

bool ActiveTurn::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_.has_value();
}

ActiveTurn::Cancellation ActiveTurn::cancel(const std::optional<std::string>& target,
                                            const std::function<void(const std::string& turn_id)>& on_first) {
    std::lock_guard lock(mutex_);
    if (!turn_) return {};
    // The answer names the turn that is active, so the caller can see what its target was compared
    // with.
    if (target && *target != turn_->turn_id) return {CancelAnswer::NotActive, turn_->turn_id};
    // Every request of the stop comes through here, under the lock. The
    // announcement goes first: the turn may end as soon as it is stopped,
    // and its end must not reach the front end before the announcement.
    if (!turn_->cancellation.stop_requested()) {
        if (on_first) on_first(turn_->turn_id);
        // A repeated cancel finds the stop already requested: it skips the callback and the signal
        // but still answers Requested.
        turn_->cancellation.request_stop();
    }
    return {CancelAnswer::Requested, turn_->turn_id};
}

ActiveTurn::Steering ActiveTurn::steer(std::string_view turn_id,
                                       const std::function<std::optional<SteeringMessage>()>& accept) {
    std::lock_guard lock(mutex_);
    if (!turn_ || !turn_->steering) return Steering::NoChannel;
    if (turn_->steering->turn_id != turn_id) return Steering::OtherTurn;
    // Asked only after the channel matched, so whatever accept() records belongs to this turn. A
    // send that then fails gives Closed, with accept() already run.
    std::optional<SteeringMessage> message = accept();
    if (!message) return Steering::Declined;
    return turn_->steering->sender.send(std::move(*message)) ? Steering::Delivered : Steering::Closed;
}

}  // namespace server
