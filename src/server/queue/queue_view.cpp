#include "server/queue/queue_view.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "server/turn/active_turn.hpp"

namespace server {

namespace {

std::atomic<std::uint64_t> queue_counter{1};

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

namespace {

// What the front end may edit: the recorded prefix, else the message up to
// the context the system attached.
std::string editable_prefix(const session::QueuedPromptRecord& record) {
    if (!record.metadata.editable_prefix.empty()) return record.metadata.editable_prefix;
    const std::string_view message = record.request.user_message;
    return std::string(message.substr(0, message.find(kAttachedContextMarker)));
}

std::string_view row_status(const session::QueuedPromptRecord& record, bool queue_blocked,
                            bool awaiting_configuration) {
    if (queue_blocked || record.recovery_blocked) return "blocked";
    if (record.dispatch_failed) return "dispatch_failed";
    if (awaiting_configuration) return "awaiting_configuration";
    return "queued";
}

std::string_view steer_status(const PendingQueueSteer& steer) {
    return steer.applied ? "steering_applied_pending_cleanup" : "steering_pending";
}

std::string_view recovery_state(bool turn_active, bool blocked) {
    if (turn_active) return "active_turn";
    return blocked ? "blocked" : "ready";
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
    if (text) {
        w.string(*text);
    } else {
        w.null();
    }
}

// The row of queued_prompt_view, keys in the same byte order.
void write_row(json::Writer& w, const QueueEntry& entry, std::string_view status) {
    const session::QueuedPromptRecord& record = entry.record;
    const protocol::TurnStartParams& request = record.request;
    const std::string editable = editable_prefix(record);
    w.begin_object();
    w.key("attachment_labels");
    w.begin_array();
    for (const std::string& label : record.metadata.attachment_labels) w.string(label);
    w.end_array();
    w.key("display_message");
    w.string(record.metadata.display_message.empty() ? editable : record.metadata.display_message);
    w.key("editable_prefix");
    w.string(editable);
    w.key("message");
    w.string(request.user_message);
    w.key("queue_id");
    w.string(record.queue_id);
    w.key("sequence");
    w.u64(record.sequence);
    w.key("session_id");
    w.string(record.session_id);
    w.key("status");
    w.string(status);
    w.key("turn_id");
    write_optional_text(w, request.turn_id);
    w.key("turn_settings");
    w.value(settings_or_null(request));
    w.key("workspace_root");
    write_optional_text(w, request.workspace_root);
    w.end_object();
}

// The writer's own compact text always reads back.
json::Value read_back(std::string_view text) {
    auto value = json::parse_value(text);
    return value ? std::move(*value) : json::Value();
}

}  // namespace

// The generic forms are read back from the written text, so the two can
// never disagree; only `queue/list`, whose answer travels as a value, and
// tests need them.
json::Value queued_prompt_view(const QueueEntry& entry, bool queue_blocked, bool awaiting_configuration) {
    json::Writer w;
    write_row(w, entry, row_status(entry.record, queue_blocked, awaiting_configuration));
    return read_back(w.take());
}

json::Value queue_steering_view(PromptQueue& queue, const ActiveTurn& active_turn,
                                const std::optional<protocol::ApiKey>& gateway_key,
                                const std::optional<std::string>& session) {
    return queue_steering_view(queue.begin(), active_turn, gateway_key, session);
}

json::Value queue_steering_view(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                const std::optional<protocol::ApiKey>& gateway_key,
                                const std::optional<std::string>& session) {
    return read_back(queue_steering_view_text(queue, active_turn, gateway_key, session).json);
}

QueueViewText queue_steering_view_text(PromptQueue& queue, const ActiveTurn& active_turn,
                                       const std::optional<protocol::ApiKey>& gateway_key,
                                       const std::optional<std::string>& session) {
    return queue_steering_view_text(queue.begin(), active_turn, gateway_key, session);
}

QueueViewText queue_steering_view_text(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                       const std::optional<protocol::ApiKey>& gateway_key,
                                       const std::optional<std::string>& session) {
    const std::optional<std::string_view> filter =
        session ? std::optional<std::string_view>(*session) : std::nullopt;
    const bool blocked = queue.blocked();
    const bool turn_active = active_turn.running();
    QueueViewText out{{}, queue.revision(filter)};

    json::Writer w;
    w.begin_object();
    w.key("blocked_reason");
    w.value(queue.blocked_reason());
    w.key("prompts");
    w.begin_array();
    for (const QueueEntry& entry : queue.entries()) {
        if (!in_session(entry, filter)) continue;
        write_row(w, entry, row_status(entry.record, blocked, awaits_configuration(entry, gateway_key)));
    }
    for (const auto& [id, steer] : queue.steers()) {
        if (in_session(steer.entry, filter)) write_row(w, steer.entry, steer_status(steer));
    }
    w.end_array();
    w.key("recovery_state");
    w.string(recovery_state(turn_active, blocked));
    w.key("revision");
    w.string(out.revision);
    w.key("safe_to_dispatch");
    w.boolean(!blocked && !turn_active);
    w.end_object();
    out.json = w.take();
    return out;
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
