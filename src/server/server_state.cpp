#include "server/server_state.hpp"

#include <algorithm>

namespace server {

void remember_finished_skill_operation(ServerState& state, std::string operation_id, std::uint8_t end_flag) {
    auto& history = state.finished_skill_operations;
    std::erase_if(history, [&](const FinishedSkillOperation& f) { return f.operation_id == operation_id; });
    history.push_back(FinishedSkillOperation{std::move(operation_id), end_flag});
    while (history.size() > kFinishedSkillOperationLimit) history.pop_front();
}

void cancel_skill_operation(SkillOperation& operation) {
    // request_stop() does nothing after the first call, and wakes waiters
    // only on the call that actually stops.
    operation.cancellation.request_stop();
}

}  // namespace server
