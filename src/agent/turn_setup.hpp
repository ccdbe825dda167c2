#pragma once
// Turn setup, and the parts of every step head that rebuild the request:
// active-skill guidance, model and reasoning, and the offered tools; and the
// AGENTS.md files that apply to an answer's tool calls.

#include <expected>
#include <string>
#include <vector>

#include "agent/tool_arguments.hpp"
#include "agent/turn.hpp"
#include "context/context_error.hpp"
#include "records/context_records.hpp"

namespace agent {

inline constexpr std::string_view kNoWorkspaceNotice =
    "No workspace folder is open. Local filesystem and command tools are unavailable. Read supplied attachment "
    "contents directly from this conversation; attachment filenames are labels, not workspace paths. Ask the user "
    "to open a project folder only if their task requires local files or commands.";

inline constexpr std::string_view kPlanModeNotice =
    "Plan mode is read-only. Inspect and reason about the workspace, ask the user when a decision is needed, and "
    "do not modify files or run commands that change state. Use ask_user with a concise question and 2-5 options "
    "when a choice is needed. Include an actionable plan in your final response.";

// Everything before TurnStarted. False when the turn has already ended (the
// root AGENTS.md could not be read: TurnFailed was sent).
bool set_up_turn(Turn& turn);

// A fresh context around the system prompt, or the carried-over one.
records::AgentContext build_system_prompt(std::optional<records::AgentContext> carried,
                                          const std::optional<records::ProjectInstructions>& root_instructions);

// Re-adds the guidance of every active skill that is no longer in the context.
void refresh_active_skill_guidance(Turn& turn);

// The effective model, its capabilities and the resolved reasoning; the
// resolver's text when the model cannot use the turn's reasoning choice.
std::expected<StepPlan, std::string> resolve_step_model(const Turn& turn);

// The definitions offered in this step, kept in the turn until what decides
// them changes.
const providers::WrittenTools& offered_tool_definitions(Turn& turn);

// Loads the AGENTS.md files that apply to the calls' paths (read from their
// parsed arguments, in call order) and were not yet in the context; returns
// the paths of those loaded now.
std::expected<std::vector<std::string>, context::ContextError> load_call_instructions(
    Turn& turn, const std::vector<records::AssistantToolCall>& calls, const std::vector<ParsedArguments>& arguments);

}  // namespace agent
