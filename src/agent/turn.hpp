#pragma once
// The running turn: everything the loop owns from setup to its terminal
// event. Used by the loop's phases only; the relay never sees it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.hpp"
#include "agent/runtime.hpp"
#include "agent/runtime_tools.hpp"
#include "agent/skill_hook.hpp"
#include "agent/stream_pump.hpp"
#include "context/automatic_compaction.hpp"
#include "context/context_engine.hpp"
#include "context/project_instructions.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "protocol/turn_params.hpp"
#include "providers/capabilities.hpp"
#include "providers/chat_messages.hpp"
#include "records/context_records.hpp"
#include "records/session_records.hpp"
#include "session/telemetry.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace agent {

using Clock = std::chrono::steady_clock;

using platform::elapsed_ms;
using platform::unix_millis_now;

struct Turn {
    Turn(AgentRuntime runtime, TurnLaunch launch, AgentEventSender events);

    // Inputs.
    AgentRuntime runtime;
    tools::ToolWorkspace workspace;
    TurnConfig config;
    std::optional<records::AgentContext> carried_context;
    std::shared_ptr<SteeringChannel> inbox;  // the caller's steering channel, or one of the turn's own
    std::stop_token cancellation;
    SkillSelection selection;
    AgentEventSender events;
    std::shared_ptr<tools::ProcessLaunchJournal> launch_journal;
    std::shared_ptr<tools::MutationIntentJournal> mutation_journal;

    // Set up once (turn setup).
    Clock::time_point started;
    RuntimeLimits limits;
    context::ContextBudget budget;
    TurnState state = TurnState::Created;
    records::TurnMetrics metrics;
    // The exact sums behind the metrics' totals of many short readings.
    platform::MillisecondTotal provider_wait;
    platform::MillisecondTotal context_compile;
    platform::MillisecondTotal tool_scheduling;
    // The last step's compaction figures, which the metrics carry once the
    // turn completes: made into their record only then, not at every step.
    std::optional<context::CompactionStats> last_compaction;
    // The turn's summary requests, and the context whose summary was refused.
    context::TurnSummaryBudget summary_budget;
    // What the turn's context blocks measure, so each step measures only
    // what is new or changed.
    context::BlockMeasures block_measures;
    std::shared_ptr<platform::Channel<protocol::ToolCallStatePayload>> process_output;
    tools::ToolInvocationContext context_template;
    std::shared_ptr<const tools::ToolRegistry> registry;
    std::map<std::string, std::string> loaded_project_instructions;  // path -> content hash
    // What the lookups of project instructions learnt, for the next step's.
    context::InstructionLookups instruction_lookups;
    // The tools the last step offered and what decided them: a step offers
    // the same list again, lent to its request, unless one of those changed.
    struct OfferedTools {
        std::shared_ptr<const tools::ToolDefinitions> registry_definitions;
        RuntimeToolOffer runtime;
        providers::WrittenTools tools;
    };
    std::optional<OfferedTools> offered_tools;
    // The text of each tool result the last request sent, lent to the next.
    providers::ToolResultTexts tool_result_texts;
    records::AgentContext context;
    TurnSkills skills;
    std::string model_id;
    records::ReasoningSelection reasoning = records::ReasoningSelection::Auto;

    // Carried between steps.
    std::uint32_t invocation_sequence = 0;
    std::set<std::pair<std::string, std::string>> requested_calls;  // (name, arguments) seen this turn
    bool continuation_tool_results = false;
    bool continuation_steering = false;
    std::vector<session::PrecedingToolCall> preceding_tool_calls;
    std::optional<std::string> cleanup_failure;
    // Started with the first model call; reads every stream of the turn.
    std::unique_ptr<StreamPump> stream_pump;

    // Sends one event, waiting for a free slot; an event the relay can no
    // longer take is dropped and the turn goes on.
    void emit(AgentEvent event);
    void move_to(TurnState next);
    // The terminal events. `move_state` is false where the turn ends without
    // a state move (context and instruction failures).
    void end_cancelled(std::optional<std::string> partial_response);
    void end_failed(std::string error, std::optional<std::string> partial_response, bool move_state = true);
};

// What one step asks of the model.
struct StepPlan {
    std::string effective_model;
    std::optional<records::ModelCapabilityMetadata> capabilities;
    providers::ReasoningResolution reasoning;
    // The turn's offered tools (Turn::offered_tools), lent for the step.
    const providers::WrittenTools* tools = nullptr;
};

// A text that is absent when empty: the partial response of a turn that
// ends early.
std::optional<std::string> non_empty(const std::string& text);

}  // namespace agent
