/*
 * Moves steering instructions from the turn's inbox into its conversation. drain_steering empties
 * the inbox and hands each usable message to apply_steering, which updates the context, the events
 * and the continuation flag.
 */
#include "agent/steering.hpp"

#include <chrono>
#include <utility>

#include "agent/steering_apply.hpp"
#include "context/context_model.hpp"

namespace agent {

void apply_steering(Turn& turn, const SteeringMessage& message, std::string user_text) {
    context::push_user_message_with_parts(turn.context, std::move(user_text), {});
    turn.emit(event::SteerApplied{message.steer_id, message.instruction});
    turn.continuation_steering = true;
}

void drain_steering(Turn& turn) {
    while (true) {
        auto signal = turn.inbox->receive_for(std::chrono::milliseconds(0));
        if (!signal) return;
        const auto* message = std::get_if<SteeringMessage>(&*signal);
        // Stream items are discarded here, so a drain during a live model call would lose parts of
        // its answer.
        if (message == nullptr) continue;
        if (auto text = steering_user_text(message->instruction)) apply_steering(turn, *message, std::move(*text));
    }
}

}  // namespace agent
