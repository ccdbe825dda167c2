#include "server/server_state.hpp"

#include <algorithm>

#include "json/utf8.hpp"

namespace server {

void remember_finished_skill_operation(ServerState& state, std::string operation_id, std::uint8_t end_flag) {
    auto& history = state.finished_skill_operations;
    std::erase_if(history, [&](const FinishedSkillOperation& f) { return f.operation_id == operation_id; });
    history.push_back(FinishedSkillOperation{std::move(operation_id), end_flag});
    while (history.size() > kFinishedSkillOperationLimit) history.pop_front();
}

const FinishedSkillOperation* find_finished_skill_operation(const ServerState& state, std::string_view operation_id) {
    for (const FinishedSkillOperation& finished : state.finished_skill_operations) {
        if (finished.operation_id == operation_id) return &finished;
    }
    return nullptr;
}

std::optional<std::string> copy_of(const Shared<std::optional<std::string>>& value) {
    return value->with([](const std::optional<std::string>& v) { return v; });
}

bool turn_running(const ServerState& state) {
    return state.active_turn_id->with([](const std::optional<std::string>& id) { return id.has_value(); });
}

void block_queue(ServerState& state, json::Value reason) {
    state.queue_blocked->with([](bool& blocked) { blocked = true; });
    state.queue_blocked_reason->with([&](std::optional<json::Value>& stored) { stored = std::move(reason); });
}

void cancel_skill_operation(SkillOperation& operation) { skills::signal_operation_cancellation(*operation.state); }

std::optional<std::string> effective_workspace_root(const std::optional<std::string>& requested,
                                                    const std::optional<std::string>& server_default) {
    if (requested) {
        if (json::trim_unicode_space(*requested).empty()) return std::nullopt;
        return requested;
    }
    if (server_default && !server_default->empty()) return server_default;
    return std::nullopt;
}

bool queue_has_session(const std::vector<QueueEntry>& queue, std::string_view session_id) {
    return std::ranges::any_of(queue, [&](const QueueEntry& e) { return e.record.session_id == session_id; });
}

std::optional<std::size_t> queue_position(const std::vector<QueueEntry>& queue, std::string_view queue_id) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (queue[i].record.queue_id == queue_id) return i;
    }
    return std::nullopt;
}

QueueEntry* find_queue_entry(std::vector<QueueEntry>& queue, std::string_view queue_id) {
    auto position = queue_position(queue, queue_id);
    return position ? &queue[*position] : nullptr;
}

QueueEntry* find_queue_entry(std::vector<QueueEntry>& queue, std::string_view queue_id, std::string_view session_id) {
    for (QueueEntry& entry : queue) {
        if (entry.record.queue_id == queue_id && entry.record.session_id == session_id) return &entry;
    }
    return nullptr;
}

QueueEntry* find_queue_entry_by_turn(std::vector<QueueEntry>& queue, std::string_view turn_id,
                                     std::string_view session_id) {
    for (QueueEntry& entry : queue) {
        if (entry.record.session_id == session_id && entry.record.request.turn_id == turn_id) return &entry;
    }
    return nullptr;
}

}  // namespace server
