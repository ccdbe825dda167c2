#pragma once
// The one gate every model-given path passes before a file is touched. It
// maps the path (relative, absolute, or under the virtual root "/workspace")
// onto the workspace, resolves symbolic links and ".." through the file
// system, and refuses anything that ends up outside the workspace root.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.hpp"

namespace tools {

// The virtual root: "/workspace" stands for the workspace root.
inline constexpr std::string_view virtual_workspace_root = "/workspace";

// An absolute path under the workspace root, canonical for its existing
// part; it may name a file that does not exist yet. Refusals:
//   workspace closed      ExecutionFailed "No workspace folder is open. ..."
//   outside the root, a NUL byte, ".." inside the missing part, no existing
//   ancestor             AccessDenied with the path as requested
//   canonicalizing fails  Io "Failed to canonicalize path '{}': {}" or
//                         "Failed to canonicalize ancestor directory '{}': {}"
std::expected<std::filesystem::path, ToolError> resolve_workspace_path(const ToolWorkspace& workspace,
                                                                       std::string_view requested);

// The guard's answer with the status of the file it resolved, read from the
// descriptor the resolution itself opened: a tool that needs both asks the
// file system once. No status for a path that does not exist, or when the
// resolution could not take it from its descriptor (the caller then looks
// itself).
struct ResolvedWorkspacePath {
    std::filesystem::path path;
    std::optional<struct stat> status;
};
std::expected<ResolvedWorkspacePath, ToolError> resolve_workspace_path_with_status(const ToolWorkspace& workspace,
                                                                                   std::string_view requested);

// The text shown to the model: relative to the root when the path lies
// under it, "." for the root itself, the whole path otherwise; invalid UTF-8
// becomes U+FFFD. Touches no file.
std::string display_workspace_path(const ToolWorkspace& workspace, const std::filesystem::path& path);

// `before`, the path in single quotes, then `after`: how error texts show
// a path ("File 'a.txt' does not exist").
std::string quote_path(std::string_view before, std::string_view path, std::string_view after);

// True when `path` is `root` or lies below it, compared by whole components.
// Both must be absolute and lexically normal.
bool is_within(std::string_view path, std::string_view root);

}  // namespace tools
