/*
 * Connects the edit engine to the tool layer in both directions: requested paths become targets
 * beneath the workspace root, and engine errors become tool errors.
 */
#include "tools/edit_support.hpp"

#include <memory>

#include "tools/path_guard.hpp"
#include "tools/workspace_root.hpp"

namespace tools {

editing::EditEnvironment workspace_edit_environment(const ToolWorkspace& workspace) {
    // Opened on the first path the guard accepts, then shared by every file
    // of the call.
    auto root = std::make_shared<std::shared_ptr<const platform::BeneathRoot>>();
    // The lambda refers to `workspace`, which must outlive the environment. The outer shared
    // pointer lets copies of the lambda fill and see the same root slot.
    return {.resolve = [&workspace, root](std::string_view requested) -> std::optional<editing::FileTarget> {
        auto resolved = resolve_workspace_path(workspace, requested);
        if (!resolved) return std::nullopt;
        // A failed opening is not remembered, so the next path tries again.
        if (!*root) {
            auto opened = open_workspace_root(workspace);
            if (!opened) return std::nullopt;
            *root = std::make_shared<const platform::BeneathRoot>(std::move(*opened));
        }
        // Braced initializers run left to right, so *resolved is read before it is moved from.
        return editing::FileTarget{*root, beneath_workspace_root(workspace, *resolved), std::move(*resolved)};
    }};
}

ToolError from_edit_error(const editing::EditError& error) {
    if (error.kind == editing::EditErrorKind::FileTooLarge) return ToolError::resource_limit(error.to_string());
    if (error.is_commit_failure()) return ToolError::edit_commit_failed(error.to_string());
    return ToolError::execution_failed(error.to_string());
}

}  // namespace tools
