/*
 * Turns a tool call's JSON arguments into path texts, tests them against the folders of newly
 * loaded instruction files, obtains the user's approval and words its refusal, and passes on
 * process clean-up reports. The folder test works only on what the path collector returns, so a
 * tool the collector does not list never matches. Nothing is kept here between calls: the caller
 * owns the clean-up failure text and the channel.
 */
#include "agent/gating.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include "agent/cancellable_wait.hpp"
#include "json/utf8.hpp"
#include "tools/path_guard.hpp"

namespace agent {

namespace {

void take_path(const json::Value* value, std::vector<std::string>& paths) {
    if (value == nullptr) return;
    const std::string* text = value->if_string();
    // Trimming serves only the blank test. The text is stored as given, so " src " keeps its
    // spaces while "  " is dropped.
    if (text == nullptr || json::trim_unicode_space(*text).empty()) return;
    paths.push_back(*text);
}

void take_member(const json::Value& arguments, std::string_view key, std::vector<std::string>& paths) {
    take_path(arguments.find(key), paths);
}

// `key` of every object element of the array under `array_key`.
void take_each(const json::Value& arguments, std::string_view array_key, std::string_view key,
               std::vector<std::string>& paths) {
    const json::Value* array = arguments.find(array_key);
    if (array == nullptr || !array->is_array()) return;
    for (const json::Value& element : array->as_array()) take_member(element, key, paths);
}

// Strings of the array under `array_key`.
void take_strings(const json::Value& arguments, std::string_view array_key, std::vector<std::string>& paths) {
    const json::Value* array = arguments.find(array_key);
    if (array == nullptr || !array->is_array()) return;
    // Elements that are not strings fall out one by one: ["a", 3, " "] adds just "a".
    for (const json::Value& element : array->as_array()) take_path(&element, paths);
}

// Whether `path` begins with every component of `folder`.
bool starts_with_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Whole components are compared, not characters: folder "src" covers "src/a.cpp" but not
    // "src2/a.cpp". An empty folder has no components, so the loop never runs and every path
    // matches.
    auto at = path.begin();
    for (const auto& component : folder) {
        // A path that runs out first lies above the folder: "src" is not covered by "src/agent".
        if (at == path.end() || *at != component) return false;
        ++at;
    }
    return true;
}

}  // namespace

std::vector<std::string> collect_tool_call_paths(std::string_view tool_name, const json::Value& arguments) {
    std::vector<std::string> paths;
    if (!arguments.is_object()) return paths;
    if (tool_name == "read_file" || tool_name == "edit_file" || tool_name == "write_file" ||
        tool_name == "list_files") {
        take_member(arguments, "path", paths);
    } else if (tool_name == "read_files") {
        take_each(arguments, "requests", "path", paths);
    } else if (tool_name == "apply_edits") {
        take_each(arguments, "files", "path", paths);
    } else if (tool_name == "search_text") {
        take_member(arguments, "path_pattern", paths);
    } else if (tool_name == "run_command") {
        take_member(arguments, "cwd", paths);
    } else if (tool_name == "git_diff") {
        take_member(arguments, "cwd", paths);
        // Comes after `cwd`, which fixes the order of the returned list.
        take_strings(arguments, "paths", paths);
    }
    return paths;
}

bool resolve_tool_call_paths(std::string_view tool_name, const json::Value& arguments,
                             const std::vector<std::string>& newly_loaded_instruction_paths,
                             const tools::ToolWorkspace& workspace) {
    if (newly_loaded_instruction_paths.empty()) return false;
    const std::vector<std::string> paths = collect_tool_call_paths(tool_name, arguments);
    if (paths.empty()) return false;

    std::vector<std::filesystem::path> relative;
    for (const std::string& path : paths) {
        auto resolved = tools::resolve_workspace_path(workspace, path);
        if (!resolved) continue;
        // Works on the path text alone. With root "/w", "/w/src/a.cpp" becomes "src/a.cpp", while
        // "/x" becomes "../x" and is skipped below as lying outside. The root itself becomes ".",
        // which an empty folder covers and "src" does not.
        auto inside = resolved->lexically_relative(workspace.root);
        if (inside.empty() || *inside.begin() == "..") continue;
        relative.push_back(std::move(inside));
    }
    for (const std::string& instruction : newly_loaded_instruction_paths) {
        // "src/AGENTS.md" gives "src"; a file at the root gives an empty folder and so covers
        // every path kept above.
        const std::filesystem::path folder = std::filesystem::path(instruction).parent_path();
        for (const auto& path : relative) {
            if (starts_with_folder(path, folder)) return true;
        }
    }
    return false;
}

ApprovalOutcome await_approval(const std::shared_ptr<ApprovalHandler>& handler, const ApprovalRequest& request,
                               const std::stop_token& cancellation) {
    if (!handler || !handler->requires_approval()) {
        return ApprovalOutcome{.decision = ApprovalDecision::Approved, .cancelled = false, .wait_ms = 0};
    }
    const auto start = std::chrono::steady_clock::now();
    // The callable holds its own handler reference and request copy, so it does not depend on the
    // caller's references.
    auto decision = wait_unless_cancelled<ApprovalDecision>(
        [handler, request](std::stop_token token) { return handler->request_approval(request, std::move(token)); },
        cancellation);
    const std::uint64_t waited = tools::elapsed_ms(start);
    // The token is checked even when a decision came back, because a handler also answers
    // NotApproved when stopped. An approval that coincides with a cancellation is therefore
    // reported as cancelled.
    if (!decision || cancellation.stop_requested()) {
        return ApprovalOutcome{.decision = ApprovalDecision::NotApproved, .cancelled = true, .wait_ms = waited};
    }
    return ApprovalOutcome{.decision = *decision, .cancelled = false, .wait_ms = waited};
}

tools::ToolError approval_refusal(std::string_view tool_name, bool cancelled) {
    std::string detail = cancelled ? "Turn cancelled while waiting for approval of tool '" : "User rejected execution of tool '";
    detail += tool_name;
    // Both endings close the quote opened above; only a real rejection adds the advice not to
    // retry.
    detail += cancelled ? "'" : "'. Do not retry this mutation without user confirmation.";
    return tools::ToolError::permission_denied(std::move(detail));
}

void drain_process_cleanup(platform::Channel<protocol::ToolCallStatePayload>* channel, AgentEventSender& events,
                           std::optional<std::string>& cleanup_failure) {
    if (channel == nullptr) return;
    while (true) {
        // A deadline of now turns the wait into a poll, so an empty channel ends the loop.
        auto report = channel->receive_until(std::chrono::steady_clock::now());
        if (!report) return;
        // Must run before the report is moved into the event below. An existing text is kept,
        // which holds across calls as long as the caller passes the same optional.
        if (report->state != records::ProcessCleanupState::Verified && !cleanup_failure) {
            cleanup_failure = report->detail;
        }
        (void)send_agent_event(events, event::ProcessCleanup{std::move(*report)});
    }
}

}  // namespace agent
