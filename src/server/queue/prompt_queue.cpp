#include "server/queue/prompt_queue.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "tools/text_file.hpp"

namespace server {

bool in_session(const QueueEntry& entry, std::optional<std::string_view> session) {
    return !session || entry.record.session_id == *session;
}

json::Value settings_or_null(const protocol::TurnStartParams& request) {
    return request.turn_settings ? request.turn_settings->to_value() : json::Value(nullptr);
}

bool awaits_configuration(const QueueEntry& entry, const std::optional<protocol::ApiKey>& server_gateway_key) {
    auto empty = [](const std::optional<protocol::ApiKey>& key) { return !key || key->reveal().empty(); };
    return entry.record.provider_config.active_provider == records::ProviderKind::MoradelGateway &&
           empty(entry.moradel_key) && empty(server_gateway_key);
}

std::string queue_revision(std::span<const QueueEntry> queue, std::optional<std::string_view> session) {
    // The compact text of an array of one object per prompt, keys in byte
    // order, written straight out: a generic value of the whole queue for
    // every change would cost several times its text.
    json::Writer w;
    w.begin_array();
    for (const QueueEntry& entry : queue) {
        if (!in_session(entry, session)) continue;
        const session::QueuedPromptRecord& record = entry.record;
        w.begin_object();
        w.key("blocked");
        w.boolean(record.recovery_blocked);
        w.key("message");
        w.string(record.request.user_message);
        w.key("metadata");
        w.value(json::to_value(record.metadata));
        w.key("queue_id");
        w.string(record.queue_id);
        w.key("sequence");
        w.u64(record.sequence);
        w.key("session_id");
        w.string(record.session_id);
        w.key("settings");
        w.value(settings_or_null(record.request));
        w.end_object();
    }
    w.end_array();
    return tools::sha256_hex(w.text());
}


json::Value QueueBlockReason::to_value() const {
    json::Object out{{"kind", json::Value(kind)}, {"state", json::Value(state)}};
    if (message) out.set("message", json::Value(*message));
    if (session_id) out.set("session_id", json::Value(*session_id));
    if (steer_id) out.set("steer_id", json::Value(*steer_id));
    if (turn_id) out.set("turn_id", *turn_id ? json::Value(**turn_id) : json::Value(nullptr));
    return json::Value(std::move(out));
}

json::Value PromptQueue::Transition::blocked_reason() const {
    return c_->blocked_reason ? c_->blocked_reason->to_value() : json::Value(nullptr);
}

std::string PromptQueue::Transition::revision(std::optional<std::string_view> session) const {
    return queue_revision(c_->entries, session);
}

void PromptQueue::Transition::enqueue(QueueEntry entry) { c_->entries.push_back(std::move(entry)); }

QueueEntry PromptQueue::Transition::take(std::size_t position) {
    QueueEntry taken = std::move(c_->entries[position]);
    c_->entries.erase(c_->entries.begin() + static_cast<std::ptrdiff_t>(position));
    return taken;
}

void PromptQueue::Transition::put_back(std::size_t position, QueueEntry entry) {
    const std::size_t at = std::min(position, c_->entries.size());
    c_->entries.insert(c_->entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

bool PromptQueue::Transition::update(std::string_view queue_id,
                                     const std::function<void(session::QueuedPromptRecord&)>& change) {
    const std::optional<std::size_t> position = queue_position(c_->entries, queue_id);
    if (!position) return false;
    change(c_->entries[*position].record);
    return true;
}

void PromptQueue::Transition::reorder_session(std::string_view session_id, const std::vector<std::string>& order) {
    std::vector<QueueEntry> reordered;
    reordered.reserve(order.size());
    for (const std::string& id : order) {
        if (const QueueEntry* entry = find_queue_entry(c_->entries, id, session_id)) reordered.push_back(*entry);
    }
    std::size_t next = 0;
    for (QueueEntry& entry : c_->entries) {
        if (entry.record.session_id != session_id || next == reordered.size()) continue;
        entry = std::move(reordered[next++]);
    }
}

std::optional<QueueEntry> PromptQueue::Transition::claimable(const std::optional<protocol::ApiKey>& gateway_key) const {
    if (c_->blocked || c_->entries.empty()) return std::nullopt;
    const QueueEntry& front = c_->entries.front();
    const session::QueuedPromptRecord& record = front.record;
    if (record.dispatch_failed || record.recovery_blocked || awaits_configuration(front, gateway_key)) {
        return std::nullopt;
    }
    return front;
}

bool PromptQueue::Transition::claim(std::string_view queue_id) {
    if (c_->blocked || c_->entries.empty() || c_->entries.front().record.queue_id != queue_id) return false;
    c_->entries.erase(c_->entries.begin());
    c_->claimed = std::string(queue_id);
    return true;
}

std::optional<std::string> PromptQueue::Transition::finish_claim() {
    std::optional<std::string> claimed = std::exchange(c_->claimed, std::nullopt);
    if (claimed) {
        std::erase_if(c_->entries, [&](const QueueEntry& entry) { return entry.record.queue_id == *claimed; });
    }
    return claimed;
}

void PromptQueue::Transition::block(QueueBlockReason reason) {
    c_->blocked = true;
    c_->blocked_reason = std::move(reason);
}

void PromptQueue::Transition::unblock() {
    c_->blocked = false;
    c_->blocked_reason.reset();
}

void PromptQueue::Transition::add_steer(std::string queue_id, PendingQueueSteer steer) {
    c_->steers.insert_or_assign(std::move(queue_id), std::move(steer));
}

void PromptQueue::Transition::drop_steer(std::string_view queue_id) {
    if (auto found = c_->steers.find(std::string(queue_id)); found != c_->steers.end()) c_->steers.erase(found);
}

std::optional<std::pair<std::string, session::QueuedPromptRecord>> PromptQueue::Transition::mark_steer_applied(
    std::string_view steer_id) {
    for (auto& [queue_id, steer] : c_->steers) {
        if (steer.steer_id != steer_id) continue;
        steer.applied = true;
        return std::pair{queue_id, steer.entry.record};
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, PendingQueueSteer>> PromptQueue::Transition::unapplied_steers(
    std::string_view turn_id) const {
    std::vector<std::pair<std::string, PendingQueueSteer>> out;
    for (const auto& [queue_id, steer] : c_->steers) {
        if (steer.target_turn_id == turn_id && !steer.applied) out.emplace_back(queue_id, steer);
    }
    return out;
}

void PromptQueue::Transition::restore_steer(std::string_view queue_id) {
    auto found = c_->steers.find(std::string(queue_id));
    if (found == c_->steers.end()) return;
    QueueEntry entry = std::move(found->second.entry);
    c_->steers.erase(found);
    const auto at = std::find_if(c_->entries.begin(), c_->entries.end(), [&](const QueueEntry& queued) {
        return queued.record.sequence > entry.record.sequence;
    });
    c_->entries.insert(at, std::move(entry));
}

bool PromptQueue::Transition::wake() const { return c_->wakeup && c_->wakeup->send(QueueWakeup{}); }

void PromptQueue::install_wakeup(std::optional<platform::Sender<QueueWakeup>> wakeup) {
    begin().c_->wakeup = std::move(wakeup);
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

const QueueEntry* find_queue_entry(const std::vector<QueueEntry>& queue, std::string_view queue_id) {
    auto position = queue_position(queue, queue_id);
    return position ? &queue[*position] : nullptr;
}

const QueueEntry* find_queue_entry(const std::vector<QueueEntry>& queue, std::string_view queue_id,
                                   std::string_view session_id) {
    for (const QueueEntry& entry : queue) {
        if (entry.record.queue_id == queue_id && entry.record.session_id == session_id) return &entry;
    }
    return nullptr;
}

const QueueEntry* find_queue_entry_by_turn(const std::vector<QueueEntry>& queue, std::string_view turn_id,
                                           std::string_view session_id) {
    for (const QueueEntry& entry : queue) {
        if (entry.record.session_id == session_id && entry.record.request.turn_id == turn_id) return &entry;
    }
    return nullptr;
}

}  // namespace server
