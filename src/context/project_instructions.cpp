#include "context/project_instructions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "json/utf8.hpp"
#include "platform/log.hpp"
#include "platform/readable_file.hpp"
#include "platform/try.hpp"
#include "platform/whole_file.hpp"
#include "tools/path_guard.hpp"
#include "tools/text_file.hpp"
#include "tools/workspace_root.hpp"

namespace context {

namespace fs = std::filesystem;

namespace {

void warn_outside(std::string_view requested) {
    platform::log::warn("project instructions {} lead outside the workspace; ignored", json::to_utf8_lossy(requested));
}

// The instructions in a file opened beneath the workspace root, or why
// there are none.
std::expected<std::optional<records::ProjectInstructions>, ContextError> read_opened_instructions(
    std::expected<platform::ReadableFile, platform::ReadableFileError> file, std::string_view requested,
    std::uint64_t max_bytes) {
    if (!file) {
        switch (file.error().fault) {
            case platform::ReadableFileFault::LeadsOut:
                warn_outside(requested);
                return std::nullopt;
            case platform::ReadableFileFault::Missing:
            case platform::ReadableFileFault::NotRegular:
                return std::nullopt;
            case platform::ReadableFileFault::Unopenable:
                return std::unexpected(ContextError::file_io(file.error().error.to_string()));
        }
    }

    // The size on the descriptor decides before anything is read, so an
    // enormous file is never loaded; one byte past the maximum shows a file
    // that grew.
    auto bytes = platform::read_whole_file(file->fd.get(), max_bytes);
    if (!bytes) {
        if (const auto* too_large = std::get_if<platform::FileTooLarge>(&bytes.error())) {
            return std::unexpected(ContextError::instructions_too_large(too_large->size, max_bytes));
        }
        return std::unexpected(ContextError::file_io(std::get<platform::IoError>(bytes.error()).to_string()));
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

// The instructions at a path the guard resolved, read through the root's
// descriptor: the folders on the way are those the guard saw, or nothing is
// read.
std::expected<std::optional<records::ProjectInstructions>, ContextError> read_instructions(
    const tools::ToolWorkspace& workspace, const tools::WorkspaceRoot& root, const fs::path& resolved,
    std::string_view requested, std::uint64_t max_bytes) {
    if (!root) return std::nullopt;
    auto file = platform::open_readable_file(*root, tools::beneath_workspace_root(workspace, resolved));
    return read_opened_instructions(std::move(file), requested, max_bytes);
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
    return read_instructions(workspace, tools::open_workspace_root(workspace), *resolved, requested, max_bytes);
}

std::expected<std::vector<records::ProjectInstructions>, ContextError> find_project_instructions(
    const tools::ToolWorkspace& workspace, const std::vector<std::string>& touched_paths, std::uint64_t max_bytes) {
    const fs::path& root = workspace.root;
    const tools::WorkspaceRoot opened_root = tools::open_workspace_root(workspace);
    std::set<fs::path> visited;  // compared component by component
    std::vector<records::ProjectInstructions> found;

    for (const std::string& touched : touched_paths) {
        const auto guarded = tools::resolve_workspace_path_with_status(workspace, touched);
        if (!guarded) continue;  // the call's own guard refuses it
        const fs::path* resolved = &guarded->path;

        std::error_code ec;
        const bool folder_touched =
            guarded->status ? S_ISDIR(guarded->status->st_mode) : fs::is_directory(*resolved, ec);
        fs::path start = folder_touched ? *resolved : resolved->parent_path();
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
            // The folder is one the guard just resolved, so its path holds no
            // link: a file there found beneath the root with no link on the
            // way is the one the guard would name, and nothing found at all
            // is what the guard's walk up to the folder would end in too.
            // Anything else (a link, a folder gone) takes the guard's way.
            if (opened_root) {
                auto probed = platform::open_readable_file(*opened_root, requested);
                if (probed || (probed.error().fault == platform::ReadableFileFault::Missing &&
                               probed.error().error.code == ENOENT)) {
                    auto instructions = VEZ_TRY(read_opened_instructions(std::move(probed), requested, max_bytes));
                    if (instructions) found.push_back(std::move(*instructions));
                    continue;
                }
            }
            const auto candidate_path = tools::resolve_workspace_path(workspace, requested);
            if (!candidate_path) {
                if (candidate_path.error().kind == tools::ToolErrorKind::AccessDenied) warn_outside(requested);
                continue;
            }
            auto instructions =
                VEZ_TRY(read_instructions(workspace, opened_root, *candidate_path, requested, max_bytes));
            if (instructions) found.push_back(std::move(*instructions));
        }
    }
    return found;
}

}  // namespace context
