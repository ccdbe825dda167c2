#include "agent/steering.hpp"

#include <chrono>
#include <utility>

#include "agent/steering_apply.hpp"
#include "context/context_model.hpp"
#include "json/utf8.hpp"

namespace agent {

std::optional<std::string> steering_user_text(std::string_view instruction) {
    const std::string_view trimmed = json::trim_unicode_space(instruction);
    if (trimmed.empty()) return std::nullopt;
    std::string text = "Steering instruction: ";
    text += trimmed;
    return text;
}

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
        if (message == nullptr) continue;
        if (auto text = steering_user_text(message->instruction)) apply_steering(turn, *message, std::move(*text));
    }
}

}  // namespace agent
