#pragma once
// The skills catalog and management methods: "skills/list",
// "skills/refresh" and the eight methods that act on one skill. Each
// resolves the skill roots from the workspace root of `initialize` and runs
// one skills operation to completion.

#include <expected>
#include <string>

#include "protocol/skill_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"
#include "skills/identity.hpp"

namespace server {

// The skill roots of the workspace root `initialize` gave, or "Could not
// resolve skill directories: {}".
std::expected<skills::SkillRoots, std::string> resolve_skill_directories(const ServerState& state);

// "Invalid skill ID: {}" for a target id that is no identity text.
std::string invalid_skill_id_message();

// What a management method reads; the roots are resolved (and reported)
// ahead of bad parameters.
using ManagementParams = std::expected<protocol::SkillManagementParams, std::string>;

MethodOutcome handle_skills_list(ServerState& state, protocol::ProtocolRequest& request,
                                 const protocol::SkillListParams& params);
MethodOutcome handle_skills_refresh(ServerState& state, protocol::ProtocolRequest& request);
MethodOutcome handle_skills_details(ServerState& state, protocol::ProtocolRequest& request,
                                    const ManagementParams& params);
MethodOutcome handle_skills_enable(ServerState& state, protocol::ProtocolRequest& request,
                                   const ManagementParams& params);
MethodOutcome handle_skills_disable(ServerState& state, protocol::ProtocolRequest& request,
                                    const ManagementParams& params);
MethodOutcome handle_skills_review(ServerState& state, protocol::ProtocolRequest& request,
                                   const ManagementParams& params);
MethodOutcome handle_skills_uninstall(ServerState& state, protocol::ProtocolRequest& request,
                                      const ManagementParams& params);
MethodOutcome handle_skills_integrity_check(ServerState& state, protocol::ProtocolRequest& request,
                                            const ManagementParams& params);
MethodOutcome handle_skills_trust_approve(ServerState& state, protocol::ProtocolRequest& request,
                                          const ManagementParams& params);
MethodOutcome handle_skills_trust_revoke(ServerState& state, protocol::ProtocolRequest& request,
                                         const ManagementParams& params);

}  // namespace server
