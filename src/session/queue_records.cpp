/*
 * Builds the journal events that record a queued prompt's failed dispatch, removal or retry, and
 * appends them through the session store. Each change first becomes a QueueEventDraft, which
 * touches no storage, and append_queue_event then hands that draft to the store. The persist
 * functions join the two steps; those for removal and retry also take a null store and wrap store
 * errors in QueuePersistError. No state is kept here between calls.
 */
#include "session/queue_records.hpp"

#include <utility>

namespace session {

json::Value QueuedPromptRecord::to_value() const { return json::to_value(*this); }

std::expected<QueuedPromptRecord, json::Error> QueuedPromptRecord::from_value(json::Value value) {
    return json::read<QueuedPromptRecord>(std::move(value));
}

// The fallback is all or nothing: if the member as a whole does not read, its labels are dropped
// too, and the user message fills both text fields.
QueuedPromptMetadata queue_metadata_or_default(const json::Value& raw_params, std::string_view user_message) {
    const json::Value* given = raw_params.find("_queue_metadata");
    // An absent member reads as null, which the metadata refuses like any
    // other unreadable form.
    auto read = json::read<QueuedPromptMetadata>(given != nullptr ? *given : json::Value());
    if (read) return std::move(*read);
    return QueuedPromptMetadata{
        .display_message = std::string(user_message),
        .editable_prefix = std::string(user_message),
        .attachment_labels = {},
    };
}

namespace {

// Callers here add their members in byte order of the keys, for example queue_id, reason, record;
// keep to that when adding one.
json::Value object_of(std::vector<json::Member> members) {
    return json::Value(json::Object::from_members(std::move(members)));
}

}  // namespace

// The turn id comes from the record's own request, whereas the removal and retry drafts take it
// from the caller.
QueueEventDraft dispatch_failed_event(const QueuedPromptRecord& record) {
    std::vector<json::Member> members;
    members.emplace_back("queue_id", json::Value(record.queue_id));
    members.emplace_back("reason", json::Value("turn_start_rejected"));
    members.emplace_back("record", record.to_value());
    return QueueEventDraft{
        .event_kind = std::string(queue_event::kDispatchFailed),
        .session_id = record.session_id,
        .turn_id = record.request.turn_id,
        .payload = object_of(std::move(members)),
    };
}

// Carries only the id and a status, not the record, so the entry cannot be restored from this
// event alone.
QueueEventDraft removed_event(std::string_view queue_id, std::string_view session_id,
                              std::optional<std::string> turn_id) {
    std::vector<json::Member> members;
    members.emplace_back("queue_id", json::Value(queue_id));
    members.emplace_back("status", json::Value("removed"));
    return QueueEventDraft{
        .event_kind = std::string(queue_event::kRemoved),
        .session_id = std::string(session_id),
        .turn_id = std::move(turn_id),
        .payload = object_of(std::move(members)),
    };
}

// The record is written as passed in, flags included, so a change to dispatch_failed or
// recovery_blocked must be made before the call.
QueueEventDraft retry_requested_event(const QueuedPromptRecord& record, std::optional<std::string> turn_id) {
    std::vector<json::Member> members;
    members.emplace_back("queue_id", json::Value(record.queue_id));
    members.emplace_back("record", record.to_value());
    return QueueEventDraft{
        .event_kind = std::string(queue_event::kRetryRequested),
        .session_id = record.session_id,
        .turn_id = std::move(turn_id),
        .payload = object_of(std::move(members)),
    };
}

StoreResult<records::SessionEvent> append_queue_event(SessionStore& store, QueueEventDraft draft) {
    // The draft is held by value, so its session id and kind stay alive for the whole call while
    // the turn id and payload are moved out.
    return store.append_durable_event(draft.session_id, draft.event_kind, std::move(draft.turn_id),
                                      std::move(draft.payload));
}

StoreResult<records::SessionEvent> persist_queue_dispatch_failure(const StoreResult<records::SessionEvent>& rejected,
                                                                  SessionStore& store,
                                                                  const QueuedPromptRecord& record) {
    // Returning here keeps a dispatch failure from being journalled when the rejection it follows
    // from was not.
    if (!rejected) return std::unexpected(rejected.error());
    return append_queue_event(store, dispatch_failed_event(record));
}

std::string QueuePersistError::to_string() const {
    switch (kind) {
        case QueuePersistErrorKind::StoreNotInitialized: return "SessionStore is not initialized";
        // A Store error built without its inner error gives an empty text instead of dereferencing
        // an empty optional.
        case QueuePersistErrorKind::Store: return store ? store->to_string() : std::string();
    }
    return {};
}

namespace {

QueuePersistError store_failure(SessionStoreError error) {
    return QueuePersistError{.kind = QueuePersistErrorKind::Store, .store = std::move(error)};
}

}  // namespace

std::expected<records::SessionEvent, QueuePersistError> persist_prompt_queue_removed(
    SessionStore* store, std::string_view queue_id, std::string_view session_id, std::optional<std::string> turn_id) {
    // A default-constructed error already has the kind StoreNotInitialized and no inner store
    // error.
    if (store == nullptr) return std::unexpected(QueuePersistError{});
    auto appended = append_queue_event(*store, removed_event(queue_id, session_id, std::move(turn_id)));
    if (!appended) return std::unexpected(store_failure(std::move(appended.error())));
    return std::move(*appended);
}

std::expected<void, QueuePersistError> persist_prompt_queue_retry(SessionStore* store,
                                                                  std::optional<std::string> turn_id,
                                                                  const QueuedPromptRecord& record) {
    if (store == nullptr) return std::unexpected(QueuePersistError{});
    auto appended = append_queue_event(*store, retry_requested_event(record, std::move(turn_id)));
    if (!appended) return std::unexpected(store_failure(std::move(appended.error())));
    // The appended event is dropped: the caller learns only that the write succeeded, unlike with
    // a removal.
    return {};
}

}  // namespace session
