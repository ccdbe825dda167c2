#pragma once
// Where a read-only git run takes its repository from, and whether that
// stays with the workspace.
//
// git finds a `.git` entry in the working folder or above it, but what it
// then reads need not be there: `core.worktree` moves the work tree
// anywhere (git status lists, and git diff prints, the files of that
// folder), a `.git` file or link names a git folder anywhere (its index and
// staged changes are shown), and a `commondir` file in a git folder borrows
// another repository's objects and refs. A downloaded archive can carry all
// of these, and the git tools run without the user's approval, so before
// git runs the tool asks git where it would read and refuses
// (AccessDenied, naming that place) when:
//   - git reports a work tree other than the folder that holds the `.git`
//     entry it found;
//   - that `.git` entry is a file or a link to a git folder outside the
//     workspace root, and the git folder does not name the entry back;
//   - the git folder borrows a common folder outside the workspace root,
//     and does not name the entry back, or itself lies inside the root (a
//     submodule's git folder names its entry back, but that vouches only
//     for the git folder, not for what it borrows);
//   - in a git folder inside the workspace root, what git reads to show
//     the repository (HEAD, refs, index, objects, submodules' repositories)
//     holds a symbolic link, or leads through links that stay inside to
//     one, whose target lies outside the root: git would read another
//     repository's refs, index or objects as this one's and show its files.
// A git folder names its entry back as git's own linked worktrees do (its
// "gitdir" file holds the path of the entry) and as submodules do (its
// `core.worktree` resolves to the entry's folder). A repository around the
// workspace, whose `.git` is a folder, is shown as it always was.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.hpp"

namespace tools {

// What git reports of the repository around a folder, as absolute paths.
struct GitLayout {
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;
    // None when the repository has no work tree there (a bare repository,
    // or a folder inside the git folder).
    std::optional<std::filesystem::path> work_tree;
};

// The arguments of the query whose answer parse_git_layout reads. It reads
// configuration only and starts no program.
std::vector<std::string> git_layout_query();

// The layout from the query's standard output; `exited_zero` tells whether
// the query succeeded. git prints the two git folders and then fails when
// there is no work tree. None when the output is not that (not a
// repository, or a path holding a line break).
std::optional<GitLayout> parse_git_layout(std::string_view output, bool exited_zero);

// The `core.worktree` a git folder's own configuration file sets, if any,
// or why it could not be read.
using WorktreeSetting =
    std::function<std::expected<std::optional<std::string>, ToolError>(const std::filesystem::path& git_dir)>;

// The folders git reads the repository from (the git folder, the common
// folder and the work tree, as real paths) when git, run in `folder` (an
// existing folder under the workspace root), reads only from the repository
// the folder belongs to; otherwise AccessDenied with the work tree, git
// folder, link target or alternate object folder that lies elsewhere (or
// the error of reading a `core.worktree`).
std::expected<std::vector<std::filesystem::path>, ToolError> check_git_layout(const GitLayout& layout, const ToolWorkspace& workspace,
                                                const std::filesystem::path& folder,
                                                const WorktreeSetting& worktree_setting);

}  // namespace tools
