#pragma once
// Small journal helpers of a running turn's relay.
//
// None of them fails: a failed append is reported (a warning, an "error"
// notification or a standard-error line) and the turn carries on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "server/output.hpp"
#include "session/store.hpp"

namespace server {

// {"turn_settings", "tool_execution_tracking_version": 1} and, when given,
// "continuation": the common part of the "turn_started" record and the
// "turn/started" notification.
[[nodiscard]] json::Value build_turn_settings_payload(json::Value settings, std::optional<json::Value> continuation);

// Journals the reasoning text gathered so far as one routine
// "assistant_reasoning" record and empties the buffer in every case. An
// empty buffer writes nothing; without a store the text is dropped.
void persist_assistant_reasoning(session::SessionStore* store, std::string_view session_id, std::string_view turn_id,
                                 std::string& buffer);

// Reports a telemetry record that could not be appended: a warning, and the
// notification "error" {"code": "telemetry_persistence_failed",
// "event_kind"}. Its relay then owes the journal a
// "telemetry_persistence_gap" record behind the next telemetry it appends,
// so readers know telemetry is incomplete.
void report_lost_telemetry(std::string_view session_id, std::string_view turn_id, std::string_view event_kind,
                           const session::SessionStoreError& error, ProtocolOutput& out);

// The routine records of a relay's events, waiting to be journaled
// together. A model step sends several events at once, and an append of
// its own for each record costs a write and a status check apiece, more
// than the record. The records of an event handled alone are appended
// right after its notification is written; those of events handled in a
// batch (more already waiting in the relay's channel) wait, and the relay
// appends what waits as one append:
//   - before it appends anything else, so its records keep the events'
//     order in the journal (which events may leave them waiting is said
//     once per event, in event_journaling.hpp);
//   - before it ends the batch, so before the notifications still in the
//     batch leave and before it waits for the next event;
//   - when it ends, mid-batch or not.
// Notifications are not held back for them: a batch's lines leave early
// once they pass the output's batch limit, or with a line another thread
// writes meanwhile (ProtocolOutput). So a front end may hear of an event
// whose records still wait, as it hears of an event handled alone before
// its records are appended: a notification promises no record. What a
// kill loses: TurnRelay::journal_staged.
class StagedRecords {
public:
    // What losing a record means to its relay.
    enum class Loss : std::uint8_t { Telemetry, ToolExchange };
    struct Staged {
        std::string_view event_kind;  // a constant: it outlives the record
        Loss loss;
        // Set for a record written straight from its event at the append.
        session::SessionStore::PayloadWriter write_payload = {};
    };

    // The payload is written at once: what it is written from lives only as
    // long as its event.
    void stage(std::string_view event_kind, Loss loss, const session::SessionStore::PayloadWriter& write_payload);
    // A record too large to be worth a copy of its own: `write_payload`
    // writes it at the next append, which must come before what it writes
    // from goes (writes_at_append()).
    void stage_unwritten(std::string_view event_kind, Loss loss, session::SessionStore::PayloadWriter write_payload);
    [[nodiscard]] bool empty() const { return staged_.empty(); }
    // A record waits that is written from its event at the append.
    [[nodiscard]] bool writes_at_append() const { return writes_at_append_; }
    // The records waiting, in the order they were staged.
    [[nodiscard]] std::span<const Staged> staged() const { return staged_; }
    // Appends every waiting record in one append (all or none). The records
    // stay listed until clear(), so a failure can be reported for each.
    session::StoreResult<void> append(session::SessionStore& store, std::string_view session_id,
                                      std::string_view turn_id);
    // Forgets the waiting records; their payloads' room is kept for the next.
    void clear() {
        staged_.clear();
        writes_at_append_ = false;
    }

private:
    std::vector<Staged> staged_;
    std::vector<std::string> payloads_;  // by position, grown only
    std::vector<session::SessionStore::WrittenRecord> written_;
    bool writes_at_append_ = false;
};

}  // namespace server
