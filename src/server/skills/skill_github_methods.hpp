#pragma once
// The GitHub skill methods answered inline ("skills/discover",
// "skills/inspect", "skills/install", "skills/update") and "skills/cancel",
// which reaches the background operations.

#include <expected>

#include "json/value.hpp"
#include "protocol/skill_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"
#include "skills/errors.hpp"
#include "skills/github.hpp"
#include "skills/github_repository.hpp"

namespace server {

MethodOutcome handle_skills_discover(ServerState& state, protocol::ProtocolRequest& request,
                                     const protocol::SkillInspectParams& params);
MethodOutcome handle_skills_inspect(ServerState& state, protocol::ProtocolRequest& request,
                                    const protocol::SkillInspectParams& params);
// Install and update resolve the skill roots (and report them) ahead of
// bad parameters.
MethodOutcome handle_skills_install(ServerState& state, protocol::ProtocolRequest& request,
                                    const std::expected<protocol::SkillInstallParams, std::string>& params);
MethodOutcome handle_skills_update(ServerState& state, protocol::ProtocolRequest& request,
                                   const std::expected<protocol::SkillUpdateParams, std::string>& params);
MethodOutcome handle_skills_cancel(ServerState& state, protocol::ProtocolRequest& request,
                                   const protocol::SkillCancelParams& params);

// The source of a request, checked.
std::expected<skills::GitHubSkillSource, skills::GitHubInstallError> validate_source(
    const protocol::GitHubSkillSourceParams& source);

// What "skills/inspect" answers: {"candidate", "files": [path, ...],
// "skill_markdown"}; the markdown is the text of the skill folder's own
// SKILL.md (never a nested one), "" when there is none.
json::Value build_skill_inspect_result(const skills::GitHubSkillCandidate& candidate);

}  // namespace server
