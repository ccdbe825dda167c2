#pragma once
// How the results of one answer's tool calls go back to the model: one
// exchange block in answer order, then any texts the runtime's tools want
// the model to read next.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "json/value.hpp"
#include "records/context_records.hpp"

namespace agent {

// One call's result as the phase collects it.
struct PendingObservation {
    std::string call_id;
    std::string tool_name;
    std::uint64_t position = 0;  // in the model's answer
    bool succeeded = false;
    records::ToolContent content;  // the result, or {"error": text}
};

struct ToolExchangeInput {
    const std::vector<records::AssistantToolCall>& calls;
    std::vector<PendingObservation> observations;
    std::vector<std::string> pending_context_texts;
    // Calls whose arguments ToolExchangeCompleted shows as "{}".
    std::set<std::string> redacted_call_ids;
};

// Appends the exchange block (arguments as the model sent them) and one user
// message per pending text to the context, then sends ToolExchangeCompleted.
// Returns the observations as recorded.
std::vector<records::SingleToolObservation> assemble_tool_exchange(ToolExchangeInput input,
                                                                   records::AgentContext& context,
                                                                   AgentEventSender& events);

}  // namespace agent
