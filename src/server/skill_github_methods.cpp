/*
 * Answers "skills/cancel" with the operation's id and a status text. The id is looked up among the
 * active operations first and then in the finished history, and an id found in neither still gets
 * a normal answer, with the status "not_found".
 */
#include "server/skill_github_methods.hpp"

#include <string>
#include <utility>

#include "json/utf8.hpp"
#include "skills/operation_state.hpp"

namespace server {

MethodOutcome handle_skills_cancel(ServerState& state, protocol::ProtocolRequest& /*request*/, ParamsRead params) {
    if (!params) return invalid_params(params.error());
    const std::string& id = std::get<protocol::SkillCancelParams>(*params).operation_id;
    // An id of nothing but spaces counts as empty. The trimmed text serves this test alone; the
    // lookups and the answer use the id as it was sent.
    if (json::trim_unicode_space(id).empty()) return invalid_params("A skills operation_id is required");

    std::string status = "not_found";
    if (const auto active = state.active_skill_operations.find(id); active != state.active_skill_operations.end()) {
        // Waits while the operation promotes: that rename cannot be undone,
        // so the answer is how it ended.
        const SkillOperation& operation = *active->second;
        status = skills::to_string(
            skills::request_install_cancellation(*operation.state, operation.cancellation.get_token()));
    } else if (const FinishedSkillOperation* finished = find_finished_skill_operation(state, id)) {
        status = skills::to_string(static_cast<skills::SkillOperationStatus>(finished->end_flag));
    }
    return json::Value(json::Object{{"operation_id", json::Value(id)}, {"status", json::Value(std::move(status))}});
}

}  // namespace server
