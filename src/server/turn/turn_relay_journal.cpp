// The journal records and telemetry of a turn's events, and the boundary
// records of its end.

#include <type_traits>
#include <utility>

#include "json/json.hpp"
#include "server/turn/event_journaling.hpp"
#include "server/turn/relay_journal_helpers.hpp"
#include "server/turn/turn_relay.hpp"
#include "session/event_kinds.hpp"
#include "session/telemetry.hpp"

namespace server {

namespace ev = agent::event;

namespace {

constexpr std::string_view kCompactorSource = "hybrid_context_compactor";

// The records of the events that leave only staged ones. These functions
// have no store to append to: what they stage waits with the others.

// Written straight from the record: several go out at every step, and
// building a generic value first only to write it costs more than writing
// it. Its notification has written it already when `written_record` is not
// empty.
template <class Record>
void stage_telemetry(StagedRecords& staged, std::string_view kind, const Record& record,
                     std::string_view written_record) {
    staged.stage(kind, StagedRecords::Loss::Telemetry, [&record, written_record](json::Writer& w) {
        if (written_record.empty()) {
            record.write(w);
        } else {
            w.raw(written_record);
        }
    });
}

void stage_records(StagedRecords& staged, const ev::ModelInvocationStarted& e, std::string_view written_record) {
    stage_telemetry(staged, session::kModelInvocationStarted, e.record, written_record);
}
void stage_records(StagedRecords& staged, const ev::ModelInvocationUsage& e, std::string_view written_record) {
    stage_telemetry(staged, session::kModelInvocationUsage, e.record, written_record);
}
void stage_records(StagedRecords& staged, const ev::ModelInvocationFinished& e, std::string_view written_record) {
    stage_telemetry(staged, session::kModelInvocationFinished, e.record, written_record);
}
void stage_records(StagedRecords& staged, const ev::ToolInvocationStarted& e, std::string_view written_record) {
    stage_telemetry(staged, session::kToolInvocationStarted, e.record, written_record);
}
void stage_records(StagedRecords& staged, const ev::ToolInvocationFinished& e, std::string_view written_record) {
    stage_telemetry(staged, session::kToolInvocationFinished, e.record, written_record);
}

// Session recovery rebuilds the conversation from this record, so a lost
// exchange is reported like any other lost record. It holds the step's tool
// outputs, so it is written straight from the event at the append, after
// the records that wait.
void stage_records(StagedRecords& staged, const ev::ToolExchangeCompleted& e, std::string_view /*written_record*/) {
    staged.stage_unwritten(session::conversation_event::kToolExchange, StagedRecords::Loss::ToolExchange,
                           [&e](json::Writer& w) {
                               w.begin_object();
                               w.key("assistant_calls");
                               json::write_in_key_order(w, e.assistant_tool_calls);
                               w.key("observations");
                               json::write_in_key_order(w, e.observations);
                               w.end_object();
                           });
}

}  // namespace

void TurnRelay::journal_agent_event(agent::AgentEvent& event, std::string_view written_record) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (journaling_of<T> == EventJournaling::Staged) {
                stage_records(staged_, e, written_record);
                // What is written from the event is written before it goes.
                if (staged_.writes_at_append()) journal_staged();
            } else if constexpr (journaling_of<T> == EventJournaling::Appended) {
                // handle() has appended the records that wait.
                append_records(e);
            }
        },
        event);
}

bool TurnRelay::leaves_only_staged_records(const agent::AgentEvent& event) {
    return staged_records_may_wait(journaling_of_event(event));
}

// What a kill of the process loses of a turn's records. What a write has
// handed to the journal stays; what waits in memory goes.
//   - An event still in the relay's channel (up to a hundred wait there):
//     the event and every record it would leave.
//   - Records waiting here: those records, routine telemetry (a tool
//     exchange waits only within its own handling, which appends it).
//     Records wait only while the relay handles events that were already
//     in its channel, and the relay appends nothing ahead of them, its
//     durable records included. So the relay's records in the journal are
//     always the first of its records in order, none missing between them:
//     the journal a kill leaves is the one a kill a moment earlier leaves,
//     with those events still in the channel, had every record been
//     appended at once. Staging loses no record a kill could not lose
//     anyway, and start-up's recovery takes each such journal as it is:
//     telemetry that stops early, a turn without its boundary (closed as
//     interrupted), a conversation rebuilt from the exchanges journaled.
//   - Between an event's notification and the append of its records (an
//     event handled alone, or a batch whose notifications left early: see
//     StagedRecords): records of an event the front end has heard of. A
//     notification promises no record.
// Records another thread appends (the turn's durable mutation intents, its
// process launches) are not ordered against the relay's, which runs behind
// the turn by its channel; a mutation's intent still precedes the mutation.
// A machine that stops also loses unsynchronised records; a durable record
// the relay appends synchronises with it the staged records appended
// before it.
void TurnRelay::journal_staged() {
    if (staged_.empty()) return;
    const auto appended = staged_.append(*store(), in_.session_id, in_.turn_id);
    bool telemetry = false;
    for (const StagedRecords::Staged& record : staged_.staged()) {
        telemetry = telemetry || record.loss == StagedRecords::Loss::Telemetry;
        if (appended) continue;
        if (record.loss == StagedRecords::Loss::ToolExchange) {
            report_failure("tool exchange", appended.error());
        } else {
            report_lost_telemetry(in_.session_id, in_.turn_id, record.event_kind, appended.error(), *out_);
        }
        telemetry_gap_ = true;
    }
    staged_.clear();
    // The first telemetry appended after a loss leaves the marker behind
    // it, so readers know telemetry is incomplete.
    if (!appended || !telemetry || !std::exchange(telemetry_gap_, false)) return;
    auto marked = store()->append_routine_event(in_.session_id, session::kTelemetryPersistenceGap, in_.turn_id,
                                                json::Object{});
    if (!marked) telemetry_gap_ = true;
}

// The compacted context is as large as the conversation. Its payload is
// written straight into the journal line, keys in byte order as a generic
// value has them, and no block is turned into a generic value (whose tree
// is several times its text, and a copy of it). The event's copy of
// the blocks is let go once the line is written. A checkpoint that only
// shortened tool outputs can be made again from the exchanges journaled
// before it, so it goes out as they do; one that holds a model summary
// holds what no other record does, and is synchronised before the relay
// goes on.
void TurnRelay::journal_checkpoint(agent::event::ContextCompactionSucceeded& compacted) {
    const json::Value* summarized = compacted.stats.find("model_summary_accepted");
    const bool durable = summarized == nullptr || !summarized->is_bool() || summarized->as_bool();
    auto write_payload = [&](json::Writer& w) {
        w.begin_object();
        w.key("context_blocks");
        w.begin_array();
        for (const records::ContextBlock& block : compacted.context_blocks) json::write_in_key_order(w, block);
        w.end_array();
        w.key("source");
        w.string(kCompactorSource);
        w.key("stats");
        w.value(compacted.stats);
        w.end_object();
    };
    auto appended = store()->append_written_event(in_.session_id, session::context_event::kCompacted, in_.turn_id,
                                                  write_payload, durable);
    std::vector<records::ContextBlock>().swap(compacted.context_blocks);
    if (!appended) report_failure("compacted context checkpoint", appended.error());
}

void TurnRelay::journal_skill_event(std::string_view kind, const session::SkillEventRecord& skill,
                                    std::string_view what) {
    if (!append_durable(kind, json::Object{{"skill", skill.serialize()}}, what)) telemetry_gap_ = true;
}

void TurnRelay::journal_process_cleanup(const agent::ToolCallStatePayload& report) {
    if (!append_durable(session::turn_event::kCommandCleanup, report.to_value(), "command cleanup outcome")) {
        block("telemetry_persistence_failure", std::string(kUnknownCleanup),
              "The command cleanup result could not be persisted, so queued work is blocked.");
        return;
    }
    if (report.state != records::ProcessCleanupState::Verified) {
        block("process_cleanup", std::string(json::enum_name(report.state)), report.detail);
    }
}

// The terminal record closes the turn in its journal; without it the
// queue must wait until recovery has closed the turn as interrupted.
void TurnRelay::append_boundary(std::string_view kind, json::Value payload, std::string_view what,
                                std::string message) {
    if (append_durable(kind, std::move(payload), what)) return;
    block("persistence_failure", std::string(kUnknownCleanup), std::move(message));
}

json::Value TurnRelay::boundary_cleanup_state() const {
    return json::Value(cleanup_unresolved() ? "unknown" : "verified_or_not_applicable");
}

bool TurnRelay::append_durable(std::string_view kind, json::Value payload, std::string_view what) {
    auto appended = store()->append_durable_event(in_.session_id, kind, in_.turn_id, std::move(payload));
    if (!appended) report_failure(what, appended.error());
    return appended.has_value();
}

void TurnRelay::append_records(const ev::SkillSelected& e) {
    journal_skill_event(session::kSkillSelected, e.skill, "skill selection event");
}
void TurnRelay::append_records(const ev::SkillActivated& e) {
    journal_skill_event(session::kSkillActivated, e.skill, "skill activation event");
}
void TurnRelay::append_records(const ev::SkillActivationFailed& e) {
    journal_skill_event(session::kSkillActivationFailed, e.skill, "skill activation failure event");
}
void TurnRelay::append_records(const ev::SkillUsed& e) {
    journal_skill_event(session::kSkillUsed, e.skill, "skill usage event");
}
void TurnRelay::append_records(ev::ContextCompactionSucceeded& e) { journal_checkpoint(e); }
void TurnRelay::append_records(const ev::ContextCompactionRejected& e) {
    append_durable(session::context_event::kCompactionRejected,
                   json::Object{{"source", json::Value(kCompactorSource)}, {"stats", e.stats}},
                   "compaction rejection diagnostic");
}
void TurnRelay::append_records(const ev::ContextCompactionHeadroomShortfall& e) {
    append_durable(session::context_event::kCompactionHeadroomShortfall,
                   json::Object{{"source", json::Value(kCompactorSource)}, {"stats", e.stats}},
                   "headroom shortfall diagnostic");
}
void TurnRelay::append_records(const ev::ContextHardBudgetOverflow& e) {
    append_durable(session::context_event::kHardBudgetExceeded,
                   json::Object{{"error", json::Value(e.error)},
                                {"source", json::Value("provider_preflight")},
                                {"stats", e.stats}},
                   "hard-budget diagnostic");
}
void TurnRelay::append_records(const ev::ProcessCleanup& e) { journal_process_cleanup(e.report); }
// Its records are appended before its notification, by apply_steering.
void TurnRelay::append_records(const ev::SteerApplied& /*applied*/) {}

void TurnRelay::append_records(const ev::TurnCompleted& completed) {
    const json::Value cleanup_state = boundary_cleanup_state();
    // The conversation's last answer; the boundary below is what counts.
    (void)store()->append_routine_event(in_.session_id, session::conversation_event::kAssistantResponse, in_.turn_id,
                                        json::Object{{"text", json::Value(completed.final_response)}});
    append_boundary(session::turn_event::kCompleted,
                    json::Object{{"cleanup_state", cleanup_state}, {"metrics", completed.metrics.to_value()}},
                    "completed turn boundary", "Turn completion could not be synchronized to storage.");
}

void TurnRelay::append_records(const ev::TurnFailed& failed) {
    append_boundary(session::turn_event::kFailed,
                    json::Object{{"cleanup_state", boundary_cleanup_state()},
                                 {"error", json::Value(failed.error)},
                                 {"partial_response", json::to_value(failed.partial_response)}},
                    "failed turn boundary", "Turn failure could not be synchronized to storage.");
}

void TurnRelay::append_records(const ev::TurnCancelled& cancelled) {
    append_boundary(session::turn_event::kCancelled,
                    json::Object{{"cleanup_state", boundary_cleanup_state()},
                                 {"partial_response", json::to_value(cancelled.partial_response)}},
                    "cancellation boundary", "Cancellation state could not be synchronized to storage.");
    if (!cleanup_unresolved()) return;
    (void)append_durable(session::turn_event::kInterrupted,
                         json::Object{{"reason", json::Value("command process cleanup could not be verified")},
                                      {"state", json::Value(kUnknownCleanup)}},
                         "unsafe cancellation marker");
    block("process_cleanup", std::string(kUnknownCleanup),
          "A cancelled command may still have a process running. Pending prompts are preserved until cleanup "
          "can be verified.");
}

}  // namespace server
