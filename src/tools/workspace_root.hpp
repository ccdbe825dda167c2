#pragma once
// The workspace root opened for one tool call, and the guard's answers as
// paths beneath it.
//
// The guard decides what a requested path means; the file a tool then uses
// is reached through the root's descriptor (platform/beneath), never by the
// path's text, so a folder swapped for a link after the guard looked cannot
// lead the tool out of the workspace. A path that turns out to lead out at
// that point is refused with the guard's own AccessDenied text.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/beneath.hpp"
#include "platform/io_error.hpp"
#include "tools/tool.hpp"

namespace tools {

using WorkspaceRoot = std::expected<platform::BeneathRoot, platform::IoError>;

// Opens the root of the workspace; EBADF, without touching anything, when
// no workspace is open.
WorkspaceRoot open_workspace_root(const ToolWorkspace& workspace);

// `relative` opened beneath the root with open(2) `flags`, following links
// that stay inside; the root's own failure when it could not be opened.
std::expected<platform::UniqueFd, platform::IoError> open_in_workspace(const WorkspaceRoot& root,
                                                                      std::string_view relative, int flags);

// The status of what `relative` names beneath the root (links inside
// followed), read from a descriptor that does not open it (O_PATH), so a
// device or pipe is looked at, not opened.
std::expected<struct stat, platform::IoError> status_in_workspace(const WorkspaceRoot& root, std::string_view relative);

// A path the guard returned (under the root), relative to the root: "" for
// the root itself.
std::string beneath_workspace_root(const ToolWorkspace& workspace, const std::filesystem::path& resolved);

// Whether a failure to reach a path beneath the root means the path leads
// out of it.
inline bool leads_outside(const platform::IoError& error) { return error.code == EXDEV; }

}  // namespace tools
