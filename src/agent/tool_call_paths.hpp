#pragma once
// The workspace paths a tool call names in its arguments: what decides
// which AGENTS.md files apply to the call.

#include <string>
#include <vector>

#include "records/context_records.hpp"

namespace agent {

// By tool name: `path` of read_file, edit_file, write_file and list_files;
// `path` of each element of read_files' `requests` and apply_edits' `files`;
// search_text's `path_pattern`; run_command's `cwd`; git_diff's `cwd`, then
// each of its `paths`. Only strings that are not blank are taken, unchanged.
// Arguments that are not JSON name no paths.
std::vector<std::string> collect_tool_call_paths(const records::AssistantToolCall& call);

// The paths of every call, in call order.
std::vector<std::string> collect_response_tool_paths(const std::vector<records::AssistantToolCall>& calls);

}  // namespace agent
