/*
 * Carries out the steps the git tools have in common. git_program finds the executable, git_folder
 * settles the working folder, run_git starts the child under the supervisor, and git_failure words
 * the error of a run that ended badly. Failures to find or start git share one error kind, so a
 * caller need not tell them apart.
 */
#include "tools/git_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/io_error.hpp"
#include "tools/git_confinement.hpp"
#include "tools/path_guard.hpp"

namespace tools {

// Takes the first match in search order. For ":bin:/usr/bin" and "git" the empty entry and "bin"
// are skipped, and only "/usr/bin/git" is tried.
std::expected<std::string, std::string> find_on_absolute_path(std::string_view name, std::string_view search_path) {
    while (true) {
        const auto colon = search_path.find(':');
        const auto entry = search_path.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            const std::string candidate = (std::filesystem::path(entry) / name).string();
            struct stat info {};
            // The regular-file test is needed because a directory with its execute bit set also
            // passes access(). stat follows links, so a link to an executable counts.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        // No colon left means the entry just tried was the last; without this stop, npos + 1 would
        // wrap to 0 and the loop would never end.
        if (colon == std::string_view::npos) break;
        search_path.remove_prefix(colon + 1);
    }
    return std::unexpected(platform::IoError{ENOENT}.to_string());
}

const GitProgram& git_program() {
    // Initialized once, even with several threads calling; a later change of PATH has no effect,
    // and a failed lookup is kept as well.
    static const auto found = [] {
        const char* path = std::getenv("PATH");
        return find_on_absolute_path("git", path != nullptr ? path : "");
    }();
    return found;
}

const std::map<std::string, std::string>& git_environment() {
    static const std::map<std::string, std::string> environment{
        {"GIT_ALLOW_PROTOCOL", ""},
        {"GIT_OPTIONAL_LOCKS", "0"},
        {"GIT_TERMINAL_PROMPT", "0"},
    };
    return environment;
}

bool mentions_not_a_git_repository(std::string_view stderr_text) {
    constexpr std::string_view phrase = "not a git repository";
    // tolower is undefined for negative values, which bytes above 127 become where char is signed.
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return !std::ranges::search(stderr_text, phrase, {}, lower, lower).empty();
}

std::expected<std::filesystem::path, ToolError> git_folder(const ToolWorkspace& workspace,
                                                           const std::optional<std::string>& cwd) {
    // Only a requested folder goes through the path guard; the workspace root is returned as it
    // is.
    if (!cwd) return workspace.root;
    return resolve_workspace_path(workspace, *cwd);
}

std::expected<CompletedCommand, ToolError> run_git(const GitCall& call, const GitReadRules& rules,
                                                   std::vector<std::string> args, std::uint64_t stdout_cap,
                                                   std::uint64_t stderr_cap,
                                                   std::map<std::string, std::string> environment) {
    // A failed lookup is reported here, before any process is started.
    if (!call.git) return std::unexpected(ToolError::git_unavailable("Failed to execute Git CLI: " + call.git.error()));
    const records::RunCommandInput input{"git", std::move(args), call.cwd, kGitTimeoutMs, std::move(environment)};
    const SupervisedCommandLine line{input, *call.git, rules.confinement(), stdout_cap, stderr_cap, call.unusable_folder};
    auto done = run_supervised(line, call.workspace, call.context, call.start);
    // Only a failed start is reworded; other errors, such as those of the supervisor, keep their
    // kind and text.
    if (!done && done.error().kind == ToolErrorKind::SpawnFailed) {
        return std::unexpected(ToolError::git_unavailable("Failed to execute Git CLI: " + done.error().detail));
    }
    return done;
}

ToolError git_failure(const SupervisedRun& run, const std::filesystem::path& folder, std::string_view failed_prefix) {
    const auto& stderr_text = run.stderr_text.text;
    // Tested before the general case, because otherwise a missing repository would surface as a
    // plain process failure with its exit code.
    if (mentions_not_a_git_repository(stderr_text)) {
        return ToolError::not_git_repository("Directory '" + folder.string() + "' is not a Git repository");
    }
    return ToolError::process_failed(std::string(failed_prefix) + stderr_text, run.exit_code);
}

}  // namespace tools
