#pragma once
// The gates a tool call meets before it may run: the allow-list, plan mode,
// unread project instructions on the call's paths, and the user's approval
// of a mutating call. Also the drain of process clean-up reports that runs
// after every batch.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/handlers.hpp"
#include "json/value.hpp"
#include "platform/channel.hpp"
#include "protocol/turn_params.hpp"
#include "tools/tool.hpp"

namespace agent {

// The texts the model reads for a call that a gate stopped.
inline constexpr std::string_view kNoWorkspaceDenial =
    "No workspace folder is open. Read supplied attachment contents directly; open a project folder to use local "
    "tools.";
inline constexpr std::string_view kPolicyDenial = "Tool denied by the execution policy.";
inline constexpr std::string_view kPlanModeSkip =
    "This action is unavailable in Plan mode because it can change workspace state.";
inline constexpr std::string_view kInstructionsSkip =
    "Applicable AGENTS.md instructions were loaded for this path. Review those instructions and reissue the "
    "requested action.";

// The non-blank path texts a call names, by tool: `path` of the file tools,
// each `path` of `read_files` requests and `apply_edits` files,
// `path_pattern` of `search_text`, `cwd` of `run_command`, `cwd` and then
// `paths` of `git_diff`; nothing for any other tool.
std::vector<std::string> collect_tool_call_paths(std::string_view tool_name, const json::Value& arguments);

// True when a path of the call lies at or below the folder of one of the
// project instruction files just loaded (relative paths with '/'). Paths the
// workspace guard refuses are ignored: the tool refuses them itself.
bool resolve_tool_call_paths(std::string_view tool_name, const json::Value& arguments,
                             const std::vector<std::string>& newly_loaded_instruction_paths,
                             const tools::ToolWorkspace& workspace);

struct ApprovalOutcome {
    ApprovalDecision decision = ApprovalDecision::NotApproved;
    bool cancelled = false;  // the turn was cancelled while (or before) waiting
    std::uint64_t wait_ms = 0;
};

// Waits for the handler's decision or the turn's cancellation, whichever
// comes first. A handler that does not ask (access mode allows all) or no
// handler at all approves at once without waiting.
ApprovalOutcome await_approval(const std::shared_ptr<ApprovalHandler>& handler, const ApprovalRequest& request,
                               const std::stop_token& cancellation);

// The error of a call the user did not approve, or whose wait the turn's
// cancellation ended.
tools::ToolError approval_refusal(std::string_view tool_name, bool cancelled);

// Takes every clean-up report waiting on the channel, without waiting for
// more, and sends each as ProcessCleanup in arrival order. The first report
// of the turn whose state is not Verified leaves its detail in
// `cleanup_failure`.
void drain_process_cleanup(platform::Channel<protocol::ToolCallStatePayload>* channel, AgentEventSender& events,
                           std::optional<std::string>& cleanup_failure);

}  // namespace agent
