#pragma once
// What the git tools share: where the git program is, the environment every
// git child gets, and how git says that a folder is not a repository.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/run_command.hpp"
#include "tools/tool.hpp"

namespace tools {

// The git program as an absolute path, or why there is none.
using GitProgram = std::expected<std::string, std::string>;

// The git program as an absolute path, or the system's error text when there
// is none. Looked up once per process, and only in the absolute entries of
// PATH: an empty or relative entry would find a "git" planted in the
// workspace, which the model can write.
const GitProgram& git_program();

// The lookup behind git_program, for any name and search path.
std::expected<std::string, std::string> find_on_absolute_path(std::string_view name, std::string_view search_path);

// Set on every git child: no credential prompt, no optional index lock, and
// no transport at all (GIT_ALLOW_PROTOCOL empty), so that nothing a
// repository configures for fetching ever runs.
const std::map<std::string, std::string>& git_environment();

// Whether git's standard error says the folder is not in a repository. git
// 2.39 writes "Not a git repository" in some commands and "not a git
// repository" in others, so letter case is ignored.
bool mentions_not_a_git_repository(std::string_view stderr_text);

inline constexpr std::uint64_t kGitTimeoutMs = 30'000;

// No cap on an output that is parsed line by line: it must arrive whole.
inline constexpr std::uint64_t kGitUncapped = std::numeric_limits<std::uint64_t>::max();

// The folder a git tool works in: the requested one through the path guard,
// or the workspace root.
std::expected<std::filesystem::path, ToolError> git_folder(const ToolWorkspace& workspace,
                                                           const std::optional<std::string>& cwd);

// What every git run of one tool call shares.
struct GitCall {
    const GitProgram& git;
    // The working folder as requested, relative to the workspace root.
    const std::optional<std::string>& cwd;
    UnusableFolder unusable_folder;
    const ToolWorkspace& workspace;
    const ToolInvocationContext& context;
    std::chrono::steady_clock::time_point start;
};

class GitReadRules;

// Runs `git` (the call's program) with the arguments under the supervisor,
// in the call's folder, with the environment given (git_environment() and
// more), reading only what `rules` allow (git_confinement.hpp). A git that
// cannot be found or started is GitUnavailable "Failed to execute Git CLI:
// {}" (with UnusableFolder::SpawnFailed, so is a folder it cannot start
// in); every other error of the supervised run comes back unchanged.
std::expected<CompletedCommand, ToolError> run_git(const GitCall& call, const GitReadRules& rules,
                                                   std::vector<std::string> args, std::uint64_t stdout_cap,
                                                   std::uint64_t stderr_cap,
                                                   std::map<std::string, std::string> environment);

// The error of a git run that did not exit with 0: NotGitRepository
// "Directory '{folder}' is not a Git repository" when standard error says
// so, otherwise ProcessFailed "{failed_prefix}{standard error}" with git's
// exit code (none after a signal).
ToolError git_failure(const SupervisedRun& run, const std::filesystem::path& folder, std::string_view failed_prefix);

}  // namespace tools
