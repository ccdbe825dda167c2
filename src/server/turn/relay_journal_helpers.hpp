#pragma once
// Small journal helpers of a running turn's relay.
//
// None of them fails: a failed append is reported (a warning, an "error"
// notification or a standard-error line) and the turn carries on.

#include <optional>
#include <string>
#include <string_view>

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

// Appends one telemetry record as a routine event. A failure sets `gap` and
// is reported as the notification "error" {"code":
// "telemetry_persistence_failed", "event_kind"}. The first success after a
// failure clears `gap` and leaves a "telemetry_persistence_gap" record
// behind it, so readers know telemetry is incomplete.
void persist_execution_telemetry(session::SessionStore& store, std::string_view session_id, std::string_view turn_id,
                                 std::string_view event_kind, const session::SessionStore::PayloadWriter& write_payload,
                                 bool& gap, ProtocolOutput& out);

}  // namespace server
