#pragma once
// The skills of a turn: the roots and the catalog found for the turn's
// workspace, the catalog message of setup, the user's selected skills, the
// skills active in the turn and the records of their events. The model's own
// requests (activate_skill, read_skill_resource) are the runtime tools'; they
// work on the same state.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "records/context_records.hpp"
#include "records/enums.hpp"
#include "records/skill_records.hpp"
#include "session/telemetry.hpp"
#include "skills/activation.hpp"
#include "skills/catalog.hpp"
#include "skills/identity.hpp"
#include "skills/manifest_rules.hpp"
#include "tools/tool.hpp"

namespace agent {

using SkillEventSink = std::function<void(AgentEvent)>;

struct TurnSkills {
    records::SkillActivationPolicy policy = records::SkillActivationPolicy::Auto;
    // None when the home folder is unavailable: nothing can be activated.
    std::optional<skills::SkillRoots> roots;
    // The turn's own cache over the roots; activation rediscovers into it.
    std::shared_ptr<skills::SkillCatalogCache> cache;
    // The effective catalog found at setup (empty under the policy
    // "disabled", without roots, or when discovery failed).
    std::vector<records::SkillCatalogEntry> catalog;
    // Name -> every skill activated in this turn, by the user or the model.
    std::map<std::string, skills::ActiveSkill> active;
    // Name -> the latest record of every skill selected or activated.
    std::map<std::string, session::SkillEventRecord> records;
    std::set<std::string> handled;  // selected names already decided

    // The first catalog entry of that name, or null.
    [[nodiscard]] const records::SkillCatalogEntry* find_entry(std::string_view name) const;
};

// Roots and catalog for the turn: the workspace's skill folder only when a
// workspace is open; no discovery under the policy "disabled".
TurnSkills discover_turn_skills(const tools::ToolWorkspace& workspace, records::SkillActivationPolicy policy);

// The catalog message of setup; absent unless the policy is auto and the
// catalog has entries.
std::optional<std::string> skill_catalog_message(const TurnSkills& skills);

// Whether `text` has the form of a catalog message of setup.
bool is_skill_catalog_message(std::string_view text);

// The user's selected skills, in request order: SkillSelected, then
// SkillActivated (with the guidance appended to the context) or
// SkillActivationFailed for each. A user's selection is not refused for
// missing trust.
void activate_selected_skills(TurnSkills& skills, const std::vector<std::string>& names,
                              const std::optional<std::string>& session_id, const std::string& turn_id,
                              records::AgentContext& context, const SkillEventSink& emit);

// SkillUsed for every active skill that has a record, in name order.
void report_used_skills(const TurnSkills& skills, const SkillEventSink& emit);

bool offers_activate_skill(const TurnSkills& skills);
bool offers_read_skill_resource(const TurnSkills& skills);

using skills::display_skill_name;

}  // namespace agent
