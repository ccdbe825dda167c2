/*
 * Turns a ToolError into what the model reads and into an outcome word. to_string starts from the
 * fixed prefix of the kind and appends the variable parts, and to_content wraps that same text.
 * outcome groups the kinds on its own, without looking at the text.
 */
#include "tools/tool_error.hpp"

namespace tools {

namespace {

// Some prefixes end inside an open quote or parenthesis that to_string closes, so the two switches
// must change together.
std::string_view prefix(ToolErrorKind kind) {
    switch (kind) {
        case ToolErrorKind::ExecutionFailed: return "Execution failed: ";
        case ToolErrorKind::SpawnFailed: return "Process failed (exit code: None): Failed to spawn process '";
        case ToolErrorKind::InvalidInput: return "Invalid input: ";
        case ToolErrorKind::AccessDenied: return "Access denied: path '";
        case ToolErrorKind::NotFound: return "Not found: ";
        case ToolErrorKind::PermissionDenied: return "Permission denied: ";
        case ToolErrorKind::BinaryFile: return "Binary file detected: ";
        case ToolErrorKind::Encoding: return "Encoding error: ";
        case ToolErrorKind::ResourceLimitExceeded: return "Resource limit exceeded: ";
        case ToolErrorKind::Timeout: return "Execution timed out: ";
        case ToolErrorKind::Cancelled: return "Execution cancelled: ";
        case ToolErrorKind::ProcessFailed: return "Process failed (exit code: ";
        case ToolErrorKind::GitUnavailable: return "Git CLI unavailable: ";
        case ToolErrorKind::NotGitRepository: return "Not a Git repository: ";
        case ToolErrorKind::Io: return "I/O error: ";
        case ToolErrorKind::Internal: return "Internal tool error: ";
        case ToolErrorKind::EditCommitFailed: return "Execution failed: ";
    }
    // Reached only when the value matches no enumerator.
    return "Internal tool error: ";
}

}  // namespace

std::string ToolError::to_string() const {
    std::string out(prefix(kind));
    switch (kind) {
        // Command "foo" with detail "no such file" ends in: Failed to spawn process 'foo': no such
        // file.
        case ToolErrorKind::SpawnFailed:
            out += command;
            out += "': ";
            out += detail;
            break;
        case ToolErrorKind::AccessDenied:
            out += detail;
            out += "' is outside the workspace root boundary";
            break;
        case ToolErrorKind::ProcessFailed:
            // Exit code 2 with detail "boom" gives "Process failed (exit code: Some(2)): boom";
            // without a code the parenthesis holds None.
            if (exit_code) {
                out += "Some(";
                out += std::to_string(*exit_code);
                out += ')';
            } else {
                out += "None";
            }
            out += "): ";
            out += detail;
            break;
        default:
            out += detail;
            break;
    }
    return out;
}

std::string_view ToolError::outcome() const {
    switch (kind) {
        case ToolErrorKind::ExecutionFailed:
        case ToolErrorKind::SpawnFailed:
        case ToolErrorKind::InvalidInput:
        case ToolErrorKind::AccessDenied: return "not_started";
        case ToolErrorKind::PermissionDenied: return "denied";
        case ToolErrorKind::Timeout: return "timed_out";
        case ToolErrorKind::Cancelled: return "cancelled";
        // EditCommitFailed lands here, while ExecutionFailed, which has the same prefix, yields
        // "not_started". A new kind also becomes "failed" unless it gets a case.
        default: return "failed";
    }
}

// Holds the text alone; the outcome word has to be taken from outcome().
json::Value ToolError::to_content() const { return json::Object{{"error", to_string()}}; }

}  // namespace tools
