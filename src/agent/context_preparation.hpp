#pragma once
// Before every model call the turn's context and the step's tools become
// the compiled model input, which must fit the turn's budget.

#include <optional>
#include <vector>

#include "agent/turn.hpp"
#include "context/context_engine.hpp"
#include "records/tool_definition.hpp"

namespace agent {

// The compiled input of this step, or absent when the turn has ended
// (TurnCancelled, or ContextHardBudgetOverflow and TurnFailed).
//
// The context is compiled as it stands: a context that does not fit its
// hard budget ends the turn with the engine's over-budget text. On success
// the turn continues from the compiled blocks.
std::optional<context::CompiledContext> prepare_step_context(Turn& turn,
                                                             const std::vector<records::ToolDefinition>& tools);

}  // namespace agent
