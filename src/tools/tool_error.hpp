#pragma once
// Every way a tool call can fail. The display texts are stored in session
// journals and read back by later runs, so they never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tools {

enum class ToolErrorKind : std::uint8_t {
    ExecutionFailed,         // "Execution failed: {}"
    SpawnFailed,             // "Process failed (exit code: None): Failed to spawn process '{command}': {error}"
    InvalidInput,            // "Invalid input: {}"
    AccessDenied,            // "Access denied: path '{}' is outside the workspace root boundary"
    NotFound,                // "Not found: {}"
    PermissionDenied,        // "Permission denied: {}"
    BinaryFile,              // "Binary file detected: {}"
    Encoding,                // "Encoding error: {}"
    ResourceLimitExceeded,   // "Resource limit exceeded: {}"
    Timeout,                 // "Execution timed out: {}"
    Cancelled,               // "Execution cancelled: {}"
    ProcessFailed,           // "Process failed (exit code: {Some(n)|None}): {message}"
    GitUnavailable,          // "Git CLI unavailable: {}"
    NotGitRepository,        // "Not a Git repository: {}"
    Io,                      // "I/O error: {}"
    Internal,                // "Internal tool error: {}"
    EditCommitFailed,        // "Execution failed: {}" (told apart by its outcome word)
};

struct ToolError {
    ToolErrorKind kind = ToolErrorKind::Internal;
    // The detail text; for AccessDenied the path as requested, for
    // SpawnFailed the system's error text, for ProcessFailed the message.
    std::string detail;
    std::string command;                  // SpawnFailed only
    std::optional<std::int32_t> exit_code;  // ProcessFailed only

    static ToolError execution_failed(std::string detail) { return with(ToolErrorKind::ExecutionFailed, std::move(detail)); }
    static ToolError spawn_failed(std::string command, std::string error) {
        return {ToolErrorKind::SpawnFailed, std::move(error), std::move(command), std::nullopt};
    }
    static ToolError invalid_input(std::string detail) { return with(ToolErrorKind::InvalidInput, std::move(detail)); }
    static ToolError access_denied(std::string path) { return with(ToolErrorKind::AccessDenied, std::move(path)); }
    static ToolError not_found(std::string detail) { return with(ToolErrorKind::NotFound, std::move(detail)); }
    static ToolError permission_denied(std::string detail) { return with(ToolErrorKind::PermissionDenied, std::move(detail)); }
    static ToolError binary_file(std::string detail) { return with(ToolErrorKind::BinaryFile, std::move(detail)); }
    static ToolError encoding(std::string detail) { return with(ToolErrorKind::Encoding, std::move(detail)); }
    static ToolError resource_limit(std::string detail) { return with(ToolErrorKind::ResourceLimitExceeded, std::move(detail)); }
    static ToolError timeout(std::string detail) { return with(ToolErrorKind::Timeout, std::move(detail)); }
    static ToolError cancelled(std::string detail) { return with(ToolErrorKind::Cancelled, std::move(detail)); }
    static ToolError process_failed(std::string message, std::optional<std::int32_t> exit_code) {
        return {ToolErrorKind::ProcessFailed, std::move(message), {}, exit_code};
    }
    static ToolError git_unavailable(std::string detail) { return with(ToolErrorKind::GitUnavailable, std::move(detail)); }
    static ToolError not_git_repository(std::string detail) { return with(ToolErrorKind::NotGitRepository, std::move(detail)); }
    static ToolError io(std::string detail) { return with(ToolErrorKind::Io, std::move(detail)); }
    static ToolError internal(std::string detail) { return with(ToolErrorKind::Internal, std::move(detail)); }
    static ToolError edit_commit_failed(std::string detail) { return with(ToolErrorKind::EditCommitFailed, std::move(detail)); }

    // The display text, which is what the model reads and the journal keeps.
    [[nodiscard]] std::string to_string() const;

    // The outcome word of a call that failed this way: "not_started",
    // "denied", "timed_out", "cancelled" or "failed".
    [[nodiscard]] std::string_view outcome() const;

    // The result content the model reads for a failed call: {"error": text}.
    [[nodiscard]] json::Value to_content() const;

    friend bool operator==(const ToolError&, const ToolError&) = default;

private:
    static ToolError with(ToolErrorKind kind, std::string detail) { return {kind, std::move(detail), {}, std::nullopt}; }
};

}  // namespace tools
