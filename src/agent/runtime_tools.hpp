#pragma once
// The tools the runtime offers besides the registry's: asking the user,
// activating a skill and reading an active skill's resource. They never pass
// through the dispatcher; the tool phase handles them in its first pass.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/handlers.hpp"
#include "agent/skill_hook.hpp"
#include "json/value.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace agent {

inline constexpr std::string_view kAskUserTool = "ask_user";
inline constexpr std::string_view kActivateSkillTool = "activate_skill";
inline constexpr std::string_view kReadSkillResourceTool = "read_skill_resource";

tools::ToolDefinition ask_user_definition();
tools::ToolDefinition activate_skill_definition();
tools::ToolDefinition read_skill_resource_definition();

// Which of the runtime's tools a step offers.
struct RuntimeToolOffer {
    bool user_input_available = false;  // the turn has a UserInputHandler
    bool skill_catalog_offered = false;  // policy "auto" and a non-empty catalog
    bool skill_active = false;           // at least one skill is active in the turn
    friend bool operator==(const RuntimeToolOffer&, const RuntimeToolOffer&) = default;
};

// Appends, after the registry's definitions and in this order, ask_user (a
// user-input handler and an allow-list that admits it), activate_skill and
// read_skill_resource, each when its condition holds.
void append_runtime_tool_definitions(tools::ToolDefinitions& definitions, const tools::ToolRegistry& registry,
                                     const RuntimeToolOffer& offer);

// {"error": text}: how a refused or failed call answers the model.
json::Value error_content(std::string_view text);

// The question an ask_user call puts: "question" when it is a string (empty
// included), else "What would you prefer?"; the first five string elements
// of "options", other elements skipped.
struct UserQuestion {
    std::string question;
    std::vector<std::string> options;
};

UserQuestion read_user_question(const json::Value& arguments);

// The user's answer, or the failure text: "User input is unavailable"
// without a handler, "Turn cancelled" when the cancellation came first, the
// handler's own error text otherwise.
std::expected<std::string, std::string> ask_user(const std::shared_ptr<UserInputHandler>& handler,
                                                 const UserInputRequest& request, const std::stop_token& cancellation);

// The outcome of one activate_skill or read_skill_resource call.
struct SkillToolOutcome {
    bool succeeded = false;
    json::Value content;  // the result, or {"error": text}
    // What ToolStarted shows instead of the model's arguments: the skill name
    // in its display form, never the resource path.
    json::Value shown_arguments;
    // Text the model reads right after the exchange: the skill's guidance or
    // the resource, marked as untrusted.
    std::optional<std::string> context_text;
};

// Activates the skill the model names, under the turn's policy and only
// when its trust allows it. Sends SkillSelected and then SkillActivated or
// SkillActivationFailed (nothing more for a skill already active).
SkillToolOutcome activate_skill(TurnSkills& skills, const json::Value& arguments, const std::string& turn_id,
                                const std::optional<std::string>& session_id, const SkillEventSink& emit);

// Reads a resource file of an active skill. Every failure has the same text,
// so the model learns nothing about files outside the resource folders.
SkillToolOutcome read_skill_resource(const TurnSkills& skills, const json::Value& arguments);

}  // namespace agent
