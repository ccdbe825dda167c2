#include "agent/tool_phase.hpp"

#include <utility>

#include "context/context_model.hpp"

namespace agent {

// Placeholder until tool dispatch lands: every call is answered with an
// error the model can read, so a turn with tool calls still completes its
// exchange and goes on to the next step.
void run_tool_phase(const ToolPhaseTurn& /*turn*/, const ToolPhaseAnswer& answer, ToolPhaseState& state) {
    std::vector<records::SingleToolObservation> observations;
    observations.reserve(answer.calls.size());
    for (const auto& call : answer.calls) {
        observations.push_back(records::SingleToolObservation{
            .call_id = call.id,
            .tool_name = call.name,
            .content = json::Value(json::Object{{"error", json::Value("tool execution is not available")}}),
            .is_error = true,
            .content_hash = std::nullopt,
        });
    }
    context::push_tool_exchange(state.context, answer.calls, observations);
    (void)send_agent_event(state.events, event::ToolExchangeCompleted{answer.calls, std::move(observations)});
}

}  // namespace agent
