#include "app/benchmark_allowlist.hpp"

#include <algorithm>

namespace app {

std::expected<std::set<std::string>, std::string> check_benchmark_allowlist(std::span<const std::string> names) {
    if (names.empty()) return std::unexpected(std::string("Benchmark mode requires --benchmark-allowed-tools"));

    std::set<std::string> allowed(names.begin(), names.end());
    if (allowed.size() != names.size()) {
        return std::unexpected(std::string("Benchmark tool allowlist contains duplicate tool names"));
    }

    for (const std::string& name : allowed) {
        if (name == kAskUserTool) continue;
        if (std::find(kRegistryToolNames.begin(), kRegistryToolNames.end(), name) == kRegistryToolNames.end()) {
            return std::unexpected("Benchmark tool allowlist contains unknown tool '" + name + "'");
        }
    }
    return allowed;
}

}  // namespace app
