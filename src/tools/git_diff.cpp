#include "tools/git_diff.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/try.hpp"
#include "tools/git_cli.hpp"
#include "tools/git_lockdown.hpp"
#include "tools/input_schema.hpp"

namespace tools {
namespace {

// git diff reads exactly two paths, one of them outside the repository (or
// any two, outside a repository), as a comparison of two files anywhere on
// the machine. A third pathspec that matches nothing (the repository's own
// folder is never a tracked path) keeps the call a diff of the repository:
// git then refuses a path outside it.
constexpr std::string_view kInertPathspec = ":(top,exclude,literal).git";
constexpr std::string_view kDiffFailed = "Git diff failed: ";

}  // namespace

ToolOutcome run_git_diff(const ToolWorkspace& workspace, json::Value arguments, const ToolInvocationContext& context,
                         const GitProgram& git) {
    const auto start = std::chrono::steady_clock::now();
    auto input = VEZ_TRY(read_arguments<records::GitDiffInput>(std::move(arguments)));
    auto folder = VEZ_TRY(git_folder(workspace, input.cwd));

    const bool staged = input.staged.value_or(false);
    std::vector<std::string> args{"--no-pager", "-c",           "core.fsmonitor=false", "diff",
                                  "--no-ext-diff", "--no-textconv", "--no-color"};
    if (staged) args.emplace_back("--staged");
    if (input.paths) {
        args.emplace_back("--");
        args.insert(args.end(), input.paths->begin(), input.paths->end());
        if (input.paths->size() == 2) args.emplace_back(kInertPathspec);
    }

    const GitCall call{git, input.cwd, UnusableFolder::InvalidInput, workspace, context, start};
    auto locked = VEZ_TRY(lock_down_git(call, folder, kGitDiffStderrCap, kDiffFailed));
    auto done = VEZ_TRY(run_git(call, locked.rules, std::move(args), kGitDiffStdoutCap, kGitDiffStderrCap,
                                std::move(locked.environment)));
    auto& run = done.run;
    if (run.exit_code != 0) return std::unexpected(git_failure(run, folder, kDiffFailed));

    json::Value content = json::Object{
        {"diff", std::move(run.stdout_text.text)},
        {"original_bytes", run.stdout_text.original_bytes},
        {"staged", staged},
        {"truncated", run.stdout_text.truncated || run.stderr_text.truncated},
    };
    return ToolResult{std::move(content), std::nullopt, done.duration_ms};
}

std::string_view GitDiffTool::name() const { return "git_diff"; }

std::string_view GitDiffTool::description() const { return "Returns Git diff output for working tree or staged changes."; }

json::Value GitDiffTool::input_schema() const {
    return schema::object({
        {"staged", schema::property("boolean", "Inspect staged index diff if true, otherwise working directory diff")},
        {"paths", schema::array_of(schema::property("string"), "Optional path filters")},
        {"cwd", schema::property("string", "Optional relative working directory within workspace")},
    });
}

ToolOutcome GitDiffTool::execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                            ToolInvocationContext context) const {
    return run_git_diff(workspace, std::move(arguments), context, git_program());
}

}  // namespace tools
