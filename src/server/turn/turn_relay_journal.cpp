// The journal records and telemetry of a turn's events, and the boundary
// records of its end.

#include <type_traits>
#include <utility>

#include "json/json.hpp"
#include "server/turn/relay_journal_helpers.hpp"
#include "server/turn/turn_relay.hpp"
#include "session/event_kinds.hpp"
#include "session/telemetry.hpp"

namespace server {

namespace ev = agent::event;

namespace {

constexpr std::string_view kCompactorSource = "hybrid_context_compactor";

template <class T, class... U>
constexpr bool is_one_of = (std::is_same_v<T, U> || ...);

}  // namespace

void TurnRelay::journal_agent_event(agent::AgentEvent& event, std::string_view written_record) {
    session::SessionStore& store = *this->store();
    // Appends a durable record; a failure is reported and the turn goes on.
    auto durable = [&](std::string_view kind, json::Object payload, std::string_view what) {
        auto appended = store.append_durable_event(in_.session_id, kind, in_.turn_id, std::move(payload));
        if (!appended) report_failure(what, appended.error());
    };
    // Written straight from the record: several go out at every step, and
    // building a generic value first only to write it costs more than
    // writing it. Its notification has written it already.
    auto telemetry = [&](std::string_view kind, const auto& record) {
        staged_.stage(kind, StagedRecords::Loss::Telemetry, [&record, written_record](json::Writer& w) {
            if (written_record.empty()) {
                record.write(w);
            } else {
                w.raw(written_record);
            }
        });
    };

    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::SkillSelected>) {
                journal_skill_event(session::kSkillSelected, e.skill, "skill selection event");
            } else if constexpr (std::is_same_v<T, ev::SkillActivated>) {
                journal_skill_event(session::kSkillActivated, e.skill, "skill activation event");
            } else if constexpr (std::is_same_v<T, ev::SkillActivationFailed>) {
                journal_skill_event(session::kSkillActivationFailed, e.skill, "skill activation failure event");
            } else if constexpr (std::is_same_v<T, ev::SkillUsed>) {
                journal_skill_event(session::kSkillUsed, e.skill, "skill usage event");
            } else if constexpr (std::is_same_v<T, ev::ToolExchangeCompleted>) {
                // Session recovery rebuilds the conversation from this record,
                // so a lost exchange is reported like any other lost record.
                // It holds the step's tool outputs, so it is written straight
                // from the event, after the records that wait.
                const session::SessionStore::PayloadWriter write_payload = [&](json::Writer& w) {
                    w.begin_object();
                    w.key("assistant_calls");
                    json::write_in_key_order(w, e.assistant_tool_calls);
                    w.key("observations");
                    json::write_in_key_order(w, e.observations);
                    w.end_object();
                };
                staged_.stage_unwritten("tool_exchange", StagedRecords::Loss::ToolExchange, write_payload);
                journal_staged();
            } else if constexpr (std::is_same_v<T, ev::ContextCompactionSucceeded>) {
                journal_checkpoint(e);
            } else if constexpr (std::is_same_v<T, ev::ContextCompactionRejected>) {
                durable("context_compaction_rejected",
                        json::Object{{"source", json::Value(kCompactorSource)}, {"stats", e.stats}},
                        "compaction rejection diagnostic");
            } else if constexpr (std::is_same_v<T, ev::ContextCompactionHeadroomShortfall>) {
                durable("context_compaction_headroom_shortfall",
                        json::Object{{"source", json::Value(kCompactorSource)}, {"stats", e.stats}},
                        "headroom shortfall diagnostic");
            } else if constexpr (std::is_same_v<T, ev::ContextHardBudgetOverflow>) {
                durable("context_hard_budget_exceeded",
                        json::Object{{"error", json::Value(e.error)},
                                     {"source", json::Value("provider_preflight")},
                                     {"stats", e.stats}},
                        "hard-budget diagnostic");
            } else if constexpr (std::is_same_v<T, ev::ModelInvocationStarted>) {
                telemetry(session::kModelInvocationStarted, e.record);
            } else if constexpr (std::is_same_v<T, ev::ModelInvocationUsage>) {
                telemetry(session::kModelInvocationUsage, e.record);
            } else if constexpr (std::is_same_v<T, ev::ModelInvocationFinished>) {
                telemetry(session::kModelInvocationFinished, e.record);
            } else if constexpr (std::is_same_v<T, ev::ToolInvocationStarted>) {
                telemetry(session::kToolInvocationStarted, e.record);
            } else if constexpr (std::is_same_v<T, ev::ToolInvocationFinished>) {
                telemetry(session::kToolInvocationFinished, e.record);
            } else if constexpr (std::is_same_v<T, ev::ProcessCleanup>) {
                journal_process_cleanup(e.report);
            } else {
                // Reasoning text and steering are journaled before the
                // notification; terminal events at the turn's end; the rest
                // leave no record of their own.
                static_assert(is_one_of<T, ev::TurnStarted, ev::AssistantDelta, ev::AssistantReasoningDelta,
                                        ev::ToolStarted, ev::ToolOutput, ev::ToolCompleted, ev::ApprovalRequested,
                                        ev::UsageUpdated, ev::SteerApplied, ev::UserInputRequested, ev::TurnCompleted,
                                        ev::TurnFailed, ev::TurnCancelled>);
            }
        },
        event);
}

bool TurnRelay::leaves_only_staged_records(const agent::AgentEvent& event) {
    return std::visit(
        [](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            return is_one_of<T, ev::ModelInvocationStarted, ev::ModelInvocationUsage, ev::ModelInvocationFinished,
                             ev::ToolInvocationStarted, ev::ToolInvocationFinished, ev::ToolExchangeCompleted,
                             ev::TurnStarted, ev::AssistantDelta, ev::AssistantReasoningDelta, ev::ToolStarted,
                             ev::ToolOutput, ev::ToolCompleted, ev::UsageUpdated>;
        },
        event);
}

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
    auto appended =
        store()->append_written_event(in_.session_id, "context_compacted", in_.turn_id, write_payload, durable);
    std::vector<records::ContextBlock>().swap(compacted.context_blocks);
    if (!appended) report_failure("compacted context checkpoint", appended.error());
}

void TurnRelay::journal_skill_event(std::string_view kind, const session::SkillEventRecord& skill,
                                    std::string_view what) {
    auto appended = store()->append_durable_event(in_.session_id, kind, in_.turn_id,
                                                  json::Object{{"skill", skill.serialize()}});
    if (!appended) {
        report_failure(what, appended.error());
        telemetry_gap_ = true;
    }
}

void TurnRelay::journal_process_cleanup(const agent::ToolCallStatePayload& report) {
    auto appended =
        store()->append_durable_event(in_.session_id, session::turn_event::kCommandCleanup, in_.turn_id, report.to_value());
    if (!appended) {
        report_failure("command cleanup outcome", appended.error());
        block("telemetry_persistence_failure", std::string(kUnknownCleanup),
              "The command cleanup result could not be persisted, so queued work is blocked.");
        return;
    }
    if (report.state != records::ProcessCleanupState::Verified) {
        block("process_cleanup", std::string(json::enum_name(report.state)), report.detail);
    }
}

void TurnRelay::journal_turn_boundary(const agent::AgentEvent& event) {
    session::SessionStore& store = *this->store();
    const json::Value cleanup_state(cleanup_unresolved() ? "unknown" : "verified_or_not_applicable");
    // The terminal record closes the turn in its journal; without it the
    // queue must wait until recovery has closed the turn as interrupted.
    auto boundary = [&](std::string_view kind, json::Object payload, std::string_view what, std::string message) {
        auto appended = store.append_durable_event(in_.session_id, kind, in_.turn_id, std::move(payload));
        if (appended) return;
        report_failure(what, appended.error());
        block("persistence_failure", std::string(kUnknownCleanup), std::move(message));
    };

    if (const auto* completed = std::get_if<ev::TurnCompleted>(&event)) {
        // The conversation's last answer; the boundary below is what counts.
        (void)store.append_routine_event(in_.session_id, "assistant_response", in_.turn_id,
                                         json::Object{{"text", json::Value(completed->final_response)}});
        boundary(session::turn_event::kCompleted,
                 json::Object{{"cleanup_state", cleanup_state}, {"metrics", completed->metrics.to_value()}},
                 "completed turn boundary", "Turn completion could not be synchronized to storage.");
    } else if (const auto* failed = std::get_if<ev::TurnFailed>(&event)) {
        boundary(session::turn_event::kFailed,
                 json::Object{{"cleanup_state", cleanup_state},
                              {"error", json::Value(failed->error)},
                              {"partial_response", json::to_value(failed->partial_response)}},
                 "failed turn boundary", "Turn failure could not be synchronized to storage.");
    } else if (const auto* cancelled = std::get_if<ev::TurnCancelled>(&event)) {
        boundary(session::turn_event::kCancelled,
                 json::Object{{"cleanup_state", cleanup_state},
                              {"partial_response", json::to_value(cancelled->partial_response)}},
                 "cancellation boundary", "Cancellation state could not be synchronized to storage.");
        if (!cleanup_unresolved()) return;
        auto marked = store.append_durable_event(
            in_.session_id, session::turn_event::kInterrupted, in_.turn_id,
            json::Object{{"reason", json::Value("command process cleanup could not be verified")},
                         {"state", json::Value(kUnknownCleanup)}});
        if (!marked) report_failure("unsafe cancellation marker", marked.error());
        block("process_cleanup", std::string(kUnknownCleanup),
              "A cancelled command may still have a process running. Pending prompts are preserved until cleanup "
              "can be verified.");
    }
}

}  // namespace server
