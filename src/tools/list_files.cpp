/*
 * Lists what lies below a workspace folder as one flat JSON array. A call goes from
 * execute_in_context through run_read_only_scan into list, which resolves the requested path,
 * checks that it names a folder, then walks it and turns the items it keeps into objects. Passing
 * a count cap ends the walk with a partial result marked truncated, while a failed budget check
 * ends the call with an error.
 */
#include "tools/list_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/try.hpp"
#include "tools/directory_walk.hpp"
#include "tools/input_schema.hpp"
#include "tools/path_guard.hpp"
#include "tools/read_only_scan.hpp"
#include "tools/workspace_root.hpp"

namespace tools {

namespace {

json::Value entry_object(std::string shown, const WalkItem& item, const DirectoryWalk& walk) {
    json::Value size = nullptr;
    if (item.type == EntryType::File) {
        struct stat status {};
        // O_PATH needs no read permission on the file, and O_NOFOLLOW keeps a link put in its
        // place from being followed. If the open or fstat fails, the entry is still listed, with a
        // null size.
        if (auto fd = walk.open(item, O_PATH | O_NOFOLLOW); fd && ::fstat(fd->get(), &status) == 0) {
            size = static_cast<std::uint64_t>(status.st_size);
        }
    }
    return json::Object{{"path", std::move(shown)},
                        {"is_dir", item.type == EntryType::Directory},
                        {"is_file", item.type == EntryType::File},
                        {"is_symlink", item.type == EntryType::Symlink},
                        {"size", std::move(size)}};
}

ToolOutcome list(const ToolWorkspace& workspace, json::Value arguments, const ScanBudget& budget) {
    VEZ_TRY(budget.check());
    const auto start = std::chrono::steady_clock::now();
    auto input = VEZ_TRY(read_arguments<records::ListFilesInput>(std::move(arguments)));
    // A missing path becomes the empty string, which resolves to the workspace root.
    const std::string requested = input.path.value_or("");
    auto resolved = VEZ_TRY(resolve_workspace_path(workspace, requested));

    const auto root = open_workspace_root(workspace);
    const std::string relative = beneath_workspace_root(workspace, resolved);
    const auto found = status_in_workspace(root, relative);
    if (!found && leads_outside(found.error())) return std::unexpected(ToolError::access_denied(requested));
    if (!found) return std::unexpected(ToolError::not_found(quote_path("Directory ", requested, " does not exist")));
    if (!S_ISDIR(found->st_mode)) {
        return std::unexpected(ToolError::invalid_input(quote_path("Path ", requested, " is not a directory")));
    }

    const std::uint64_t requested_depth = input.max_depth.value_or(list_files_default_depth);
    // The cap is applied before the narrowing cast. A request for 100 walks to 64 and reports
    // depth_limited; a request for exactly 64 does not.
    const std::size_t depth = static_cast<std::size_t>(std::min<std::uint64_t>(requested_depth, list_files_max_depth));
    DirectoryWalk walk(*root, relative, depth);
    json::Array entries;
    std::size_t visited = 0;
    bool truncated = false;
    WalkItem item;
    while (walk.next(item)) {
        // Tested before this item is counted, so truncated means that at least one more item
        // turned up: a walk of exactly 20,000 items ends normally, and the next one would stop it.
        // Skipped and filtered items count as visited too.
        const bool over = visited >= list_files_max_visited || entries.size() >= list_files_max_listed;
        ++visited;
        VEZ_TRY(budget.check());
        if (over) {
            truncated = true;
            break;
        }
        if (item.is_error || item.depth == 0) continue;
        std::string shown = display_workspace_path(workspace, item.path);
        // Plain substring search in the shown path, so "tools" keeps "src/tools/a.cpp". It runs
        // before entry_object, which spares filtered files the open.
        if (input.glob_pattern && shown.find(*input.glob_pattern) == std::string::npos) continue;
        entries.push_back(entry_object(std::move(shown), item, walk));
    }

    json::Object result{{"path", display_workspace_path(workspace, resolved)},
                        {"entries", std::move(entries)},
                        {"truncated", truncated},
                        {"depth_limited", requested_depth > list_files_max_depth}};
    return ToolResult{std::move(result), std::nullopt, elapsed_ms(start)};
}

class ListFilesTool final : public ContextualTool {
public:
    std::string_view name() const override { return "list_files"; }
    std::string_view description() const override {
        return "Lists files and directories within a workspace directory up to a bounded depth.";
    }
    bool is_mutating() const override { return false; }
    json::Value input_schema() const override {
        // No required list is passed, so an empty argument object is valid and lists the root at
        // depth 1.
        return schema::object(
            {{"path", schema::property("string", "Relative directory path within workspace (defaults to workspace root)")},
             {"max_depth", schema::property("integer", "Maximum traversal depth (default: 1 for shallow listing)")},
             {"glob_pattern", schema::property("string", "Optional substring/glob pattern filter")}});
    }

    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const override {
        return run_read_only_scan(context, workspace, std::move(arguments), list);
    }
};

}  // namespace

std::shared_ptr<const Tool> make_list_files_tool() { return std::make_shared<ListFilesTool>(); }

}  // namespace tools
