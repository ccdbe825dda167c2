#pragma once
// The agent loop of one turn: setup, then steps of one model call each and
// the tool phase of every answer with tool calls, until a terminal event.

#include "agent/turn.hpp"

namespace agent {

// Runs the turn to its terminal event, which is always the last event sent.
void run_turn(Turn& turn);

}  // namespace agent
