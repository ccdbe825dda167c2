#pragma once
// What a git child may read.
//
// The layout check (git_layout.hpp) looks at the repository by path before
// git runs, and git then reads it by path again: a local process that swaps
// `.git` for a link or a file naming another repository's git folder, or
// swaps a `commondir`, `objects/info/alternates` or index inside the git
// folder, between the two, would have git show that repository's files. So
// the tool's own git runs confined with Landlock: it can read only beneath
// the workspace root, the work trees and git folders the check vouched for
// outside it (a repository around the workspace, a linked worktree's), and
// git's own files: the program, its exec path, the shared libraries and
// locale data, and the system and user configuration. Whatever is swapped
// in, anything else is unreadable to git and to whatever it starts: a
// `.git` leading elsewhere is no repository to git, and an alternate
// elsewhere lends no object, so git fails rather than show it.
//
// Where the kernel offers no Landlock, git runs unconfined, as the check
// alone leaves it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/read_confinement.hpp"
#include "platform/unique_fd.hpp"
#include "tools/git_layout.hpp"
#include "tools/tool.hpp"

namespace tools {

// Whether this kernel can confine a git child.
bool git_confinement_available();

// The arguments of the query whose answer own_configuration_files reads. It
// reads configuration only (following includes) and starts no program.
std::vector<std::string> configuration_origins_query();

// From the answer to configuration_origins_query (entries
// "scope\0origin\0key\nvalue\0"): each file a system or global entry came
// from, included files among them, and the absolute `core.excludesFile` and
// `core.attributesFile` those set, "~/" being `home`. git cannot go on
// without a configuration file it cannot read, so these are git's own; the
// repository's configuration names nothing git may read elsewhere.
std::vector<std::filesystem::path> own_configuration_files(std::string_view listing,
                                                           const std::filesystem::path& home);

// The rules a git run reads under: a Landlock ruleset of the workspace
// root, the files of `configuration` (own_configuration_files), and git's
// own files, with `program` the git program's path, widened to each folder
// of the repository found outside the root as it is vouched for. git's exec
// path, where it finds the git it starts in a submodule, is taken to be
// where git installs it beside the program (`<prefix>/libexec/git-core` or
// `<prefix>/lib/git-core` for `<prefix>/bin/git`), or GIT_EXEC_PATH. Where
// the kernel offers no Landlock the rules hold no ruleset and confine
// nothing.
class GitReadRules {
public:
    static std::expected<GitReadRules, ToolError> build(const ToolWorkspace& workspace,
                                                        const std::vector<std::filesystem::path>& configuration,
                                                        std::string_view program);

    // No rules, for the one git that runs before they exist because they
    // are built from its answer: the listing of configuration_origins_query,
    // run with GIT_DIR=/dev/null so that it reads no repository.
    static GitReadRules none_for_configuration_listing() { return GitReadRules(platform::UniqueFd{}); }

    // Lets the git runs under these rules read beneath `folder`: the folder
    // opened when it was found, not whatever its path names now.
    std::expected<void, ToolError> allow(const HeldFolder& folder);

    // What a git run under these rules is restricted with, valid while
    // they last.
    [[nodiscard]] platform::ReadConfinement confinement() const {
        return platform::ReadConfinement::by_ruleset(ruleset_);
    }

private:
    explicit GitReadRules(platform::UniqueFd ruleset) : ruleset_(std::move(ruleset)) {}
    platform::UniqueFd ruleset_;
};

}  // namespace tools
