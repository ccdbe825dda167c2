#include "tools/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/checked_arithmetic.hpp"
#include "platform/lent_buffer.hpp"
#include "platform/try.hpp"
#include "platform/whole_file.hpp"
#include "tools/input_schema.hpp"
#include "tools/path_guard.hpp"
#include "tools/text_file.hpp"
#include "tools/workspace_root.hpp"

namespace tools {

namespace {

// The 0-based window [s, e) over `total` lines that the bounds select.
struct Window {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

Window select_window(const records::ReadFileInput& input, std::uint64_t total) {
    Window w;
    if (input.start_line && *input.start_line != 0) w.begin = std::min<std::uint64_t>(*input.start_line - 1, total);
    w.end = total;
    if (input.end_line && *input.end_line > w.begin) w.end = std::min<std::uint64_t>(*input.end_line, total);
    if (input.max_lines) {
        w.end = std::min(w.end, platform::saturating_add(w.begin, *input.max_lines));
    }
    return w;
}

class ReadFileTool final : public ContextFreeTool {
public:
    std::string_view name() const override { return "read_file"; }
    std::string_view description() const override {
        return "Reads text content from a specified file within the workspace, with optional line range controls.";
    }
    bool is_mutating() const override { return false; }
    json::Value input_schema() const override { return read_file_request_schema(); }

    ToolOutcome execute(const ToolWorkspace& workspace, json::Value arguments) const override {
        const auto start = std::chrono::steady_clock::now();
        auto input = VEZ_TRY(read_arguments<records::ReadFileInput>(std::move(arguments)));
        return read_workspace_file(workspace, open_workspace_root(workspace), input, start);
    }
};

}  // namespace

json::Value read_file_request_schema() {
    return schema::object({{"path", schema::property("string", "Relative file path within workspace")},
                           {"start_line", schema::property("integer", "1-based start line number (inclusive)")},
                           {"end_line", schema::property("integer", "1-based end line number (inclusive)")},
                           {"max_lines", schema::property("integer", "Maximum number of lines to return")}},
                          {"path"});
}

ToolOutcome read_workspace_file(const ToolWorkspace& workspace, const WorkspaceRoot& root,
                                const records::ReadFileInput& input, std::chrono::steady_clock::time_point start) {
    const std::string& requested = input.path;
    auto guarded = VEZ_TRY(resolve_workspace_path_with_status(workspace, requested));
    const std::filesystem::path& resolved = guarded.path;
    const auto denied = [&] { return std::unexpected(ToolError::access_denied(requested)); };
    const std::string relative = beneath_workspace_root(workspace, resolved);

    // Its status first: a device or pipe is refused before it is opened.
    // The guard's own look at the file gives it; the file is then opened
    // beneath the root, and that descriptor is checked again below.
    const auto found = guarded.status && root ? std::expected<struct stat, platform::IoError>(*guarded.status)
                                              : status_in_workspace(root, relative);
    if (!found && leads_outside(found.error())) return denied();
    if (!found) return std::unexpected(ToolError::not_found(quote_path("File ", requested, " does not exist")));
    if (!S_ISREG(found->st_mode)) {
        return std::unexpected(ToolError::invalid_input(quote_path("Path ", requested, " is a directory, not a file")));
    }

    // Non-blocking, and checked again on the descriptor: a pipe swapped in
    // after the check above must not hang the call.
    const auto fd = root->open(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        if (leads_outside(fd.error())) return denied();
        return std::unexpected(ToolError::io(quote_path("Failed to read file ", requested, ": ") + fd.error().to_string()));
    }
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) {
        return std::unexpected(ToolError::io(quote_path("Failed to read file metadata for ", requested, ": ") +
                                             platform::last_io_error().to_string()));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(ToolError::invalid_input(quote_path("Path ", requested, " is a directory, not a file")));
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);

    // Read into a kept buffer: only the window shown is copied out, and a
    // large file read call after call is not mapped afresh each time.
    platform::LentBuffer buffer;
    auto read = platform::read_whole_file(fd->get(), read_file_max_bytes, buffer.bytes(), status);
    if (!read) {
        if (const auto* too_large = std::get_if<platform::FileTooLarge>(&read.error())) {
            return std::unexpected(ToolError::resource_limit(too_large->to_string()));
        }
        return std::unexpected(ToolError::io(quote_path("Failed to read file ", requested, ": ") +
                                             std::get<platform::IoError>(read.error()).to_string()));
    }
    const std::string_view bytes = *read;
    if (looks_binary(bytes)) {
        return std::unexpected(
            ToolError::binary_file(quote_path("File ", requested, " appears to be binary and cannot be read as text")));
    }
    if (auto invalid = utf8_error(bytes)) {
        return std::unexpected(ToolError::encoding(quote_path("File ", requested, " is not valid UTF-8: ") + *invalid));
    }

    const auto lines = split_lines(bytes);
    const std::uint64_t total = lines.size();
    const Window window = select_window(input, total);
    std::string content;
    if (window.begin < window.end) {
        // The lines shown lie side by side in the file, one line feed apart
        // unless a carriage return ends one: without one, they are a single
        // copy of the bytes from the first to the end of the last.
        const char* const first = lines[window.begin].data();
        const std::string_view shown(first, static_cast<std::size_t>(
                                                lines[window.end - 1].data() + lines[window.end - 1].size() - first));
        if (shown.find('\r') == std::string_view::npos) {
            content.assign(shown);
        } else {
            content.reserve(shown.size());
            for (std::uint64_t k = window.begin; k < window.end; ++k) {
                if (k != window.begin) content += '\n';
                content += lines[k];
            }
        }
    }

    json::Object result = json::object_of(
        json::Member{"path", display_workspace_path(workspace, resolved)},
        json::Member{"content", std::move(content)}, json::Member{"content_hash", sha256_hex(bytes)},
        json::Member{"start_line", total == 0 ? std::uint64_t{0} : window.begin + 1},
        json::Member{"end_line", window.end}, json::Member{"total_lines", total},
        json::Member{"truncated", window.begin != 0 || window.end < total}, json::Member{"file_size", file_size});
    return ToolResult{std::move(result), std::nullopt, elapsed_ms(start)};
}

std::shared_ptr<const Tool> make_read_file_tool() { return std::make_shared<ReadFileTool>(); }

}  // namespace tools
