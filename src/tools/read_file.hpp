#pragma once
// read_file: the text of one workspace file, or a window of its lines, with
// the SHA-256 of the whole file as its version token.

#include <chrono>
#include <cstdint>

#include "records/tool_inputs.hpp"
#include "tools/tool.hpp"
#include "tools/workspace_root.hpp"

namespace tools {

// The largest file read_file reads.
inline constexpr std::uint64_t read_file_max_bytes = 10'485'760;

// Reads one file as read_file does, through `root`, the workspace root
// opened for the call; `start` is when the call began, for the result's
// duration.
ToolOutcome read_workspace_file(const ToolWorkspace& workspace, const WorkspaceRoot& root,
                                const records::ReadFileInput& input, std::chrono::steady_clock::time_point start);

// The input schema of one read request (read_file, and each item of
// read_files).
json::Value read_file_request_schema();

std::shared_ptr<const Tool> make_read_file_tool();

}  // namespace tools
