#pragma once
// One entry of the durable prompt queue, and the journal events that carry
// it.
//
// The queue has no file of its own: every change to an entry is a durable
// event in the journal of the entry's session, and the queue is rebuilt from
// the journals (queue_rebuild.hpp). The record therefore only ever travels
// as a generic value (keys in byte order) inside event payloads, queue views
// and the internal re-submission of a queued prompt. It has no state field:
// the states the front end sees are derived from the queue events.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "protocol/turn_params.hpp"
#include "records/provider_config.hpp"
#include "records/session_records.hpp"
#include "session/event_kinds.hpp"
#include "session/store.hpp"

namespace session {

// How an entry is shown and edited in the front end.
struct QueuedPromptMetadata {
    std::string display_message;
    std::string editable_prefix;
    std::vector<std::string> attachment_labels;

    friend bool operator==(const QueuedPromptMetadata&, const QueuedPromptMetadata&) = default;
};

struct QueuedPromptRecord {
    std::string queue_id;
    std::uint64_t sequence = 0;  // the queue order
    std::string session_id;
    protocol::TurnStartParams request;
    // The configuration in force when the prompt was queued, so that a
    // prompt dispatched after a restart runs against what the user chose.
    records::NonSecretConfig provider_config;
    QueuedPromptMetadata metadata;
    bool recovery_blocked = false;  // waits for recovery review; never dispatched by itself
    bool dispatch_failed = false;   // a start failed for certain; only "queue/retry" restarts it

    // All eight members, always, keys in byte order.
    [[nodiscard]] json::Value to_value() const;
    [[nodiscard]] static std::expected<QueuedPromptRecord, json::Error> from_value(json::Value value);

    friend bool operator==(const QueuedPromptRecord&, const QueuedPromptRecord&) = default;
};

// The metadata of a newly queued "turn/start": the request's own
// "_queue_metadata" member when it reads, else the user message as both the
// shown and the editable text. A member that does not read is not the
// front end's problem to hear about: the queue simply shows the message.
[[nodiscard]] QueuedPromptMetadata queue_metadata_or_default(const json::Value& raw_params,
                                                            std::string_view user_message);

// A journal event not yet appended: what the store needs besides the
// sequence number, format version and time it assigns itself.
struct QueueEventDraft {
    std::string event_kind;
    std::string session_id;
    std::optional<std::string> turn_id;
    json::Value payload;  // always an object

    friend bool operator==(const QueueEventDraft&, const QueueEventDraft&) = default;
};

// "prompt_queue_dispatch_failed" after an internal start of the entry was
// refused before it ran: the whole record goes with it, so the rebuild can
// restore the entry even if its earlier events were lost.
[[nodiscard]] QueueEventDraft dispatch_failed_event(const QueuedPromptRecord& record);

// "prompt_queue_removed" for "queue/remove".
[[nodiscard]] QueueEventDraft removed_event(std::string_view queue_id, std::string_view session_id,
                                            std::optional<std::string> turn_id);

// "prompt_queue_retry_requested" for "queue/retry".
[[nodiscard]] QueueEventDraft retry_requested_event(const QueuedPromptRecord& record,
                                                    std::optional<std::string> turn_id);

// ---------------------------------------------------------------- store glue

// Appends the draft as a durable event: on success it is in the journal and
// synchronised.
[[nodiscard]] StoreResult<records::SessionEvent> append_queue_event(SessionStore& store, QueueEventDraft draft);

// After a refused internal start: `rejected` is the outcome of appending the
// "turn_start_rejected" event. When that failed, its error is the result and
// nothing more is written; otherwise the "prompt_queue_dispatch_failed"
// event is appended and its outcome is the result.
[[nodiscard]] StoreResult<records::SessionEvent> persist_queue_dispatch_failure(
    const StoreResult<records::SessionEvent>& rejected, SessionStore& store, const QueuedPromptRecord& record);

// Removal and retry come from requests that may arrive before the front end
// has opened a storage root; then there is no store and nothing is written.
enum class QueuePersistErrorKind : std::uint8_t {
    StoreNotInitialized,  // "SessionStore is not initialized"
    Store,                // the store's own text
};

struct QueuePersistError {
    QueuePersistErrorKind kind = QueuePersistErrorKind::StoreNotInitialized;
    std::optional<SessionStoreError> store;  // Store only

    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const QueuePersistError&, const QueuePersistError&) = default;
};

// "queue/remove", after the entry left the in-memory queue. `store` is null
// when no storage root is open.
[[nodiscard]] std::expected<records::SessionEvent, QueuePersistError> persist_prompt_queue_removed(
    SessionStore* store, std::string_view queue_id, std::string_view session_id,
    std::optional<std::string> turn_id);

// "queue/retry" of a record whose dispatch failed.
[[nodiscard]] std::expected<void, QueuePersistError> persist_prompt_queue_retry(SessionStore* store,
                                                                               std::optional<std::string> turn_id,
                                                                               const QueuedPromptRecord& record);

}  // namespace session

template <>
struct json::Schema<session::QueuedPromptMetadata> {
    using T = session::QueuedPromptMetadata;
    static constexpr std::string_view name = "QueuedPromptMetadata";
    static constexpr auto fields = std::make_tuple(
        json::defaulted("display_message", &T::display_message),
        json::defaulted("editable_prefix", &T::editable_prefix),
        json::defaulted("attachment_labels", &T::attachment_labels));
};

template <>
struct json::Schema<session::QueuedPromptRecord> {
    using T = session::QueuedPromptRecord;
    static constexpr std::string_view name = "QueuedPromptRecord";
    static constexpr auto fields = std::make_tuple(
        json::required("queue_id", &T::queue_id),
        json::required("sequence", &T::sequence),
        json::required("session_id", &T::session_id),
        json::required("request", &T::request),
        json::required("provider_config", &T::provider_config),
        json::defaulted("metadata", &T::metadata),
        json::defaulted("recovery_blocked", &T::recovery_blocked, false),
        json::defaulted("dispatch_failed", &T::dispatch_failed, false));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_SESSION_QUEUE_RECORDS_ROADS(mode)             \
    VEZ_VALUE_READER(mode, session::QueuedPromptMetadata) \
    VEZ_VALUE_WRITER(mode, session::QueuedPromptMetadata) \
    VEZ_VALUE_READER(mode, session::QueuedPromptRecord)   \
    VEZ_VALUE_WRITER(mode, session::QueuedPromptRecord)
VEZ_SESSION_QUEUE_RECORDS_ROADS(VEZ_ROADS_EXTERN)
