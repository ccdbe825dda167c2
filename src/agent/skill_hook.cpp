#include "agent/skill_hook.hpp"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "agent/turn.hpp"

namespace agent {

namespace {

session::SkillEventRecord skill_event_record(std::string_view name, const std::optional<std::string>& session_id,
                                             const std::string& turn_id) {
    return session::SkillEventRecord{
        .name = display_skill_name(name),
        .scope = std::nullopt,
        .origin_kind = std::nullopt,
        .origin_reference = std::nullopt,
        .turn_id = turn_id,
        .session_id = session_id,
        .at_unix_ms = unix_millis_now(),
    };
}

}  // namespace

TurnSkills discover_turn_skills(const tools::ToolWorkspace& /*workspace*/, records::SkillActivationPolicy policy) {
    return TurnSkills{.policy = policy, .active_guidance = {}, .records = {}, .handled = {}, .catalog_empty = true};
}

std::optional<std::string> skill_catalog_message(const TurnSkills& skills) {
    if (skills.policy != records::SkillActivationPolicy::Auto || skills.catalog_empty) return std::nullopt;
    return std::nullopt;  // no catalog entries to render
}

void activate_selected_skills(TurnSkills& skills, const std::vector<std::string>& names,
                              const std::optional<std::string>& session_id, const std::string& turn_id,
                              records::AgentContext& /*context*/, const std::function<void(AgentEvent)>& emit) {
    for (const auto& name : names) {
        auto record = skill_event_record(name, session_id, turn_id);
        emit(event::SkillSelected{record});
        skills.records.insert_or_assign(name, record);
        std::string_view reason;
        if (std::find(skills.handled.begin(), skills.handled.end(), name) != skills.handled.end()) {
            reason = "duplicate skill selection";
        } else if (skills.policy == records::SkillActivationPolicy::Disabled) {
            reason = "skill activation is disabled";
        } else {
            // Without a catalog no selected name has an entry.
            reason = "skill is not available in the effective catalog";
        }
        skills.handled.push_back(name);
        emit(event::SkillActivationFailed{record});
        spdlog::debug("manual skill activation rejected reason={}", reason);
    }
}

bool offers_activate_skill(const TurnSkills& skills) {
    return skills.policy == records::SkillActivationPolicy::Auto && !skills.catalog_empty;
}

bool offers_read_skill_resource(const TurnSkills& skills) { return !skills.active_guidance.empty(); }


}  // namespace agent
