/*
 * Helpers over the server state: a bounded history of finished skill operations, the running-turn
 * test, cancellation and the choice of workspace root.
 */
#include "server/server_state.hpp"

#include <algorithm>

#include "json/utf8.hpp"

namespace server {

void remember_finished_skill_operation(ServerState& state, std::string operation_id, std::uint8_t end_flag) {
    auto& history = state.finished_skill_operations;
    // Must run before operation_id is moved from below. It keeps ids unique and makes a repeated
    // id the newest entry.
    std::erase_if(history, [&](const FinishedSkillOperation& f) { return f.operation_id == operation_id; });
    history.push_back(FinishedSkillOperation{std::move(operation_id), end_flag});
    while (history.size() > kFinishedSkillOperationLimit) history.pop_front();
}

const FinishedSkillOperation* find_finished_skill_operation(const ServerState& state, std::string_view operation_id) {
    for (const FinishedSkillOperation& finished : state.finished_skill_operations) {
        // Points into the deque, so it must not be kept across a later remember call, which may
        // erase the entry.
        if (finished.operation_id == operation_id) return &finished;
    }
    return nullptr;
}

bool turn_running(const ServerState& state) { return state.active_turn->running(); }

void cancel_skill_operation(SkillOperation& operation) { skills::signal_operation_cancellation(*operation.state); }

std::optional<std::string> effective_workspace_root(const std::optional<std::string>& requested,
                                                    const std::optional<std::string>& server_default) {
    if (requested) {
        // Trimming serves only this test: " /work " is returned with its spaces.
        if (json::trim_unicode_space(*requested).empty()) return std::nullopt;
        return requested;
    }
    if (server_default && !server_default->empty()) return server_default;
    return std::nullopt;
}

}  // namespace server
