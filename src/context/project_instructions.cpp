#include "context/project_instructions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <set>
#include <system_error>
#include <utility>

#include "json/utf8.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"
#include "platform/unique_fd.hpp"

#include "tools/path_guard.hpp"
#include "tools/text_file.hpp"

namespace context {

namespace fs = std::filesystem;

namespace {

// Reads at most `limit` bytes; a longer file shows as `limit` bytes read.
std::expected<std::string, platform::IoError> read_at_most(const fs::path& path, std::uint64_t limit) {
    const platform::UniqueFd fd = platform::open_file(path, O_RDONLY);
    if (!fd) return std::unexpected(platform::last_io_error());
    return platform::read_all(fd.get(), limit);
}

// The instructions of an already resolved path.
std::expected<std::optional<records::ProjectInstructions>, ContextError> read_instructions(
    const fs::path& resolved, std::string_view requested, std::uint64_t max_bytes) {
    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode)) return std::nullopt;

    // The size on disk decides before anything is read, so an enormous file
    // is never loaded; one byte past the maximum shows a file that grew.
    const auto disk_size = static_cast<std::uint64_t>(status.st_size);
    if (disk_size > max_bytes) return std::unexpected(ContextError::instructions_too_large(disk_size, max_bytes));
    const std::uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    auto bytes = read_at_most(resolved, limit);
    if (!bytes) return std::unexpected(ContextError::file_io(bytes.error().to_string()));
    if (bytes->size() > max_bytes) {
        return std::unexpected(ContextError::instructions_too_large(bytes->size(), max_bytes));
    }

    std::string hash = tools::sha256_hex(*bytes);
    if (!json::is_valid_utf8(*bytes)) {
        return std::unexpected(ContextError::compilation_failed(std::string(requested) + " contains invalid UTF-8"));
    }
    std::string path(requested);
    std::ranges::replace(path, '\\', '/');
    const std::uint64_t size = bytes->size();
    return records::ProjectInstructions{.content = std::move(*bytes),
                                        .content_hash = std::move(hash),
                                        .path = std::move(path),
                                        .truncated = false,
                                        .original_size = size};
}

void warn_outside(std::string_view requested) {
    platform::log::warn("project instructions {} lead outside the workspace; ignored", json::to_utf8_lossy(requested));
}

}  // namespace

std::expected<std::optional<records::ProjectInstructions>, ContextError> load_project_instructions(
    const tools::ToolWorkspace& workspace, std::string_view requested, std::uint64_t max_bytes) {
    const auto resolved = tools::resolve_workspace_path(workspace, requested);
    if (!resolved) {
        if (resolved.error().kind == tools::ToolErrorKind::AccessDenied) {
            warn_outside(requested);
            return std::nullopt;
        }
        return std::unexpected(ContextError::compilation_failed(resolved.error().to_string()));
    }
    return read_instructions(*resolved, requested, max_bytes);
}

std::expected<std::vector<records::ProjectInstructions>, ContextError> find_project_instructions(
    const tools::ToolWorkspace& workspace, const std::vector<std::string>& touched_paths, std::uint64_t max_bytes) {
    const fs::path& root = workspace.root;
    std::set<fs::path> visited;  // compared component by component
    std::vector<records::ProjectInstructions> found;

    for (const std::string& touched : touched_paths) {
        const auto resolved = tools::resolve_workspace_path(workspace, touched);
        if (!resolved) continue;  // the call's own guard refuses it

        std::error_code ec;
        fs::path start = fs::is_directory(*resolved, ec) ? *resolved : resolved->parent_path();
        if (start.empty()) start = root;

        std::vector<fs::path> folders;  // innermost first
        for (fs::path folder = start; tools::is_within(folder.native(), root.native());) {
            folders.push_back(folder);
            if (folder == root || !folder.has_relative_path()) break;
            folder = folder.parent_path();
        }

        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            const fs::path relative = it->lexically_relative(root);
            const fs::path candidate =
                relative.empty() || relative == "." ? fs::path(kProjectInstructionsFileName)
                                                    : relative / kProjectInstructionsFileName;
            if (!visited.insert(candidate).second) continue;

            const std::string requested = candidate.generic_string();
            const auto candidate_path = tools::resolve_workspace_path(workspace, requested);
            if (!candidate_path) {
                if (candidate_path.error().kind == tools::ToolErrorKind::AccessDenied) warn_outside(requested);
                continue;
            }
            auto instructions = read_instructions(*candidate_path, requested, max_bytes);
            if (!instructions) return std::unexpected(std::move(instructions.error()));
            if (*instructions) found.push_back(std::move(**instructions));
        }
    }
    return found;
}

}  // namespace context
