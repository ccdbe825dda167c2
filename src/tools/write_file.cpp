#include "tools/write_file.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "editing/atomic_replace.hpp"
#include "editing/content_hash.hpp"
#include "editing/line_diff.hpp"
#include "editing/regular_file.hpp"
#include "json/utf8.hpp"
#include "platform/io_error.hpp"
#include "platform/try.hpp"
#include "tools/input_schema.hpp"
#include "tools/path_guard.hpp"
#include "tools/workspace_root.hpp"

namespace tools {

namespace {

// Temporary files ".zidovud_eda_{pid}_{n}", n from this counter, which is
// separate from the edit engine's.
std::atomic<std::uint64_t> temp_counter{0};

class WriteFileTool final : public ContextualTool {
public:
    std::string_view name() const override { return "write_file"; }
    std::string_view description() const override {
        return "Atomically writes complete text content to a file path. For creating new files, expected_hash is not "
               "required. For overwriting an existing file, expected_hash is required for conflict protection. Prefer "
               "edit_file for localized modifications.";
    }
    bool is_mutating() const override { return true; }
    bool records_own_intent() const override { return true; }

    json::Value input_schema() const override {
        return schema::object(
            {{"path", schema::property("string", "Relative file path within workspace")},
             {"content", schema::property("string", "Complete file text content to write")},
             {"expected_hash",
              schema::property("string",
                               "SHA-256 content hash previously read. Required when overwriting an existing file.")}},
            {"path", "content"});
    }

    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const override;
};

ToolOutcome WriteFileTool::execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                              ToolInvocationContext context) const {
    const auto start = std::chrono::steady_clock::now();
    auto input = VEZ_TRY(read_arguments<records::WriteFileInput>(std::move(arguments)));
    const std::string& path = input.path;
    const std::filesystem::path target = VEZ_TRY(resolve_workspace_path(workspace, path));
    const auto denied = [&] { return std::unexpected(ToolError::access_denied(path)); };
    auto root = open_workspace_root(workspace);
    if (!root) {
        return std::unexpected(
            ToolError::io(quote_path("Failed to write temporary file for ", path, ": " + root.error().to_string())));
    }
    const std::string relative = beneath_workspace_root(workspace, target);

    // What the file held before, when it existed: nothing for a new file, the
    // old text, or no text when the old bytes were not UTF-8.
    const auto found = status_in_workspace(root, relative);
    if (!found && leads_outside(found.error())) return denied();
    const bool existed = found.has_value();
    std::optional<std::string> old_text;
    if (existed) {
        if (!input.expected_hash) {
            return std::unexpected(ToolError::execution_failed(
                quote_path("Missing expected_hash for overwriting existing file ", path,
                           ". Use edit_file for localized modifications, or provide expected_hash for intentional "
                           "complete replacement.")));
        }
        // Anything but a regular file is refused here, before it is opened.
        auto old_bytes = editing::read_regular_file(*root, relative, editing::kMaxEditedFileBytes);
        if (!old_bytes) {
            switch (old_bytes.error().kind) {
                case editing::ReadFailure::Kind::Outside: return denied();
                case editing::ReadFailure::Kind::TooLarge:
                    return std::unexpected(ToolError::resource_limit(old_bytes.error().to_string()));
                default: break;
            }
            return std::unexpected(
                ToolError::io(quote_path("Failed to read existing file ", path, ": " + old_bytes.error().to_string())));
        }
        const std::string current_hash = editing::content_hash(*old_bytes);
        if (current_hash != *input.expected_hash) {
            return std::unexpected(ToolError::execution_failed(quote_path(
                "Version conflict for ", path, ": expected hash " + *input.expected_hash + ", current hash " + current_hash)));
        }
        if (json::is_valid_utf8(*old_bytes)) old_text = std::move(*old_bytes);
    }

    if (relative.empty()) {
        return std::unexpected(ToolError::invalid_input(quote_path("Invalid target path without parent directory: ", path, "")));
    }
    // Every check has passed: what follows may change the workspace (a
    // missing folder is made before the temporary file), so the intent is
    // recorded first, and a call refused above leaves none.
    if (auto recorded = record_mutation_intent(context, name()); !recorded) {
        return std::unexpected(ToolError::execution_failed(std::move(recorded.error())));
    }

    // The folder is opened beneath the root (made first when its status
    // cannot be read, each missing folder in its opened parent); the file
    // is then created, written and renamed in it, never by a path's text.
    const std::size_t slash = relative.rfind('/');
    const auto folder_status = status_in_workspace(root, slash == std::string::npos ? "" : relative.substr(0, slash));
    const bool create = !folder_status && !leads_outside(folder_status.error());
    auto parent = root->open_parent(relative, create ? platform::MissingFolders::Create : platform::MissingFolders::Fail);
    if (!parent) {
        if (leads_outside(parent.error())) return denied();
        return std::unexpected(ToolError::io(quote_path(create ? "Failed to create parent directory for "
                                                               : "Failed to write temporary file for ",
                                                        path, ": " + parent.error().to_string())));
    }

    // The content goes to a new temporary file that is renamed over the
    // target, which keeps its permission bits; the temporary file never
    // outlives a failure.
    auto replaced = editing::replace_file_atomically(parent->folder.get(), parent->name, input.content,
                                                     {".zidovud_eda_", temp_counter});
    if (!replaced) {
        const bool renaming = replaced.error().stage == editing::ReplaceStage::Rename;
        return std::unexpected(ToolError::io(quote_path(
            renaming ? "Failed to replace target file " : "Failed to write temporary file for ", path,
            ": " + replaced.error().error.to_string())));
    }

    std::string new_hash = editing::content_hash(input.content);
    const std::uint64_t duration_ms = elapsed_ms(start);
    const std::string display_path = display_workspace_path(workspace, target);

    // A new file is diffed against the empty text; an old file that was not
    // UTF-8 gets no diff, but counts as changed.
    bool changed = true;
    editing::TextChange change;
    if (!existed) {
        change = editing::describe_change("", input.content, display_path, editing::kDiffByteCap);
    } else if (old_text) {
        changed = *old_text != input.content;
        change = editing::describe_change(*old_text, input.content, display_path, editing::kDiffByteCap);
    }

    json::Object content{
        {"bytes_written", input.content.size()},
        {"changed", changed},
        {"diff", std::move(change.diff.text)},
        {"diff_truncated", change.diff.truncated},
        {"lines_added", change.counts.added},
        {"lines_removed", change.counts.removed},
        {"new_hash", std::move(new_hash)},
        {"path", display_path},
    };
    return ToolResult{std::move(content), std::nullopt, duration_ms};
}

}  // namespace

ToolHandle make_write_file_tool() { return std::make_shared<const WriteFileTool>(); }

}  // namespace tools
