#pragma once
// The tool allowlist of benchmark mode, checked before anything is created
// under the storage root so that a refused start leaves no trace.

#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tools/registry.hpp"

namespace app {

// Not a registry tool but always allowed: it asks the front end, and touches
// neither the workspace nor the network.
inline constexpr std::string_view kAskUserTool = "ask_user";

// The allowlist as a set, or the reason to refuse the start. Every name but
// ask_user must be one of `registered` (exact, case-sensitive):
//   "Benchmark mode requires --benchmark-allowed-tools"
//   "Benchmark tool allowlist contains duplicate tool names"
//   "Benchmark tool allowlist contains unknown tool '{}'"
// The unknown name reported is the first in byte order, so the message does
// not depend on how the names were spread over the options.
std::expected<std::set<std::string>, std::string> check_benchmark_allowlist(std::span<const std::string> names,
                                                                            const tools::ToolNameSet& registered);

// The same against the names of the built-in tool registry.
std::expected<std::set<std::string>, std::string> check_benchmark_allowlist(std::span<const std::string> names);

}  // namespace app
