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
// (TurnCancelled, or TurnFailed after the events that explain it).
//
// With automatic compaction on, old tool output is compacted first and, when
// the context is still close to its budget, older history is replaced by a
// model-written summary (at most 24 summary requests in a turn, none again
// for a context whose summary was refused). With it off, the context is only
// measured against its budget. On success the turn continues from the
// compiled blocks; on failure its context is left as it was.
std::optional<context::CompiledContext> prepare_step_context(Turn& turn,
                                                             const std::vector<records::ToolDefinition>& tools);

}  // namespace agent
