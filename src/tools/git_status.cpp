/*
 * Answers a git status request by running git under the lockdown rules and turning its porcelain
 * text into JSON. A run resolves the folder, has the repository checked, and then starts git with
 * the rules and environment that check returned. Its output goes to a line parser, which takes the
 * branch from the header and splits other lines into two code letters and a path. The tool class
 * at the end only describes itself and forwards to that run.
 */
#include "tools/git_status.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "json/utf8.hpp"
#include "platform/try.hpp"
#include "tools/git_cli.hpp"
#include "tools/git_lockdown.hpp"
#include "tools/input_schema.hpp"

namespace tools {
namespace {

// Shared by the lockdown queries and the status run, so a failure reads the same whichever git
// reported it.
constexpr std::string_view kStatusFailed = "Git status failed: ";

// The order of the tests decides mixed codes: "AU" is conflicted before A is looked at, "AD" is
// added, but "MD" and "RD" are deleted because y is tested before R and M. Codes with no case of
// their own, such as " M", end as modified.
std::string_view status_word(char x, char y) {
    if (x == 'U') return "conflicted";
    if (x == '?') {
        if (y == 'U') return "conflicted";
        if (y == 'D') return "deleted";
        if (y == '?') return "untracked";
        return "modified";
    }
    if (y == 'U') return "conflicted";
    if (x == 'A') return y == 'A' ? "conflicted" : "added";
    if (x == 'D') return y == 'D' ? "conflicted" : "deleted";
    if (y == 'D') return "deleted";
    if (x == 'R') return "renamed";
    if (x == 'M') return "staged_modified";
    return "modified";
}

// Strips each end on its own, since the quotes may no longer be paired: from "a b" -> "c d" the
// caller has already cut the outermost two, leaving "c d with only its opening quote.
std::string_view trim_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// The path of an entry: quotes around the whole removed, and of a rename or
// copy only the new name. git's escapes inside quotes are left as they are.
std::string entry_path(std::string_view rest) {
    auto path = json::trim_unicode_space(rest);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (const auto arrow = path.rfind(" -> "); arrow != std::string_view::npos) {
        path = trim_quotes(path.substr(arrow + 4));
    }
    return std::string(path);
}

// The branch of a "## " header: the name before "..." and before a space.
// A repository without commits says "No commits yet on <branch>" (older git
// "Initial commit on <branch>"); its branch is the name after that.
std::string header_branch(std::string_view header) {
    // Must come before the cut at a space, which would otherwise leave "No" as the branch.
    for (const std::string_view unborn : {"No commits yet on ", "Initial commit on "}) {
        if (header.starts_with(unborn)) {
            header.remove_prefix(unborn.size());
            break;
        }
    }
    // "main...origin/main [ahead 1]" gives "main"; with no upstream the search finds nothing and
    // the whole name stays.
    header = header.substr(0, header.find("..."));
    header = header.substr(0, header.find(' '));
    return std::string(header);
}

}  // namespace

GitStatusParse parse_porcelain_status(std::string_view output) {
    GitStatusParse parsed{nullptr, {}};
    while (!output.empty()) {
        const auto newline = output.find('\n');
        auto line = output.substr(0, newline);
        output = newline == std::string_view::npos ? std::string_view{} : output.substr(newline + 1);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Two codes and a separator need three characters; this also keeps the indexing and
        // substr(3) below in range.
        if (line.size() < 3) continue;
        if (line.starts_with("## ")) {
            parsed.branch = header_branch(line.substr(3));
            continue;
        }
        const char x = line[0];
        const char y = line[1];
        // The raw codes are kept beside the word because it merges cases: "MM" and "M " are both
        // staged_modified.
        parsed.files.push_back(json::Object{
            {"index_code", std::string(1, x)},
            {"path", entry_path(line.substr(3))},
            {"status", status_word(x, y)},
            {"worktree_code", std::string(1, y)},
        });
    }
    return parsed;
}

ToolOutcome run_git_status(const ToolWorkspace& workspace, json::Value arguments, const ToolInvocationContext& context,
                           const GitProgram& git) {
    const auto start = std::chrono::steady_clock::now();
    auto input = VEZ_TRY(read_arguments<records::GitStatusInput>(std::move(arguments)));
    auto folder = VEZ_TRY(git_folder(workspace, input.cwd));

    ToolInvocationContext quiet = context;
    quiet.process_output.reset();
    const GitCall call{git, input.cwd, UnusableFolder::SpawnFailed, workspace, quiet, start};
    // Has to precede the status run, which needs the rules and environment it yields; a refused
    // repository ends the call here.
    auto locked = VEZ_TRY(lock_down_git(call, folder, kGitUncapped, kStatusFailed));
    auto done = VEZ_TRY(run_git(call, locked.rules, {"-c", "core.fsmonitor=false", "status", "--porcelain=v1", "-b"},
                                kGitUncapped, kGitUncapped, std::move(locked.environment)));
    const auto& run = done.run;
    if (run.exit_code != 0) return std::unexpected(git_failure(run, folder, kStatusFailed));

    auto parsed = parse_porcelain_status(run.stdout_text.text);
    json::Value content = json::Object{
        {"branch", std::move(parsed.branch)},
        {"files", std::move(parsed.files)},
        {"is_git_repo", true},
    };
    return ToolResult{std::move(content), std::nullopt, elapsed_ms(start)};
}

std::string_view GitStatusTool::name() const { return "git_status"; }

std::string_view GitStatusTool::description() const {
    return "Returns normalized Git repository status information (branch, modified, staged, untracked, conflicted "
           "files).";
}

json::Value GitStatusTool::input_schema() const {
    return schema::object({{"cwd", schema::property("string", "Optional relative working directory within workspace")}});
}

ToolOutcome GitStatusTool::execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                              ToolInvocationContext context) const {
    return run_git_status(workspace, std::move(arguments), context, git_program());
}

}  // namespace tools
