#pragma once
// Starting a turn, where a turn's loop is, and the limits it runs under.
//
// spawn_agent_turn runs the turn loop on a thread of its own and returns the
// receiving end of the turn's event channel at once. The loop and the relay
// share nothing but that channel, the cancellation token and the steering
// inbox. The state is internal: it is only logged; the front end learns a
// turn's outcome from its terminal event.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/handlers.hpp"
#include "agent/model_endpoint.hpp"
#include "agent/steering.hpp"
#include "context/context_engine.hpp"
#include "context/summary_requests.hpp"
#include "providers/chat_messages.hpp"
#include "records/context_records.hpp"
#include "records/enums.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace agent {

enum class TurnState : std::uint8_t { Created, CallingModel, ExecutingTools, Completed, Failed, Cancelled };

std::string_view to_string(TurnState state);

bool is_terminal(TurnState state);

// Whether the state machine allows the move: Created only to CallingModel;
// CallingModel and ExecutingTools to any state but themselves; nothing out
// of a terminal state, not even to itself.
bool is_valid_transition(TurnState current, TurnState next);

// Moves the turn. A move the state machine does not allow is logged as a
// warning and carried out all the same: a wrong bookkeeping step must never
// stop a turn.
void transition(TurnState& state, TurnState next);

// The fallbacks apply to callers that supply no limits at all; the request
// handler always supplies its own.
struct RuntimeLimits {
    std::uint64_t tool_call_permits = 8;  // calls of one batch that run at once
    std::uint32_t max_steps = 64;         // model calls of the turn; 0 = unlimited
    std::uint32_t max_total_tool_calls = 64;  // tool calls the model may request; 0 = unlimited
    bool automatic_compaction = true;

    friend bool operator==(const RuntimeLimits&, const RuntimeLimits&) = default;
};

// What every turn of a request handler shares: read-only handles.
struct AgentRuntime {
    std::shared_ptr<const ModelEndpoint> provider;
    std::shared_ptr<const tools::ToolRegistry> registry;
    std::shared_ptr<ApprovalHandler> approval;      // absent: no call waits for approval
    std::shared_ptr<UserInputHandler> user_input;   // absent: ask_user is never offered
    // How long a context summary request may wait for its answer to start
    // and for each next part of it. Production keeps the default; only tests
    // shorten it, and no command-line option or protocol member reaches it.
    std::chrono::milliseconds summary_time_limit = context::kSummaryTimeLimit;
};

struct TurnConfig {
    std::optional<context::ContextBudget> budget;
    std::string turn_id;
    // Every message whose role is user becomes a user message of the context.
    std::vector<providers::ProviderMessage> input_messages;
    std::optional<std::string> session_id;
    std::optional<std::string> model_id;  // absent: the provider's configured model
    std::optional<RuntimeLimits> limits;
    bool plan_mode = false;
    std::optional<records::ReasoningSelection> reasoning;  // absent: auto
};

// The skills the user selected, in request order.
struct SkillSelection {
    std::vector<std::string> names;
    std::optional<records::SkillActivationPolicy> policy;  // absent: auto
};

struct TurnLaunch {
    tools::ToolWorkspace workspace;
    TurnConfig config;
    std::optional<records::AgentContext> context;  // carried over from earlier turns
    std::shared_ptr<SteeringChannel> steering;     // absent: never steered
    std::stop_token cancellation;                  // default: never cancelled
    SkillSelection skills;
    // Where supervised commands record their launches; absent: unrecorded.
    std::shared_ptr<tools::ProcessLaunchJournal> launch_journal;
    // Where calls that may change the workspace record their intent before
    // they run; absent: unrecorded.
    std::shared_ptr<tools::MutationIntentJournal> mutation_journal;
};

// Starts the turn loop on a detached thread of its own and returns at once;
// never fails. The stream ends once the loop has sent its last event (and
// the relay has taken everything before it).
AgentEventStream spawn_agent_turn(const AgentRuntime& runtime, TurnLaunch launch);

}  // namespace agent
