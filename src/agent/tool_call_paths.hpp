#pragma once
// The workspace paths a tool call names in its arguments: what decides
// which AGENTS.md files apply to the call.

#include <string>
#include <vector>

#include "records/context_records.hpp"

namespace agent {

// The paths the call names, by the gate's rule (gating.hpp), read from its
// raw arguments. Arguments that are not JSON name no paths.
std::vector<std::string> collect_tool_call_paths(const records::AssistantToolCall& call);

// The paths of every call, in call order.
std::vector<std::string> collect_response_tool_paths(const std::vector<records::AssistantToolCall>& calls);

}  // namespace agent
