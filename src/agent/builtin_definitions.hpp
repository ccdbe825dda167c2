#pragma once
// The definitions of the runtime's own tools, which the turn offers beside
// the registry's.

#include <string_view>

#include "records/tool_definition.hpp"

namespace agent {

inline constexpr std::string_view kAskUserTool = "ask_user";
inline constexpr std::string_view kActivateSkillTool = "activate_skill";
inline constexpr std::string_view kReadSkillResourceTool = "read_skill_resource";

records::ToolDefinition ask_user_definition();
records::ToolDefinition activate_skill_definition();
records::ToolDefinition read_skill_resource_definition();

}  // namespace agent
