#include "tools/path_guard.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "json/utf8.hpp"
#include "platform/io_error.hpp"
#include "platform/open_file.hpp"
#include "platform/try.hpp"

namespace tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view no_workspace_text = "No workspace folder is open. Open a project folder to use local tools.";

bool exists_following_links(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// The canonical path of `path` when it exists. Not existing is nothing; a
// path that exists and still cannot be resolved is the error. The open's
// own error already says a name is missing; only another failure (out of
// descriptors, say) is asked of stat.
// With `status`, the status of what it names is kept there when the
// resolution could read it from its own descriptor.
std::expected<std::optional<fs::path>, platform::IoError> canonical_if_exists(
    const fs::path& path, std::optional<struct stat>* status = nullptr) {
    auto resolved = platform::real_path(path, status);
    if (resolved) return std::optional<fs::path>(std::move(*resolved));
    const int code = resolved.error().code;
    if (code == ENOENT || code == ENOTDIR || !exists_following_links(path)) return std::optional<fs::path>();
    return std::unexpected(resolved.error());
}

// `rest` with empty and "." components dropped, so "a//b/./" and "a/b" are
// the same path; ".." is kept for the file system (or the refusal) to see.
void append_components(fs::path& out, const fs::path& rest) {
    for (const auto& component : rest.relative_path()) {
        if (component.empty() || component == ".") continue;
        out /= component;
    }
}

// The rest of `path` after a leading "/workspace" component, or nothing when
// the path does not begin with that component.
std::optional<fs::path> after_virtual_root(const fs::path& path) {
    auto it = path.begin();
    const auto end = path.end();
    if (it == end || *it != "/") return std::nullopt;
    ++it;
    if (it == end || *it != virtual_workspace_root.substr(1)) return std::nullopt;
    ++it;
    fs::path rest;
    for (; it != end; ++it) rest /= *it;
    return rest;
}

std::string io_detail(std::string_view text, const fs::path& path, const platform::IoError& error) {
    return quote_path(text, path.native(), ": ") + error.to_string();
}

}  // namespace

std::string quote_path(std::string_view before, std::string_view path, std::string_view after) {
    std::string out;
    out.reserve(before.size() + path.size() + after.size() + 2);
    out += before;
    out += '\'';
    out += path;
    out += '\'';
    out += after;
    return out;
}

bool is_within(std::string_view path, std::string_view root) {
    if (!path.starts_with(root)) return false;
    if (path.size() == root.size()) return true;
    return root.ends_with('/') || path[root.size()] == '/';
}

namespace {

std::expected<fs::path, ToolError> resolve(const ToolWorkspace& workspace, std::string_view requested,
                                           std::optional<struct stat>* status) {
    if (!workspace.is_open) return std::unexpected(ToolError::execution_failed(std::string(no_workspace_text)));
    const auto denied = [&] { return std::unexpected(ToolError::access_denied(std::string(requested))); };
    // The system calls below take C strings: a NUL would cut the path short
    // and check a different file from the one named.
    if (requested.find('\0') != std::string_view::npos) return denied();

    const fs::path& root = workspace.root;
    fs::path candidate;
    if (platform::plain_names(requested) && platform::spelled_as_real_path(root.native())) {
        // Plain names under a root spelled as a real path: the candidate the
        // walk below would make, put together as text.
        std::string text;
        text.reserve(root.native().size() + 1 + requested.size());
        text += root.native();
        if (text.size() > 1) text += '/';
        text += requested;
        candidate = std::move(text);
    } else if (const fs::path path(requested); path.is_absolute()) {
        const fs::path normal = path.lexically_normal();
        if (is_within(normal.native(), root.native())) {
            // Already a real path under the root, which may itself lie below
            // a folder called /workspace: used as it is.
            candidate = "/";
            append_components(candidate, path);
        } else if (auto rest = after_virtual_root(path)) {
            candidate = root;
            append_components(candidate, *rest);
        } else {
            candidate = "/";
            append_components(candidate, path);
        }
    } else {
        candidate = root;
        append_components(candidate, path);
    }

    fs::path resolved;
    auto existing = canonical_if_exists(candidate, status);
    if (!existing) {
        return std::unexpected(ToolError::io(io_detail("Failed to canonicalize path ", candidate, existing.error())));
    }
    if (*existing) {
        resolved = std::move(**existing);
    } else {
        // Walk up to the nearest existing ancestor, keeping the missing names.
        std::vector<fs::path> missing;
        fs::path current = candidate;
        std::optional<fs::path> ancestor;
        while (true) {
            if (!current.has_relative_path()) break;  // "/" itself is missing
            missing.push_back(current.filename());
            current = current.parent_path();
            auto found = canonical_if_exists(current);
            if (!found) {
                return std::unexpected(
                    ToolError::io(io_detail("Failed to canonicalize ancestor directory ", current, found.error())));
            }
            if (*found) {
                ancestor = std::move(*found);
                break;
            }
        }
        if (!ancestor) return denied();
        // A ".." among the missing names has nothing on disk to climb out
        // of; carrying it over could only lead somewhere unchecked.
        for (const auto& name : missing) {
            if (name == "..") return denied();
        }
        if (!is_within(ancestor->native(), root.native())) return denied();
        resolved = std::move(*ancestor);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    }

    // The containment check runs on a normal form, so no component of the
    // result can step back out of the root. A path spelled as a real path
    // is one already.
    if (!platform::spelled_as_real_path(resolved.native())) resolved = resolved.lexically_normal();
    if (!is_within(resolved.native(), root.native())) return denied();
    return resolved;
}

}  // namespace

std::expected<fs::path, ToolError> resolve_workspace_path(const ToolWorkspace& workspace, std::string_view requested) {
    return resolve(workspace, requested, nullptr);
}

std::expected<ResolvedWorkspacePath, ToolError> resolve_workspace_path_with_status(const ToolWorkspace& workspace,
                                                                                   std::string_view requested) {
    ResolvedWorkspacePath answer;
    answer.path = VEZ_TRY(resolve(workspace, requested, &answer.status));
    return answer;
}

std::string display_workspace_path(const ToolWorkspace& workspace, const fs::path& path) {
    const std::string_view text = path.native();
    const std::string_view root = workspace.root.native();
    if (is_within(text, root)) {
        if (text.size() == root.size()) return ".";
        std::string_view rest = text.substr(root.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        if (rest.empty()) return ".";
        return json::to_utf8_lossy(rest);
    }
    return json::to_utf8_lossy(text);
}

}  // namespace tools
