/*
 * Turns one agent event into the notification sent for it, by visiting the event variant with one
 * overload per kind of event. The result takes one of two forms: small events fill `data` with a
 * generic object, while tool calls, tool results and telemetry records are written straight to
 * JSON text in `written`. The relay's handle() picks the way out by testing whether `written` is
 * empty, then journals the same event. Telemetry notifications also say where their record lies in
 * that text, so the journal can take those bytes. Nothing is kept from one event to the next.
 */
#include "server/turn/turn_notifications.hpp"

#include <utility>

#include "json/json.hpp"
#include "server/turn/relay_journal_helpers.hpp"
#include "session/telemetry.hpp"

namespace server {

namespace {

namespace ev = agent::event;

// The shared shape of the telemetry and compaction notifications.
TurnNotification usage(std::string_view telemetry, std::string_view key, json::Value value,
                       const std::string& turn_id) {
    return {"usage/updated", json::Object{{std::string(key), std::move(value)},
                                          {"telemetry", json::Value(telemetry)},
                                          {"turn_id", json::Value(turn_id)}}};
}

// A notification whose data is the object `write_members` writes into `room`
// (kept in byte order of the keys, as the generic object would be): the
// notifications of every tool call go out written, not built first.
template <class WriteMembers>
TurnNotification written_object(std::string method, std::string room, WriteMembers&& write_members) {
    // `room` brings capacity, not text: callers pass an empty string, reserved beforehand when the
    // result may be large. Moving it in hands that buffer to the writer without a copy.
    json::Writer w(json::Layout::Compact, std::move(room));
    w.begin_object();
    // Nothing sorts the members here, so the callback must write its keys in byte order itself,
    // and a new key has to go in at its sorted place.
    std::forward<WriteMembers>(write_members)(w);
    w.end_object();
    // The braces alone make `written` non-empty, which is what sends the relay down the written
    // path. The record offsets stay zero, so record_text() gives an empty view for these events.
    return {.method = std::move(method), .data = {}, .written = w.take()};
}

// Room for `bytes` of written text, reserved at once.
std::string room_for(std::size_t bytes) {
    std::string room;
    room.reserve(bytes);
    return room;
}

// A telemetry record's notification, written straight from the record: one
// goes out at every turn of a step.
template <class Record>
TurnNotification usage_record(std::string_view telemetry, const Record& record, const std::string& turn_id) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("record");
    // Measured after the key and before the next one, so the span holds the record alone. A record
    // {"a":1} follows the ten bytes {"record": and gives record_at 10 and record_size 7. Moving
    // either measurement, or writing a member before "record" without measuring again, would hand
    // the journal the wrong bytes.
    const std::size_t record_at = w.text().size();
    record.write(w);
    const std::size_t record_size = w.text().size() - record_at;
    w.key("telemetry");
    w.string(telemetry);
    w.key("turn_id");
    w.string(turn_id);
    w.end_object();
    return {.method = "usage/updated",
            .data = {},
            .written = w.take(),
            .record_at = record_at,
            .record_size = record_size};
}

TurnNotification skill(std::string_view method, const session::SkillEventRecord& record, const std::string& turn_id) {
    return {std::string(method), json::Object{{"skill", record.serialize()}, {"turn_id", json::Value(turn_id)}}};
}

// Holds references only, so it must not outlive the call that builds it. There is no catch-all
// overload: a new kind of event without one of its own stops std::visit from compiling, rather
// than going unreported.
struct Mapper {
    const std::string& turn_id;
    const TurnStartDetails& start;

    json::Value turn() const { return json::Value(turn_id); }

    TurnNotification operator()(const ev::SkillSelected& e) const { return skill("skill/selected", e.skill, turn_id); }
    TurnNotification operator()(const ev::SkillActivated& e) const {
        return skill("skill/activated", e.skill, turn_id);
    }
    TurnNotification operator()(const ev::SkillActivationFailed& e) const {
        return skill("skill/activation_failed", e.skill, turn_id);
    }
    TurnNotification operator()(const ev::SkillUsed& e) const { return skill("skill/used", e.skill, turn_id); }

    TurnNotification operator()(const ev::TurnStarted& e) const {
        json::Value data = build_turn_settings_payload(start.turn_settings, start.continuation);
        // A reference into `data`, so the members set below land in the value that is moved out at
        // the end. The settings payload comes first and these are added to it; the order of the
        // calls does not matter, as the generic object writes its keys in byte order.
        json::Object& object = data.as_object();
        object.set("attachment_processing", json::Array(start.attachment_processing));
        object.set("attachments", json::to_value(start.attachments));
        object.set("turn_id", json::Value(e.turn_id));
        return {"turn/started", std::move(data)};
    }
    TurnNotification operator()(const ev::AssistantDelta& e) const {
        return {"assistant/delta", json::Object{{"text", json::Value(e.text)}, {"turn_id", turn()}}};
    }
    // Carries this piece of text only. The relay gathers the pieces in its own buffer and persists
    // the joined text when another kind of event arrives or the stream ends.
    TurnNotification operator()(const ev::AssistantReasoningDelta& e) const {
        return {"assistant/reasoning_delta", json::Object{{"text", json::Value(e.text)}, {"turn_id", turn()}}};
    }
    TurnNotification operator()(const ev::ToolStarted& e) const {
        return written_object("tool/started", {}, [&](json::Writer& w) {
            w.key("arguments");
            w.value(e.arguments);
            w.key("call_id");
            w.string(e.call_id);
            w.key("tool_name");
            w.string(e.tool_name);
            w.key("turn_id");
            w.string(turn_id);
        });
    }
    TurnNotification operator()(const ev::ToolOutput& e) const {
        // Room for the whole at once: a large result would otherwise be
        // copied into a buffer twice its size by the members after it.
        const std::size_t bytes = e.content.compact_size() + e.call_id.size() + e.tool_name.size() + turn_id.size();
        // The keys, quotes and punctuation take 53 bytes, so 64 covers them and leaves 11 for
        // characters that need escaping in the ids and the name. It is a reservation, not a limit:
        // with more escapes the string simply grows.
        return written_object("tool/output", room_for(bytes + 64), [&](json::Writer& w) {
            w.key("call_id");
            w.string(e.call_id);
            w.key("content");
            e.content.write(w);
            w.key("tool_name");
            w.string(e.tool_name);
            w.key("turn_id");
            w.string(turn_id);
        });
    }
    TurnNotification operator()(const ev::ToolCompleted& e) const {
        return written_object("tool/completed", {}, [&](json::Writer& w) {
            w.key("call_id");
            w.string(e.call_id);
            w.key("status");
            w.string(e.status);
            w.key("success");
            w.boolean(e.success);
            w.key("tool_name");
            w.string(e.tool_name);
            w.key("turn_id");
            w.string(turn_id);
        });
    }
    TurnNotification operator()(const ev::ToolExchangeCompleted& e) const {
        // As above; what is not counted here is small beside the results.
        std::size_t results = 0;
        // Measures each result before any is written, so the buffer is sized once: results of 3000
        // and 500 bytes reserve 4524.
        for (const records::SingleToolObservation& observation : e.observations) {
            results += observation.content.compact_size();
        }
        return written_object("tool/exchange_completed", room_for(results + 1024), [&](json::Writer& w) {
            w.key("assistant_tool_calls");
            json::write_in_key_order(w, e.assistant_tool_calls);
            w.key("observations");
            json::write_in_key_order(w, e.observations);
            w.key("turn_id");
            w.string(turn_id);
        });
    }
    // The compacted context itself is journaled, never sent.
    TurnNotification operator()(const ev::ContextCompactionSucceeded& e) const {
        return usage("context_compaction_succeeded", "stats", e.stats, turn_id);
    }
    TurnNotification operator()(const ev::ContextCompactionRejected& e) const {
        return usage("context_compaction_rejected", "stats", e.stats, turn_id);
    }
    TurnNotification operator()(const ev::ContextCompactionHeadroomShortfall& e) const {
        return usage("context_compaction_headroom_shortfall", "stats", e.stats, turn_id);
    }
    TurnNotification operator()(const ev::ContextHardBudgetOverflow& e) const {
        TurnNotification out = usage("context_hard_budget_overflow", "stats", e.stats, turn_id);
        // Added after the shared shape is built, yet it is written first: "error", "stats",
        // "telemetry", "turn_id".
        out.data.as_object().set("error", json::Value(e.error));
        return out;
    }
    TurnNotification operator()(const ev::ApprovalRequested& e) const {
        return {"approval/requested", json::Object{{"arguments", e.arguments},
                                                   {"call_id", json::Value(e.call_id)},
                                                   {"tool_name", json::Value(e.tool_name)},
                                                   {"turn_id", json::Value(e.turn_id)}}};
    }
    TurnNotification operator()(const ev::UsageUpdated& e) const {
        // The one "usage/updated" without a "telemetry" member; a reader knows it by that absence
        // and by its "usage" member.
        return {"usage/updated", json::Object{{"turn_id", turn()}, {"usage", json::to_value(e.usage)}}};
    }
    TurnNotification operator()(const ev::ModelInvocationStarted& e) const {
        // The name passed here becomes the "telemetry" member, the only thing in the envelope that
        // tells the five record notifications apart, so each must stay paired with its own event.
        return usage_record(session::kModelInvocationStarted, e.record, turn_id);
    }
    TurnNotification operator()(const ev::ModelInvocationUsage& e) const {
        return usage_record(session::kModelInvocationUsage, e.record, turn_id);
    }
    TurnNotification operator()(const ev::ModelInvocationFinished& e) const {
        return usage_record(session::kModelInvocationFinished, e.record, turn_id);
    }
    TurnNotification operator()(const ev::ToolInvocationStarted& e) const {
        return usage_record(session::kToolInvocationStarted, e.record, turn_id);
    }
    TurnNotification operator()(const ev::ToolInvocationFinished& e) const {
        return usage_record(session::kToolInvocationFinished, e.record, turn_id);
    }
    // The report goes out whatever its state; the relay separately notes any state other than
    // Verified.
    TurnNotification operator()(const ev::ProcessCleanup& e) const {
        return {"process/cleanup", json::Object{{"report", e.report.to_value()}, {"turn_id", turn()}}};
    }
    // Built after the relay has tried to record the steering, and sent even when that failed,
    // because the instruction was applied all the same. A "turn/steer_failed" then follows it.
    TurnNotification operator()(const ev::SteerApplied& e) const {
        return {"turn/steer_applied", json::Object{{"instruction", json::Value(e.instruction)},
                                                   {"steer_id", json::Value(e.steer_id)},
                                                   {"turn_id", turn()}}};
    }
    TurnNotification operator()(const ev::UserInputRequested& e) const {
        return {"user/input/requested", json::Object{{"call_id", json::Value(e.call_id)},
                                                     {"options", json::to_value(e.options)},
                                                     {"question", json::Value(e.question)},
                                                     {"turn_id", json::Value(e.turn_id)}}};
    }
    // The relay emits this, like the failed and cancelled forms below, before it records the
    // prompt's outcome in the queue.
    TurnNotification operator()(const ev::TurnCompleted& e) const {
        return {"turn/completed", json::Object{{"final_response", json::Value(e.final_response)},
                                               {"metrics", e.metrics.to_value()},
                                               {"turn_id", turn()}}};
    }
    TurnNotification operator()(const ev::TurnFailed& e) const {
        return {"turn/failed", json::Object{{"error", json::Value(e.error)},
                                            {"partial_response", json::to_value(e.partial_response)},
                                            {"turn_id", turn()}}};
    }
    TurnNotification operator()(const ev::TurnCancelled& e) const {
        return {"turn/cancelled",
                json::Object{{"partial_response", json::to_value(e.partial_response)}, {"turn_id", turn()}}};
    }
};

}  // namespace

// Leaves the event unchanged, as the relay still needs it for the journal afterwards. The view
// from record_text() points into the returned notification, which must therefore stay alive, with
// `written` not moved away, until journaling is done.
TurnNotification turn_notification(const agent::AgentEvent& event, const std::string& turn_id,
                                   const TurnStartDetails& start) {
    return std::visit(Mapper{turn_id, start}, event);
}

}  // namespace server
