#pragma once
// The workspace paths a tool call names in its arguments: what decides
// which AGENTS.md files apply to the call.

#include <string>
#include <vector>

#include "agent/tool_arguments.hpp"
#include "records/context_records.hpp"

namespace agent {

// The paths of every call, in call order, by the gate's rule (gating.hpp),
// read from each call's parsed arguments (`arguments`, in the same order).
// Arguments that are not JSON name no paths.
std::vector<std::string> collect_response_tool_paths(const std::vector<records::AssistantToolCall>& calls,
                                                     const std::vector<ParsedArguments>& arguments);

}  // namespace agent
