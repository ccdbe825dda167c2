/*
 * Checks the tool names given for a benchmark run and returns them as a set, or the text of the
 * first rule they break.
 */
#include "app/benchmark_allowlist.hpp"

namespace app {

std::expected<std::set<std::string>, std::string> check_benchmark_allowlist(std::span<const std::string> names,
                                                                            const tools::ToolNameSet& registered) {
    if (names.empty()) return std::unexpected(std::string("Benchmark mode requires --benchmark-allowed-tools"));

    std::set<std::string> allowed(names.begin(), names.end());
    // A set drops repeats, so a smaller size reveals them: a, b, a is three names but two entries.
    if (allowed.size() != names.size()) {
        return std::unexpected(std::string("Benchmark tool allowlist contains duplicate tool names"));
    }

    for (const std::string& name : allowed) {
        if (name == kAskUserTool) continue;
        if (!registered.contains(name)) {
            return std::unexpected("Benchmark tool allowlist contains unknown tool '" + name + "'");
        }
    }
    return allowed;
}

// Builds a registry of the built-in tools just to read its names.
std::expected<std::set<std::string>, std::string> check_benchmark_allowlist(std::span<const std::string> names) {
    return check_benchmark_allowlist(names, tools::ToolRegistry::with_builtin_tools().tool_names());
}

}  // namespace app
