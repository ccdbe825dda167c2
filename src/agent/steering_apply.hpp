#pragma once
// Putting steering instructions into a running turn's conversation.

#include <string>

#include "agent/steering.hpp"
#include "agent/turn.hpp"

namespace agent {

// Appends the user message, sends SteerApplied (the instruction exactly as
// received) and marks the next model call as continuing after steering.
void apply_steering(Turn& turn, const SteeringMessage& message, std::string user_text);

// Takes every waiting instruction without waiting, in arrival order, and
// applies those that are not blank. Stream items of abandoned model calls
// are dropped on the way.
void drain_steering(Turn& turn);

}  // namespace agent
