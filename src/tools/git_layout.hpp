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
// git runs the tool finds the repository itself, the way git does, and
// refuses (AccessDenied, naming that place) when:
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
//     repository's refs, index or objects as this one's and show its files;
//   - git, asked afterwards (confined to what was found), reports a git
//     folder other than the one found, or a work tree other than the folder
//     that holds the `.git` entry.
// A git folder names its entry back as git's own linked worktrees do (its
// "gitdir" file holds the path of the entry) and as submodules do (its
// `core.worktree` resolves to the entry's folder). A repository around the
// workspace, whose `.git` is a folder, is shown as it always was.
//
// Every folder found outside the root is opened once, without following a
// link, and held: the check reads beneath it through that descriptor, and
// the confinement (git_confinement.hpp) is given the same descriptor, so a
// folder moved into the same path afterwards is neither checked nor
// readable to git. The files git opens by itself before anything could stop
// it (the `.git` file; HEAD, commondir, gitdir, config, config.worktree and
// index in the git folder; config, packed-refs and info/exclude in the
// common folder) must be regular files: git would wait forever on a pipe put
// in their place. Those that name a path or ref (the `.git` file, HEAD,
// commondir, gitdir, and alternates) git reads whole at every run, so none
// may be longer than any path. A file inside the workspace root that fails
// these is refused as ExecutionFailed, naming it and why: it does not lie
// outside.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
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

// A folder the check found, opened without following a link, with the real
// path it was opened by.
struct HeldFolder {
    std::filesystem::path path;
    platform::UniqueFd fd;
};

// The repository git would read in a folder, as found before git runs.
struct FoundRepository {
    // The folder that holds the `.git` entry; none when the folder or one
    // above it is a git folder itself (a bare repository, or a folder inside
    // the git folder).
    std::optional<HeldFolder> holder;
    // Whether the `.git` entry is a folder of its own, not a file or a link.
    bool plain_folder = false;
    HeldFolder git_dir;
    // The common folder the git folder borrows (its `commondir`); none when
    // it borrows none.
    std::optional<HeldFolder> borrowed;

    [[nodiscard]] const HeldFolder& common_dir() const { return borrowed ? *borrowed : git_dir; }
};

// Finds the repository around `folder` (an existing folder under the
// workspace root) as git would, reading nothing but what git reads first,
// and holding every folder it found. None when there is none. A `.git`
// entry that is neither a regular file nor a folder, or a file git opens
// first (above) that is not a regular file, is ExecutionFailed naming it
// and what it is; a `.git` file, HEAD, commondir or gitdir longer than any
// path is ExecutionFailed naming it and its size.
std::expected<std::optional<FoundRepository>, ToolError> find_repository(const std::filesystem::path& folder);

// The `core.worktree` a git folder's own configuration file sets, if any,
// or why it could not be read.
using WorktreeSetting =
    std::function<std::expected<std::optional<std::string>, ToolError>(const HeldFolder& git_dir)>;

// Whether git may read `found` for a call in the workspace: AccessDenied
// with the git folder, link target or alternate object folder that lies
// outside the root; ExecutionFailed naming what git would read inside it
// that cannot be read or checked (an alternates file that is no regular
// file, is longer than any path or holds a quote that cannot be read; a
// path that cannot be looked at or listed); or the error of reading a
// `core.worktree`.
std::expected<void, ToolError> vouch_for_repository(const FoundRepository& found, const ToolWorkspace& workspace,
                                                    const WorktreeSetting& worktree_setting);

// The folders of `found` that lie outside the workspace root: those git
// must be let read beyond the root.
std::vector<const HeldFolder*> folders_outside(const FoundRepository& found, const ToolWorkspace& workspace);

// Whether what git reports of the repository in a folder is what was
// found there: AccessDenied with the work tree or git folder that is not
// (git saw a repository other than the one vouched for, or a work tree
// moved away from the folder holding the `.git` entry) when it lies
// outside the workspace root, ExecutionFailed saying which it is when it
// lies inside.
std::expected<void, ToolError> check_git_layout(const GitLayout& layout, const std::optional<FoundRepository>& found,
                                                const ToolWorkspace& workspace);

// A refusal of a file or folder of the repository that git cannot read as
// it stands, saying why: "'<path>' <why>: git cannot read the repository".
ToolError git_cannot_read(const std::filesystem::path& path, std::string_view why);

}  // namespace tools
