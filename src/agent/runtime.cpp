/*
 * Names the states of a turn, judges the moves between them and carries them out, with
 * transition() storing the new state whatever the verdict.
 */
#include "agent/runtime.hpp"

#include <array>

#include "platform/log.hpp"

namespace agent {

std::string_view to_string(TurnState state) {
    // Indexed by the enumerator's value, so the order must follow TurnState: ExecutingTools is 2
    // and finds the third name. at() throws for a value past the end.
    static constexpr std::array<std::string_view, 6> names = {"Created",   "CallingModel", "ExecutingTools",
                                                              "Completed", "Failed",       "Cancelled"};
    return names.at(static_cast<std::size_t>(state));
}

bool is_terminal(TurnState state) {
    return state == TurnState::Completed || state == TurnState::Failed || state == TurnState::Cancelled;
}

bool is_valid_transition(TurnState current, TurnState next) {
    switch (current) {
        case TurnState::Created:
            return next == TurnState::CallingModel;
        case TurnState::CallingModel:
        case TurnState::ExecutingTools:
            return next != current;
        case TurnState::Completed:
        case TurnState::Failed:
        case TurnState::Cancelled:
            return false;
    }
    return false;
}

void transition(TurnState& state, TurnState next) {
    if (!is_valid_transition(state, next)) {
        // Logged before the assignment, while state still holds the old value the message names.
        platform::log::warn("Invalid turn state transition: {} -> {}", to_string(state), to_string(next));
    }
    state = next;
    platform::log::debug("Turn state: {}", to_string(state));
}

}  // namespace agent
