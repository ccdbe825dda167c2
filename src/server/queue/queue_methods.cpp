/*
 * Five request handlers act on the prompt queue, supported by a text splitter and a shared last
 * step. The four that change something hold one queue transition from their first check to their
 * answer, so what they checked still holds when they write. Edit and reorder also demand the
 * revision the caller last saw. Edit, reorder and retry prepare a changed copy or list, journal it
 * and then apply it, while remove takes the entry out first and puts it back if the journal
 * refuses. Refusals return before the shared step that notifies the front end and wakes the
 * dispatcher.
 */
#include "server/queue/queue_methods.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "json/utf8.hpp"
#include "protocol/error_codes.hpp"
#include "server/output.hpp"
#include "server/queue/queue_view.hpp"
#include "server/request_defaults_and_checks.hpp"
#include "server/server_state.hpp"
#include "server/sessions/session_methods.hpp"
#include "session/queue_records.hpp"

namespace server {

namespace {

namespace code = protocol::error_code;

MethodOutcome queue_conflict(std::string message, std::string_view reason) {
    return method_error(code::kQueueConflict, std::move(message), json::Value(json::Object{{"reason", reason}}));
}

// Carries the current revision back with the refusal, so the caller can tell which state its own
// copy has fallen behind.
MethodOutcome stale_revision(std::string message, std::string revision) {
    return method_error(code::kQueueConflict, std::move(message),
                        json::Value(json::Object{{"reason", "stale_queue_revision"}, {"revision", std::move(revision)}}));
}

// Text made only of Unicode white space counts as blank, not just the empty string.
bool blank(std::string_view text) { return json::trim_unicode_space(text).empty(); }

// The session's queue ids in queue order.
std::vector<std::string> session_queue_ids(const QueueEntries& queue, std::string_view session_id) {
    std::vector<std::string> ids;
    for (const QueueEntry& entry : queue) {
        if (entry.record.session_id == session_id) ids.push_back(entry.record.queue_id);
    }
    return ids;
}

// Equal sizes alone would let a repeated id hide a missing one: for given [a, a] against queued
// [a, b] the sizes match, but only one distinct id remains, so it fails. Given [a, c] passes both
// counts and fails because b is absent. Two empty lists match.
bool is_permutation_of(const std::vector<std::string>& given, const std::vector<std::string>& queued) {
    if (given.size() != queued.size()) return false;
    const std::set<std::string, std::less<>> distinct = collect_string_set(given);
    if (distinct.size() != given.size()) return false;
    return std::ranges::all_of(queued, [&](const std::string& id) { return distinct.contains(id); });
}

}  // namespace

// The result is a view into `message`, so it is valid only while that string lives unchanged. An
// empty view means there is nothing to keep, which differs from no value, the refusal.
std::optional<std::string_view> queued_message_suffix(std::string_view message, std::string_view editable_prefix) {
    if (!editable_prefix.empty()) {
        if (!message.starts_with(editable_prefix)) return std::nullopt;
        return message.substr(editable_prefix.size());
    }
    // Without a marker the suffix is empty, so an edit then replaces the entire message.
    const std::size_t marker = message.find(kAttachedContextMarker);
    return marker == std::string_view::npos ? std::string_view() : message.substr(marker);
}

// The caller still holds its transition here, so the view sent out shows the queue as that change
// left it. Whether a turn runs is asked at the moment of waking, not on entry.
void announce_and_wake(ServerState& state, const PromptQueue::Transition& queue, WakeOrder order) {
    auto wake = [&] {
        if (!turn_running(state)) (void)queue.wake();
    };
    if (order == WakeOrder::WakeThenNotify) wake();
    (void)emit_queue_updated(queue, *state.active_turn, state.api_keys.moradel);
    if (order == WakeOrder::NotifyThenWake) wake();
}

MethodOutcome handle_queue_list(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                const protocol::QueueListParams& p) {
    // The view as written text: the table answers it as the result itself.
    QueueViewText view =
        queue_steering_view_text(*state.queue, *state.active_turn, state.api_keys.moradel, p.session_id);
    return json::Value(std::move(view.json));
}

MethodOutcome handle_queue_edit(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                const protocol::QueueEditParams& p) {
    // The journal append happens in the transition, so the turn's own queue
    // updates cannot slip in between the check and the change.
    PromptQueue::Transition queue = state.queue->begin();
    // The checks and the change sit in a lambda so that each refusal can return early while the
    // announcement below stays in one place.
    MethodOutcome outcome = [&]() -> MethodOutcome {
        std::string revision = queue.revision(p.session_id);
        if (revision != p.expected_revision) {
            return stale_revision("Queue changed since it was displayed. Refresh and retry your edit.",
                                  std::move(revision));
        }
        // The prefix is checked too, because an empty recorded prefix would make the next edit
        // look for the context marker instead of matching the prefix.
        if (blank(p.display_message) || blank(p.editable_prefix)) {
            return invalid_params("Queued prompt text cannot be empty.");
        }
        const QueueEntry* entry = find_queue_entry(queue.entries(), p.queue_id, p.session_id);
        if (entry == nullptr) {
            return queue_conflict("This prompt is no longer pending; claimed prompts cannot be edited.", "not_pending");
        }
        // All changes go to a copy, so any refusal further down leaves the queued record as it
        // was.
        session::QueuedPromptRecord edited = entry->record;
        const std::optional<std::string_view> suffix =
            queued_message_suffix(edited.request.user_message, edited.metadata.editable_prefix);
        if (!suffix) {
            return queue_conflict("Queued prompt changed while it was being edited. Refresh and try again.",
                                  "stale_queue_item");
        }
        // The suffix points into the very string being assigned, so the new text must be built in
        // full before the assignment. With prefix "Fix it" and message "Fix it[ctx]", a new prefix
        // "Fix all" gives "Fix all[ctx]".
        edited.request.user_message = p.editable_prefix + std::string(*suffix);
        edited.metadata.display_message = p.display_message;
        edited.metadata.editable_prefix = p.editable_prefix;
        // A prompt whose start was refused gets a new turn id before it can
        // run again, as a retry does: its old id is recorded as rejected for
        // good, and a turn that ran under it would be reported as rejected to
        // anyone resubmitting that id.
        const std::optional<std::string> journal_turn_id = edited.request.turn_id;
        // The event below is still filed under the old turn id, copied just before, while the
        // record inside it carries the new one.
        if (edited.dispatch_failed) edited.request.turn_id = default_turn_id();
        edited.dispatch_failed = false;

        if (!state.session_store) return store_not_initialized();
        auto appended = state.session_store->append_durable_event(
            p.session_id, session::queue_event::kEdited, journal_turn_id,
            json::Value(json::Object{{"queue_id", edited.queue_id}, {"record", edited.to_value()}}));
        if (!appended) {
            return method_error(code::kInternalError, "Could not save queued prompt; the original remains unchanged: " +
                                                          appended.error().to_string());
        }
        // The record was already written into the event, so the copy can be moved from here;
        // nothing may read it afterwards.
        queue.update(p.queue_id, [&](session::QueuedPromptRecord& record) { record = std::move(edited); });
        return json::Value(json::Object{{"queue_id", p.queue_id}, {"status", "edited"}});
    }();
    if (outcome) announce_and_wake(state, queue);
    return outcome;
}

MethodOutcome handle_queue_remove(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                  const protocol::QueueRemoveParams& p) {
    PromptQueue::Transition queue = state.queue->begin();
    const std::optional<std::size_t> position = queue_position(queue.entries(), p.queue_id);
    if (!position) return invalid_params("Queued prompt was not found");
    // The position stays good for putting the entry back, since the transition is held throughout.
    QueueEntry removed = queue.take(*position);

    // This refers into `removed`, so it must not be used once the entry has been moved back into
    // the queue.
    const session::QueuedPromptRecord& record = removed.record;
    auto persisted = session::persist_prompt_queue_removed(state.session_store.get(), record.queue_id,
                                                           record.session_id, record.request.turn_id);
    if (!persisted) {
        queue.put_back(*position, std::move(removed));
        return method_error(code::kInternalError, "Failed to persist queue removal: " + persisted.error().to_string());
    }
    announce_and_wake(state, queue);
    return json::Value(json::Object{{"queue_id", p.queue_id}, {"status", "removed"}});
}

MethodOutcome handle_queue_reorder(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                   const protocol::QueueReorderParams& p) {
    PromptQueue::Transition queue = state.queue->begin();
    MethodOutcome outcome = [&]() -> MethodOutcome {
        std::string revision = queue.revision(p.session_id);
        if (revision != p.expected_revision) {
            return stale_revision("Queue changed since it was displayed. Refresh and retry the reorder.",
                                  std::move(revision));
        }
        // Only this session's prompts are compared, so ids from other sessions make the list
        // invalid. The revision already matched, so a mismatch is answered as a bad parameter and
        // not as a stale queue.
        if (!is_permutation_of(p.queue_ids, session_queue_ids(queue.entries(), p.session_id))) {
            return method_error(code::kInvalidParams, "Reorder must include every pending prompt exactly once.",
                                json::Value(json::Object{{"reason", "invalid_queue_order"}}));
        }
        if (!state.session_store) return store_not_initialized();
        json::Array ids;
        for (const std::string& id : p.queue_ids) ids.emplace_back(id);
        // The order concerns several prompts, so the event names no turn. The id array is moved
        // into it, which is why the answer builds its own.
        auto appended = state.session_store->append_durable_event(
            p.session_id, session::queue_event::kReordered, std::nullopt,
            json::Value(json::Object{{"queue_ids", std::move(ids)}, {"session_id", p.session_id}}));
        if (!appended) {
            return method_error(code::kInternalError, "Could not save queue order; the committed order is unchanged: " +
                                                          appended.error().to_string());
        }
        queue.reorder_session(p.session_id, p.queue_ids);
        json::Array answered;
        for (const std::string& id : p.queue_ids) answered.emplace_back(id);
        return json::Value(json::Object{{"queue_ids", std::move(answered)}, {"status", "reordered"}});
    }();
    if (outcome) announce_and_wake(state, queue);
    return outcome;
}

MethodOutcome handle_queue_retry(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                 const protocol::QueueRetryParams& p) {
    PromptQueue::Transition queue = state.queue->begin();
    const QueueEntry* entry = find_queue_entry(queue.entries(), p.queue_id, p.session_id);
    // A prompt that is merely waiting is refused as well: only one marked as failed to start may
    // be retried.
    if (entry == nullptr || !entry->record.dispatch_failed) {
        return queue_conflict(
            "This queued prompt has no confirmed start failure to retry. Refresh the queue before trying again.",
            "not_retryable");
    }

    // Kept apart because the journal call needs the failed id alongside a record that already has
    // its new one.
    const std::optional<std::string> failed_turn_id = entry->record.request.turn_id;
    session::QueuedPromptRecord retried = entry->record;
    retried.request.turn_id = default_turn_id();
    retried.dispatch_failed = false;
    auto persisted = session::persist_prompt_queue_retry(state.session_store.get(), failed_turn_id, retried);
    if (!persisted) {
        // Only the copy was given a new turn id, so the queued record keeps its old id and stays
        // marked as failed.
        queue.update(p.queue_id, [](session::QueuedPromptRecord& record) { record.dispatch_failed = true; });
        return method_error(code::kInternalError, "Could not persist queue retry; the item remains failed and unchanged: " +
                                                      persisted.error().to_string());
    }
    queue.update(p.queue_id, [&](session::QueuedPromptRecord& record) { record = std::move(retried); });
    // The wake-up precedes the notification here, the reverse of the other handlers.
    announce_and_wake(state, queue, WakeOrder::WakeThenNotify);
    return json::Value(json::Object{{"queue_id", p.queue_id}, {"status", "retry_scheduled"}});
}

}  // namespace server
