#include "server/turn/relay_journal_helpers.hpp"

#include <utility>

#include "platform/log.hpp"
#include "session/telemetry.hpp"

namespace server {

json::Value build_turn_settings_payload(json::Value settings, std::optional<json::Value> continuation) {
    json::Object payload{{"tool_execution_tracking_version", json::Value(1)},
                         {"turn_settings", std::move(settings)}};
    if (continuation) payload.set("continuation", std::move(*continuation));
    return payload;
}

void persist_assistant_reasoning(session::SessionStore* store, std::string_view session_id, std::string_view turn_id,
                                 std::string& buffer) {
    if (buffer.empty()) return;
    std::string text = std::exchange(buffer, std::string());
    if (store == nullptr) return;
    auto appended = store->append_routine_event(session_id, "assistant_reasoning", std::string(turn_id),
                                                json::Object{{"text", json::Value(std::move(text))}});
    if (!appended) {
        platform::log::warn(
            "failed to persist assistant reasoning for session history session_id={} turn_id={} error={}", session_id,
            turn_id, appended.error().to_string());
    }
}

void persist_execution_telemetry(session::SessionStore& store, std::string_view session_id, std::string_view turn_id,
                                 std::string_view event_kind, const session::SessionStore::PayloadWriter& write_payload,
                                 bool& gap, ProtocolOutput& out) {
    auto appended = store.append_written_event(session_id, event_kind, std::string(turn_id), write_payload, false);
    if (!appended) {
        gap = true;
        platform::log::warn(
            "failed to persist execution telemetry event session_id={} turn_id={} event_kind={} error={}", session_id,
            turn_id, event_kind, appended.error().to_string());
        (void)emit_notification(out, "error",
                                json::Object{{"code", json::Value("telemetry_persistence_failed")},
                                             {"event_kind", json::Value(event_kind)}});
        return;
    }
    if (!std::exchange(gap, false)) return;
    auto marked = store.append_routine_event(session_id, session::kTelemetryPersistenceGap, std::string(turn_id),
                                             json::Object{});
    if (!marked) gap = true;
}

}  // namespace server
