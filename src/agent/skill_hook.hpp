#pragma once
// The skills of a turn, behind one small seam. This build has no skill
// roots: the catalog is always empty, so a selected skill is reported as
// selected and then as not activated, no catalog message is added, and
// neither activate_skill nor read_skill_resource is offered. Skill discovery
// and activation plug in here without touching the loop.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "records/context_records.hpp"
#include "records/enums.hpp"
#include "session/telemetry.hpp"
#include "skills/manifest_rules.hpp"
#include "tools/tool.hpp"

namespace agent {

struct TurnSkills {
    records::SkillActivationPolicy policy = records::SkillActivationPolicy::Auto;
    // Name -> guidance text of every skill activated in this turn.
    std::map<std::string, std::string> active_guidance;
    // Name -> the latest record of every skill selected or activated.
    std::map<std::string, session::SkillEventRecord> records;
    std::vector<std::string> handled;  // selected names already decided
    bool catalog_empty = true;
};

// Roots and catalog for the turn (empty here whatever the policy).
TurnSkills discover_turn_skills(const tools::ToolWorkspace& workspace, records::SkillActivationPolicy policy);

// The catalog message of setup; absent unless the policy is auto and the
// catalog has entries.
std::optional<std::string> skill_catalog_message(const TurnSkills& skills);

// The user's selected skills, in request order: SkillSelected, then
// SkillActivated or SkillActivationFailed for each.
void activate_selected_skills(TurnSkills& skills, const std::vector<std::string>& names,
                              const std::optional<std::string>& session_id, const std::string& turn_id,
                              records::AgentContext& context, const std::function<void(AgentEvent)>& emit);

bool offers_activate_skill(const TurnSkills& skills);
bool offers_read_skill_resource(const TurnSkills& skills);

using skills::display_skill_name;

}  // namespace agent
