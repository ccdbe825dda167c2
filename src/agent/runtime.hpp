#pragma once
// Where a turn's loop is, and the limits a turn runs under. The state is
// internal: it is only logged; the front end learns a turn's outcome from its
// terminal event. Starting a turn (the event channel, the detached turn task)
// builds on AgentEventChannel and is added together with the turn loop.

#include <cstdint>
#include <string_view>

namespace agent {

enum class TurnState : std::uint8_t { Created, CallingModel, ExecutingTools, Completed, Failed, Cancelled };

std::string_view to_string(TurnState state);

bool is_terminal(TurnState state);

// Whether the state machine allows the move: Created only to CallingModel;
// CallingModel and ExecutingTools to any state but themselves; nothing out
// of a terminal state, not even to itself.
bool is_valid_transition(TurnState current, TurnState next);

// Moves the turn. A move the state machine does not allow is logged as a
// warning and carried out all the same: a wrong bookkeeping step must never
// stop a turn.
void transition(TurnState& state, TurnState next);

// The fallbacks apply to callers that supply no limits at all; the request
// handler always supplies its own.
struct RuntimeLimits {
    std::uint64_t tool_call_permits = 8;  // calls of one batch that run at once
    std::uint32_t max_steps = 64;         // model calls of the turn; 0 = unlimited
    std::uint32_t max_total_tool_calls = 64;  // tool calls the model may request; 0 = unlimited
    bool automatic_compaction = true;

    friend bool operator==(const RuntimeLimits&, const RuntimeLimits&) = default;
};

}  // namespace agent
