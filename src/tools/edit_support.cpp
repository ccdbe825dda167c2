#include "tools/edit_support.hpp"

#include "tools/path_guard.hpp"

namespace tools {

editing::EditEnvironment workspace_edit_environment(const ToolWorkspace& workspace) {
    return {.resolve = [&workspace](std::string_view requested) -> std::optional<std::filesystem::path> {
        auto resolved = resolve_workspace_path(workspace, requested);
        if (!resolved) return std::nullopt;
        return std::move(*resolved);
    }};
}

ToolError from_edit_error(const editing::EditError& error) {
    if (error.is_commit_failure()) return ToolError::edit_commit_failed(error.to_string());
    return ToolError::execution_failed(error.to_string());
}

}  // namespace tools
