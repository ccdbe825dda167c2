#include "server/queue/queue_view.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include "json/json.hpp"
#include "server/turn/active_turn.hpp"

namespace server {

namespace {

std::atomic<std::uint64_t> queue_counter{1};

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::uint64_t take_queue_counter() { return queue_counter.fetch_add(1, std::memory_order_relaxed); }

QueueIdentity queue_identity(std::uint64_t unix_ms, std::uint64_t n) {
    std::uint64_t scaled = 0;
    std::uint64_t sequence = 0;
    if (__builtin_mul_overflow(unix_ms, std::uint64_t{1'000'000}, &scaled) ||
        __builtin_add_overflow(scaled, n, &sequence)) {
        sequence = std::numeric_limits<std::uint64_t>::max();
    }
    return QueueIdentity{"queue-" + std::to_string(unix_ms) + "-" + std::to_string(n), sequence};
}

json::Value queued_prompt_view(const QueueEntry& entry, bool queue_blocked, bool awaiting_configuration) {
    const session::QueuedPromptRecord& record = entry.record;
    const protocol::TurnStartParams& request = record.request;
    std::string editable = record.metadata.editable_prefix;
    if (editable.empty()) {
        const std::string_view message = request.user_message;
        editable = std::string(message.substr(0, message.find(kAttachedContextMarker)));
    }
    std::string display = record.metadata.display_message.empty() ? editable : record.metadata.display_message;

    std::string_view status = "queued";
    if (queue_blocked || record.recovery_blocked) {
        status = "blocked";
    } else if (record.dispatch_failed) {
        status = "dispatch_failed";
    } else if (awaiting_configuration) {
        status = "awaiting_configuration";
    }

    json::Array labels;
    for (const std::string& label : record.metadata.attachment_labels) labels.emplace_back(label);
    return json::Value(json::Object{
        {"attachment_labels", std::move(labels)},
        {"display_message", std::move(display)},
        {"editable_prefix", std::move(editable)},
        {"message", request.user_message},
        {"queue_id", record.queue_id},
        {"sequence", record.sequence},
        {"session_id", record.session_id},
        {"status", status},
        {"turn_id", optional_text(request.turn_id)},
        {"turn_settings", settings_or_null(request)},
        {"workspace_root", optional_text(request.workspace_root)},
    });
}

json::Value queue_steering_view(PromptQueue& queue, const ActiveTurn& active_turn,
                                const std::optional<protocol::ApiKey>& gateway_key,
                                const std::optional<std::string>& session) {
    return queue_steering_view(queue.begin(), active_turn, gateway_key, session);
}

json::Value queue_steering_view(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                const std::optional<protocol::ApiKey>& gateway_key,
                                const std::optional<std::string>& session) {
    const std::optional<std::string_view> filter =
        session ? std::optional<std::string_view>(*session) : std::nullopt;
    const bool blocked = queue.blocked();
    const bool turn_active = active_turn.running();

    json::Array prompts;
    for (const QueueEntry& entry : queue.entries()) {
        if (!in_session(entry, filter)) continue;
        prompts.push_back(queued_prompt_view(entry, blocked, awaits_configuration(entry, gateway_key)));
    }
    for (const auto& [id, steer] : queue.steers()) {
        if (!in_session(steer.entry, filter)) continue;
        json::Value row = queued_prompt_view(steer.entry, blocked, awaits_configuration(steer.entry, gateway_key));
        row.as_object().set("status", steer.applied ? "steering_applied_pending_cleanup" : "steering_pending");
        prompts.push_back(std::move(row));
    }

    std::string_view recovery_state = "ready";
    if (turn_active) {
        recovery_state = "active_turn";
    } else if (blocked) {
        recovery_state = "blocked";
    }
    return json::Value(json::Object{
        {"blocked_reason", queue.blocked_reason()},
        {"prompts", std::move(prompts)},
        {"recovery_state", recovery_state},
        {"revision", queue.revision(filter)},
        {"safe_to_dispatch", !blocked && !turn_active},
    });
}

std::optional<std::size_t> matching_queue_position(std::span<const QueueEntry> queue, std::string_view queue_id,
                                                   std::string_view session_id) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (queue[i].record.queue_id == queue_id && queue[i].record.session_id == session_id) return i;
    }
    return std::nullopt;
}

std::set<std::string, std::less<>> collect_string_set(std::span<const std::string> texts) {
    return {texts.begin(), texts.end()};
}

}  // namespace server
