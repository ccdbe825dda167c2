// The turn's state machine: which moves are allowed, and that a move it does
// not allow is still carried out (it is only logged).
#include <gtest/gtest.h>

#include "agent/runtime.hpp"

namespace {

using agent::TurnState;

// One row of the table below: a pair of states and whether is_valid_transition must accept the
// move.
struct Move {
    TurnState from;
    TurnState to;
    bool valid;
};

// Each row checks two things: the predicate agrees with the table, and transition assigns the
// target whatever the predicate says. Created to Failed, for example, expects false and still
// leaves state equal to Failed. The table samples the pairs and does not list them all.
TEST(TurnStateTest, TransitionTable) {
    const Move moves[] = {
        {TurnState::Created, TurnState::CallingModel, true},
        {TurnState::Created, TurnState::ExecutingTools, false},
        {TurnState::Created, TurnState::Failed, false},
        {TurnState::CallingModel, TurnState::CallingModel, false},
        {TurnState::CallingModel, TurnState::ExecutingTools, true},
        {TurnState::CallingModel, TurnState::Cancelled, true},
        {TurnState::ExecutingTools, TurnState::CallingModel, true},
        {TurnState::ExecutingTools, TurnState::ExecutingTools, false},
        {TurnState::ExecutingTools, TurnState::Completed, true},
        {TurnState::Completed, TurnState::Failed, false},
        {TurnState::Completed, TurnState::Completed, false},
        {TurnState::Cancelled, TurnState::CallingModel, false},
    };
    for (const auto& move : moves) {
        // Every row fails at the same source line, so the trace names the pair that broke.
        SCOPED_TRACE(std::string(agent::to_string(move.from)) + " -> " + std::string(agent::to_string(move.to)));
        EXPECT_EQ(agent::is_valid_transition(move.from, move.to), move.valid);
        // transition changes its argument in place, so each row works on its own copy.
        TurnState state = move.from;
        agent::transition(state, move.to);
        EXPECT_EQ(state, move.to);  // carried out even when not allowed
    }
}

TEST(TurnStateTest, NamesAndTerminalStates) {
    EXPECT_EQ(agent::to_string(TurnState::ExecutingTools), "ExecutingTools");
    EXPECT_TRUE(agent::is_terminal(TurnState::Failed));
    EXPECT_FALSE(agent::is_terminal(TurnState::CallingModel));
    // Pins the default of 64, so changing it has to be a deliberate edit here too.
    EXPECT_EQ(agent::RuntimeLimits{}.max_total_tool_calls, 64U);
}

}  // namespace
