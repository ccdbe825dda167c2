#pragma once
// git_status: the branch and the changed, staged, untracked and conflicted
// paths of the repository around a workspace folder, from
// `git status --porcelain=v1 -b`.
//
// git runs under the process supervisor like any command: its own process
// group, standard input on the null device (ours is the protocol stream), a
// 30 s time limit and the call's cancellation. It runs without optional
// locks, so it never takes the index lock, and locked down as
// git_lockdown.hpp tells (after reading the repository's filter drivers), so
// a read-only tool never starts a program the repository configured.
//
// Unlike run_command and git_diff, a status sends no clean-up record to the
// turn, and a working folder that is missing or no folder is reported as git
// failing to start there.

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "tools/git_cli.hpp"
#include "tools/tool.hpp"

namespace tools {

// The result object's "branch" and "files" from git's output.
struct GitStatusParse {
    json::Value branch;  // null without a header line
    json::Array files;
};
GitStatusParse parse_porcelain_status(std::string_view output);

// The tool's work with the git program given (git_program() in the tool).
ToolOutcome run_git_status(const ToolWorkspace& workspace, json::Value arguments, const ToolInvocationContext& context,
                           const GitProgram& git);

class GitStatusTool final : public ContextualTool {
public:
    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] bool is_mutating() const override { return false; }
    [[nodiscard]] json::Value input_schema() const override;
    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const override;
};

}  // namespace tools
