/*
 * Turns a tool call's argument text into that tool's typed record in two steps, each with its own
 * wording for a refusal. Both steps return failures as plain strings in std::expected, so a caller
 * can pass them on unchanged. The template body is defined here, not in the header, so other files
 * can link only against the record types instantiated at the end.
 */
#include "records/tool_inputs.hpp"

#include <utility>

namespace records {

std::expected<json::Value, std::string> parse_tool_arguments(std::string_view tool, std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) {
        std::string message = "Invalid JSON arguments for tool '";
        message += tool;
        message += "': ";
        message += value.error().to_string();
        return std::unexpected(std::move(message));
    }
    // The parser's error type is not a string, so `value` cannot be returned as it is; its payload
    // is moved into a new result.
    return std::move(*value);
}

template <ToolInput T>
std::expected<T, std::string> read_tool_input(json::Value arguments) {
    auto input = json::read<T>(std::move(arguments));
    if (!input) {
        std::string message = "Invalid ";
        message += ToolArguments<T>::tool;
        message += " arguments: ";
        message += input.error().to_string();
        return std::unexpected(std::move(message));
    }
    return std::move(*input);
}

// The readers are instantiated here once, so the tools that call them do not
// each compile the record mapping again.
template std::expected<ReadFileInput, std::string> read_tool_input<ReadFileInput>(json::Value);
// A new tool record needs a line in this list as well as its ToolArguments specialization, or its
// callers fail to link.
template std::expected<ReadFilesInput, std::string> read_tool_input<ReadFilesInput>(json::Value);
template std::expected<WriteFileInput, std::string> read_tool_input<WriteFileInput>(json::Value);
template std::expected<FileEditRequest, std::string> read_tool_input<FileEditRequest>(json::Value);
template std::expected<ApplyEditsRequest, std::string> read_tool_input<ApplyEditsRequest>(json::Value);
template std::expected<ListFilesInput, std::string> read_tool_input<ListFilesInput>(json::Value);
template std::expected<SearchTextInput, std::string> read_tool_input<SearchTextInput>(json::Value);
template std::expected<RunCommandInput, std::string> read_tool_input<RunCommandInput>(json::Value);
template std::expected<GitStatusInput, std::string> read_tool_input<GitStatusInput>(json::Value);
template std::expected<GitDiffInput, std::string> read_tool_input<GitDiffInput>(json::Value);

}  // namespace records
