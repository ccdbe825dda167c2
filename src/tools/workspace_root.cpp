/*
 * Turns a workspace into an opened root and looks up names through its descriptor; a failed open
 * travels inside WorkspaceRoot, so later lookups return that first error without a further system
 * call.
 */
#include "tools/workspace_root.hpp"

#include <fcntl.h>

#include <cerrno>

namespace tools {

WorkspaceRoot open_workspace_root(const ToolWorkspace& workspace) {
    if (!workspace.is_open) return std::unexpected(platform::IoError{EBADF});
    return platform::BeneathRoot::open(workspace.root);
}

std::expected<platform::UniqueFd, platform::IoError> open_in_workspace(const WorkspaceRoot& root,
                                                                      std::string_view relative, int flags) {
    if (!root) return std::unexpected(root.error());
    return root->open(relative, flags);
}

std::expected<struct stat, platform::IoError> status_in_workspace(const WorkspaceRoot& root, std::string_view relative) {
    const auto fd = open_in_workspace(root, relative, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) return std::unexpected(platform::last_io_error());
    return status;
}

std::string beneath_workspace_root(const ToolWorkspace& workspace, const std::filesystem::path& resolved) {
    std::string_view rest = resolved.native();
    const std::string_view root = workspace.root.native();
    // With root "/w", "/w/src/a.cpp" becomes "/src/a.cpp" here and "src/a.cpp" after the loop, a
    // form that can be opened beneath the root; "/w" itself ends as "".
    if (rest.starts_with(root)) rest.remove_prefix(root.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return std::string(rest);
}

}  // namespace tools
