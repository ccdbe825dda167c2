#pragma once
// The tool allowlist of benchmark mode, checked before anything is created
// under the storage root so that a refused start leaves no trace.

#include <array>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace app {

// The built-in tools a benchmark may allow. The tool registry will own this
// list once it exists; until then it lives here, next to its only reader.
inline constexpr std::array<std::string_view, 10> kRegistryToolNames = {
    "read_file",  "read_files",  "write_file", "edit_file", "apply_edits",
    "list_files", "search_text", "run_command", "git_status", "git_diff",
};

// Not a registry tool but always allowed: it asks the front end, and touches
// neither the workspace nor the network.
inline constexpr std::string_view kAskUserTool = "ask_user";

// The allowlist as a set, or the reason to refuse the start:
//   "Benchmark mode requires --benchmark-allowed-tools"
//   "Benchmark tool allowlist contains duplicate tool names"
//   "Benchmark tool allowlist contains unknown tool '{}'"
// The unknown name reported is the first in byte order, so the message does
// not depend on how the names were spread over the options.
std::expected<std::set<std::string>, std::string> check_benchmark_allowlist(std::span<const std::string> names);

}  // namespace app
