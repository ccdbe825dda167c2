#pragma once
// git_diff: the diff of the unstaged (or staged) changes of the repository
// around a workspace folder, optionally limited to some paths.
//
// git runs under the process supervisor with a 30 s time limit and the
// call's cancellation. The working folder passes the workspace path guard;
// the path filters reach git as given, after "--", so git reads them as
// pathspecs relative to that folder (globs and magic included) and refuses
// any that leads out of the repository. Two filters get a third that
// matches nothing, so that git never reads them as two files to compare.
// Like git_status, it runs locked down as git_lockdown.hpp tells, after
// reading the repository's filter drivers.

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "tools/git_cli.hpp"
#include "tools/tool.hpp"

namespace tools {

inline constexpr std::uint64_t kGitDiffStdoutCap = 512'000;
inline constexpr std::uint64_t kGitDiffStderrCap = 131'072;

// The tool's work with the git program given (git_program() in the tool).
ToolOutcome run_git_diff(const ToolWorkspace& workspace, json::Value arguments, const ToolInvocationContext& context,
                         const GitProgram& git);

class GitDiffTool final : public ContextualTool {
public:
    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] bool is_mutating() const override { return false; }
    [[nodiscard]] json::Value input_schema() const override;
    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const override;
};

}  // namespace tools
