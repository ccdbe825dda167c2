#pragma once
// What a read-only git run is told so that nothing the repository chose
// starts a program. The model can write the repository's configuration and
// attributes, so whatever they name must not run in a tool the user never
// approves.
//
// Most of it is fixed: the file-system monitor and hooks are off (git diff
// writes the index back after a refresh, which runs the index-change hook),
// and no transport is allowed (a partial clone would fetch a missing object
// with the repository's ssh command, upload-pack program or remote helper).
// Filter drivers are not: git 2.39 cannot be told to ignore the
// repository's attributes, so every driver named in the configuration of the
// repository and of each checked-out submodule (whose dirtiness git checks
// with a git status of its own) gets empty commands and is not required. A
// submodule shown as a diff is diffed by a git inside it that honours that
// repository's external diff and text conversion; it is shown as a log
// instead. Files a filter would have rewritten are then compared as they are
// on disk.
//
// The settings reach git as GIT_CONFIG_COUNT/KEY/VALUE entries rather than
// "-c name=value" arguments: a driver's name may hold "=", which "-c" would
// take for the end of the name; and git passes both forms on to the git it
// starts in a submodule.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/git_cli.hpp"
#include "tools/git_confinement.hpp"
#include "tools/tool.hpp"

namespace tools {

// What matters in the configuration a git run reads.
struct GitConfigFindings {
    std::set<std::string> filter_drivers;
    // The last value of diff.submodule, when any.
    std::optional<std::string> diff_submodule;
};

// The pattern of the keys asked of `git config --get-regexp`.
inline constexpr std::string_view kLockdownConfigPattern = "^filter\\.|^diff\\.submodule$";

// Adds what `git config --null --get-regexp` printed: entries "key\nvalue"
// or "key" (no value), each ended by a NUL. A driver's name is everything
// between "filter." and the last dot, dots included.
void add_config_listing(std::string_view listing, GitConfigFindings& findings);

// The paths of the submodule entries (mode 160000) in the output of
// `git ls-files -z --stage`.
std::vector<std::string> gitlink_paths(std::string_view listing);

using GitSettings = std::vector<std::pair<std::string, std::string>>;

// The settings every git run gets, and those the findings call for.
GitSettings fixed_lockdown_settings();
GitSettings lockdown_settings(const GitConfigFindings& findings);

// git_environment() with the settings as GIT_CONFIG_KEY_n/VALUE_n entries
// numbered from `first` (the count the agent's own environment already
// gives, so its entries stay) and GIT_CONFIG_COUNT raised to match.
std::map<std::string, std::string> git_environment_with(const GitSettings& settings, std::size_t first);

// What the tool's own git run is given.
struct LockedDownGit {
    std::map<std::string, std::string> environment;
    // The rules that keep it to the folders checked.
    GitReadRules rules;
};

// Refuses a repository whose work tree or git folder lies elsewhere
// (git_layout.hpp), and a checked-out submodule whose repository does, then
// reads the filter drivers of the repository around the call's folder and
// of its checked-out submodules, nested ones included, and gives the
// environment of the tool's own git run and the rules that keep it to the
// folders checked. No query runs unconfined but the listing of the user's
// and the system's configuration files, which reads nothing of the
// workspace; every other runs under the rules, as far as they are built. A
// query that fails is the tool's failure, reported as git_failure() would
// (with `failed_prefix`). A repository one of whose paths holds a line
// break, which git's answer of where it reads cannot carry, is
// ExecutionFailed "'{path}' holds a line break, which git's answer cannot
// carry: git cannot read the repository", naming the folder found that
// holds it (or, when git reports another, "A path of the repository at
// '{folder}' holds a line break, ..."). These queries send no clean-up
// record of their own unless their process group could not be confirmed
// gone.
std::expected<LockedDownGit, ToolError> lock_down_git(const GitCall& call, const std::filesystem::path& folder,
                                                      std::uint64_t stderr_cap, std::string_view failed_prefix);

}  // namespace tools
