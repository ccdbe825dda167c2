#pragma once
// The tool phase of one model answer: the first pass over the calls (the
// runtime's own tools, the gates), the batches of registry tools, and the
// exchange that takes every result back into the conversation. The turn loop
// calls it once per answer with tool calls; everything it borrows belongs to
// the turn and outlives the call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/handlers.hpp"
#include "agent/skill_hook.hpp"
#include "agent/tool_arguments.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "protocol/turn_params.hpp"
#include "records/context_records.hpp"
#include "records/session_records.hpp"
#include "session/telemetry.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace agent {

// What the tool phase borrows from the running turn.
struct ToolPhaseTurn {
    std::string turn_id;
    std::optional<std::string> session_id;
    // The effective registry: the runtime's, or an empty-allow-list copy
    // when no workspace is open.
    std::shared_ptr<const tools::ToolRegistry> registry;
    tools::ToolWorkspace workspace;
    // The turn's template: turn id, empty call id, the cancellation signal,
    // the sending end of the process-output channel below.
    tools::ToolInvocationContext context_template;
    // The receiving end: tools report process clean-up here; drained after
    // every batch.
    std::shared_ptr<platform::Channel<protocol::ToolCallStatePayload>> process_output;
    std::shared_ptr<ApprovalHandler> approval;
    std::shared_ptr<UserInputHandler> user_input;
    bool plan_mode = false;
    std::uint64_t tool_call_permits = 8;
    std::stop_token cancellation;
};

// The answer being worked on.
struct ToolPhaseAnswer {
    std::string invocation_id;                   // "{turn}:invocation:{n}"
    std::vector<records::AssistantToolCall> calls;
    std::set<std::string> repeated_call_ids;     // calls identical to an earlier one of the turn
    std::vector<std::string> newly_loaded_instruction_paths;  // AGENTS.md loaded just before this phase
    std::chrono::steady_clock::time_point phase_start;        // the move to ExecutingTools
};

// What the phase changes in the turn it runs in.
struct ToolPhaseState {
    AgentEventSender& events;
    records::TurnMetrics& metrics;
    // The exact total behind the metrics' tool_scheduling_duration_ms.
    platform::MillisecondTotal& scheduling_time;
    records::AgentContext& context;
    // The first clean-up report of the turn whose state is not Verified;
    // the loop stops the turn on it after the phase.
    std::optional<std::string>& cleanup_failure;
    // The {tool_name, status} of every call of the phase, appended in answer
    // order; the next model call reports and empties the list.
    std::vector<session::PrecedingToolCall>* preceding_tool_calls = nullptr;
    // The turn's skills, which activate_skill adds to; absent: a turn with
    // no skills at all.
    TurnSkills* skills = nullptr;
};

// Runs the whole phase: every call of the answer ends with a pending
// observation, the exchange is appended to the context and
// ToolExchangeCompleted is sent. No tool failure ends the turn.
// `arguments` are the calls' arguments as parsed when the answer was taken
// in, in call order; the phase parses them itself when none are given.
void run_tool_phase(const ToolPhaseTurn& turn, const ToolPhaseAnswer& answer, ToolPhaseState& state,
                    std::vector<ParsedArguments> arguments = {});

}  // namespace agent
