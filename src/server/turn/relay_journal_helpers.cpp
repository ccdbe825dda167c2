/*
 * Builds payloads for a running turn and brings its records to the session journal, singly or
 * gathered in `StagedRecords`. Staging queues the records, `append` passes the whole queue to the
 * store, and `clear` empties it. `append` does not clear, so the caller has to, or the next append
 * would send the same records again.
 */
#include "server/turn/relay_journal_helpers.hpp"

#include <utility>

#include "platform/log.hpp"
#include "session/event_kinds.hpp"
#include "session/telemetry.hpp"

namespace server {

json::Value build_turn_settings_payload(json::Value settings, std::optional<json::Value> continuation) {
    json::Object payload{{"tool_execution_tracking_version", json::Value(1)},
                         {"turn_settings", std::move(settings)}};
    // Without a continuation the key is left out, not set to null.
    if (continuation) payload.set("continuation", std::move(*continuation));
    return payload;
}

void persist_assistant_reasoning(session::SessionStore* store, std::string_view session_id, std::string_view turn_id,
                                 std::string& buffer) {
    if (buffer.empty()) return;
    // `std::exchange` puts a new empty string in the buffer, where a plain move would leave its
    // content unspecified.
    std::string text = std::exchange(buffer, std::string());
    if (store == nullptr) return;
    auto appended =
        store->append_routine_event(session_id, session::conversation_event::kAssistantReasoning, std::string(turn_id),
                                    json::Object{{"text", json::Value(std::move(text))}});
    // The text has already left the buffer, so a failed append is not retried with the next
    // reasoning.
    if (!appended) {
        platform::log::warn(
            "failed to persist assistant reasoning for session history session_id={} turn_id={} error={}", session_id,
            turn_id, appended.error().to_string());
    }
}

void report_lost_telemetry(std::string_view session_id, std::string_view turn_id, std::string_view event_kind,
                           const session::SessionStoreError& error, ProtocolOutput& out) {
    platform::log::warn("failed to persist execution telemetry event session_id={} turn_id={} event_kind={} error={}",
                        session_id, turn_id, event_kind, error.to_string());
    (void)emit_notification(out, "error",
                            json::Object{{"code", json::Value("telemetry_persistence_failed")},
                                         {"event_kind", json::Value(event_kind)}});
}

void StagedRecords::stage(std::string_view event_kind, Loss loss,
                          const session::SessionStore::PayloadWriter& write_payload) {
    const std::size_t at = staged_.size();
    if (payloads_.size() == at) payloads_.emplace_back();
    json::Writer w(json::Layout::Compact, std::move(payloads_[at]));
    write_payload(w);
    payloads_[at] = w.take();
    staged_.push_back(Staged{event_kind, loss});
}

void StagedRecords::stage_unwritten(std::string_view event_kind, Loss loss,
                                    session::SessionStore::PayloadWriter write_payload) {
    staged_.push_back(Staged{event_kind, loss, std::move(write_payload)});
    // One such record is enough to set the flag for the whole queue, and `clear` resets it.
    writes_at_append_ = true;
}

session::StoreResult<void> StagedRecords::append(session::SessionStore& store, std::string_view session_id,
                                                 std::string_view turn_id) {
    // Rebuilt from the queue on each call, so entries of an earlier append cannot slip in.
    written_.clear();
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        const Staged& record = staged_[i];
        // A record with a writer goes out as a pointer to that writer and an empty payload, the
        // others with the text made when they were staged. The pointer leads into `staged_`, so
        // the queue must not change until the store returns.
        written_.push_back(record.write_payload
                               ? session::SessionStore::WrittenRecord{record.event_kind, {}, &record.write_payload}
                               : session::SessionStore::WrittenRecord{record.event_kind, payloads_[i]});
    }
    return store.append_written_records(session_id, std::string(turn_id), written_, false);
}

}  // namespace server
