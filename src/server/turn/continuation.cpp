#include "server/turn/continuation.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <vector>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/ascii.hpp"
#include "platform/stderr_lines.hpp"
#include "platform/try.hpp"
#include "records/event_seq_set.hpp"
#include "records/session_records.hpp"
#include "server/turn/unknown_tool_outcome_scan.hpp"
#include "session/event_kinds.hpp"
#include "session/event_scan.hpp"
#include "session/line_kind.hpp"
#include "session/queue_rebuild.hpp"

namespace server {

namespace {

namespace te = session::turn_event;
using records::ContinuationReason;
using records::SessionEvent;

constexpr std::uint32_t kDefaultContinuedMaxSteps = 24;
constexpr std::string_view kPendingWork =
    "Reassess from the persisted objective, completed exchanges, assistant progress, and current workspace; no "
    "unfinished action is presumed complete.";
constexpr std::string_view kStepLimitPrefix = "Step Limit Reached:";

bool is_boundary_kind(std::string_view kind) { return kind == te::kStarted || te::is_end(kind); }

bool is_number_one(const json::Value* value) {
    return value != nullptr && value->kind() == json::Kind::U64 && value->as_u64() == 1;
}

// One turn's events in journal order, and the ones the rules look at.
struct TurnView {
    std::vector<SessionEvent> events;
    const SessionEvent* started = nullptr;       // the last "turn_started"
    const SessionEvent* terminal = nullptr;      // the last terminal event
    const SessionEvent* first_message = nullptr;  // the first "user_message"
};

TurnView turn_view(std::span<const SessionEvent> journal, std::string_view turn_id) {
    TurnView view;
    for (const SessionEvent& event : journal) {
        if (event.turn_id == turn_id) view.events.push_back(event);
    }
    for (const SessionEvent& event : view.events) {
        if (event.event_kind == te::kStarted) view.started = &event;
        if (te::is_end(event.event_kind)) view.terminal = &event;
        if (event.event_kind == session::conversation_event::kUserMessage && view.first_message == nullptr) {
            view.first_message = &event;
        }
    }
    return view;
}

bool tracked(const TurnView& view) {
    return view.started != nullptr && is_number_one(view.started->payload.find("tool_execution_tracking_version"));
}

bool continuable(const TurnView& view) {
    if (view.terminal == nullptr) return false;
    const std::string_view kind = view.terminal->event_kind;
    if (kind == te::kFailed || kind == te::kCancelled) return true;
    return kind == te::kInterrupted && tracked(view) && !has_unknown_tool_outcome(view.events);
}

bool any_kind(std::string_view /*kind*/) { return true; }
bool no_payload(std::string_view /*kind*/) { return false; }

// Of the session's journal (read leniently), what the rules read: the
// latest boundary, and every record of the asked turn and of the turn at
// that boundary. A journal can be far larger than memory, and the records
// of the turns in between matter to no rule, so they are never parsed nor
// kept. Of the two turns' records, only the boundaries' payloads are held
// at first: the rest, a long turn's tool results mostly, are read again
// (read_other_payloads) only when a rule that reads them may run.
struct ContinuationRecords {
    std::optional<SessionEvent> boundary;  // the latest boundary; no payload
    std::vector<SessionEvent> turns;       // of the asked and latest turns, in journal order
    std::vector<session::LinePlace> places;  // of each of `turns`
    std::vector<std::string> warnings;     // of the lines read, not written yet
    std::optional<session::SessionStoreError> failure;
};

// Reads the records into `out`; with `queue`, the durable queue's strict
// reading of the same journal is made in the same pass, and only its
// failure is the result's.
session::StoreResult<void> read_continuation_records(const session::SessionStore& store,
                                                     const std::string& session_id, const std::string& asked_id,
                                                     const session::StrictJournalReading* queue,
                                                     ContinuationRecords& out) {
    // The latest boundary lies near the journal's end: read backwards from
    // there until a boundary line reads.
    std::uint64_t boundary_offset = 0;
    session::EventScanner scanner(&no_payload);
    session::BackwardReading latest_boundary;
    latest_boundary.lines.kinds = &is_boundary_kind;
    latest_boundary.read = [&](const session::JournalLine& line) -> std::expected<session::AfterLine, json::Error> {
        VEZ_TRY(scanner.read(line.text, nullptr));
        if (!is_boundary_kind(scanner.kind())) return session::AfterLine::ReadOn;
        out.boundary = scanner.take_event();
        out.boundary->payload = json::Value();
        boundary_offset = line.place.offset;
        return session::AfterLine::EndReading;
    };
    if (auto found = store.read_journal_backward(session_id, latest_boundary); !found) {
        out.failure = std::move(found.error());
        if (queue == nullptr) return {};
        session::StrictReading alone;
        alone.reading = *queue;
        VEZ_TRY(store.read_journal_strict(session_id, alone));
        return {};
    }
    // A record of either turn names it in its turn id, which shows in the
    // first bytes of a line laid out as the journal writes it (and is
    // looked for in the bytes of another: session::may_name), so other
    // lines need not be parsed at all; nor need checkpoints (no rule reads
    // them), which hold most of a long turn's bytes. Boundary lines after
    // the latest one are damaged (or it would be one of them): they are
    // read only to be warned about, as every line that decided something
    // here is.
    // The turns whose records are read, and each id as the journal writes
    // it (quotes included), to be looked for in a line laid out otherwise.
    std::vector<std::string> turns{asked_id};
    if (out.boundary && out.boundary->turn_id && *out.boundary->turn_id != asked_id) {
        turns.push_back(*out.boundary->turn_id);
    }
    std::vector<std::string> quoted;
    for (const std::string& turn : turns) quoted.push_back(json::write_compact(json::Value(turn)));
    const auto of_turns = [&](const auto& turn_id) {
        return turn_id && std::ranges::any_of(turns, [&](const std::string& turn) { return turn == *turn_id; });
    };
    session::LenientLines query;
    query.warnings = session::LenientLines::Warnings::Keep;
    query.reading.lines.wanted = [&](std::string_view kind, const session::JournalLine& line) {
        if (is_boundary_kind(kind)) {
            if (!out.boundary || line.place.offset > boundary_offset) return true;
        } else if (kind == session::context_event::kCompacted) {
            return false;
        }
        const std::optional<session::WrittenHeader> header = session::written_event_header(line.text);
        if (header && header->turn_id) return of_turns(header->turn_id);
        // A line laid out otherwise may give its turn id anywhere, and spell
        // it with escapes.
        return std::ranges::any_of(quoted, [&](const std::string& id) { return session::may_name(line.text, id); });
    };
    query.reading.read = session::read_records(
        &any_kind, &is_boundary_kind, [&](SessionEvent event, const session::JournalLine& line) {
            if (of_turns(event.turn_id)) {
                out.turns.push_back(std::move(event));
                out.places.push_back(line.place);
            }
        });
    auto read = queue != nullptr
                    ? store.read_journal_both(session_id, session::BothReadings{.lenient = query, .strict = *queue})
                    : store.read_journal_lenient(session_id, session::LenientReading{query, {}});
    if (queue != nullptr) {
        session::JournalRead both = VEZ_TRY(std::move(read));
        out.warnings = std::move(both.warnings);
        out.failure = std::move(both.lenient_failure);
        return {};
    }
    if (read) {
        out.warnings = std::move(read->warnings);
    } else {
        out.failure = std::move(read.error());
    }
    return {};
}

// Whether a rule may read the payloads of records other than the
// boundaries: only the unknown-outcome scan does, and it runs only for a
// turn, asked or latest, that ended in some way other than completing.
bool other_payloads_read(const ContinuationRecords& records, const std::string& asked_id) {
    const std::optional<std::string>& latest = records.boundary ? records.boundary->turn_id : std::nullopt;
    for (const std::string* id : {&asked_id, latest ? &*latest : nullptr}) {
        if (id == nullptr) continue;
        const SessionEvent* terminal = nullptr;
        for (const SessionEvent& event : records.turns) {
            if (event.turn_id == *id && te::is_end(event.event_kind)) terminal = &event;
        }
        if (terminal != nullptr && terminal->event_kind != te::kCompleted) return true;
    }
    return false;
}

// Reads again the lines of the records whose payloads were left out, each
// at the place it was read from, when a rule may read them.
session::StoreResult<void> read_other_payloads(const session::SessionStore& store, const std::string& session_id,
                                               const std::string& asked_id, ContinuationRecords& records) {
    if (!other_payloads_read(records, asked_id)) return {};
    for (std::size_t i = 0; i < records.turns.size(); ++i) {
        SessionEvent& event = records.turns[i];
        if (is_boundary_kind(event.event_kind)) continue;
        std::string line = VEZ_TRY(store.read_line_at(session_id, records.places[i]));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto read = json::parse<SessionEvent>(line);
        if (!read || read->seq_num != event.seq_num || read->event_kind != event.event_kind) {
            return std::unexpected(session::SessionStoreError::io_text("the journal changed while it was read"));
        }
        event.payload = std::move(read->payload);
    }
    return {};
}

// The checkpoint the source turn itself continued from, if any.
const json::Value* previous_checkpoint(const TurnView& view) {
    if (view.started == nullptr) return nullptr;
    const json::Value* continuation = view.started->payload.find("continuation");
    const json::Value* checkpoint = continuation != nullptr ? continuation->find("checkpoint") : nullptr;
    if (checkpoint == nullptr || !is_number_one(checkpoint->find("version"))) return nullptr;
    return checkpoint;
}

// The non-negative integers of an earlier checkpoint's list, plus `more`.
json::Array sequence_list(const json::Value* checkpoint, std::string_view key, std::set<std::uint64_t> more) {
    if (checkpoint != nullptr) more.merge(records::collect_event_seq_set(checkpoint->find(key)));
    json::Array out;
    for (std::uint64_t seq : more) out.emplace_back(seq);
    return out;
}

json::Value build_checkpoint(std::string_view session_id, std::string_view source_turn_id, const TurnView& source) {
    const json::Value* previous = previous_checkpoint(source);
    json::Value root(source_turn_id);
    std::uint64_t objective_seq = source.first_message->seq_num;
    json::Value original(objective_seq);
    if (previous != nullptr) {
        if (const std::string* text = previous->find_string("root_source_turn_id")) root = json::Value(*text);
        if (const json::Value* seq = previous->find("original_objective_event_seq");
            seq != nullptr && seq->kind() == json::Kind::U64) {
            original = *seq;
        }
    }
    std::set<std::uint64_t> exchanges;
    std::set<std::uint64_t> progress;
    for (const SessionEvent& event : source.events) {
        if (event.event_kind == session::conversation_event::kToolExchange) exchanges.insert(event.seq_num);
        if (event.event_kind == session::conversation_event::kAssistantResponse ||
            event.event_kind == session::conversation_event::kAssistantMessage) {
            progress.insert(event.seq_num);
        }
    }
    if (const std::string* partial = source.terminal->payload.find_string("partial_response");
        partial != nullptr && !json::trim_unicode_space(*partial).empty()) {
        progress.insert(source.terminal->seq_num);
    }
    return json::Value(json::Object{
        {"version", 1},
        {"session_id", session_id},
        {"source_turn_id", source_turn_id},
        {"root_source_turn_id", std::move(root)},
        {"objective_event_seq", objective_seq},
        {"original_objective_event_seq", std::move(original)},
        {"settings_event_seq", source.started != nullptr ? json::Value(source.started->seq_num) : json::Value(nullptr)},
        {"terminal_event_seq", source.terminal->seq_num},
        {"completed_tool_exchange_event_seqs",
         sequence_list(previous, "completed_tool_exchange_event_seqs", std::move(exchanges))},
        {"assistant_progress_event_seqs", sequence_list(previous, "assistant_progress_event_seqs", std::move(progress))},
        {"pending_work", kPendingWork},
    });
}

bool mentions_timeout(std::string_view error) {
    const std::string lowered = platform::ascii_lowered(error);
    for (std::string_view word : {"timeout", "timed out", "deadline exceeded"}) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string with_text(std::string_view prefix, const session::SessionStoreError& error) {
    return std::string(prefix) + error.to_string();
}

// A refusal's message; none when the step found nothing against it.
using Refusal = std::optional<std::string>;

// What can be refused before any journal is read.
Refusal refuse_before_reading(const session::SessionStore* store, const std::optional<std::string>& session_id,
                              const protocol::TurnStartParams& request, bool queue_blocked, bool queue_has_entries) {
    const protocol::TurnContinuation& asked = *request.continuation;
    if (!session_id) return "Continuation requires the existing session; no session ID was supplied";
    if (store == nullptr) return "Safe continuation requires durable session history; this runtime has no SessionStore";
    if (json::trim_unicode_space(asked.source_turn_id).empty()) return "Continuation source_turn_id must not be empty";
    if (request.turn_id == asked.source_turn_id) return "Continuation must create a distinct new turn ID";
    if (queue_blocked || queue_has_entries) {
        return "Continuation is blocked while cleanup or durable queued work is unresolved. Resolve the queue before "
               "continuing.";
    }
    return std::nullopt;
}

// The journals may hold queued work of this session that memory lost: the
// durable queue is rebuilt from every session's journal, this session's
// read in one pass with the records the rules read (left in `records`).
Refusal refuse_durable_queued_work(const session::SessionStore& store, const std::string& session_id,
                                   const std::string& asked_id, ContinuationRecords& records) {
    bool read = false;
    auto durable_queue = session::load_durable_prompt_queue(
        store, session_id, [&](const session::StrictJournalReading& queue) -> session::StoreResult<void> {
            read = true;
            return read_continuation_records(store, session_id, asked_id, &queue, records);
        });
    if (!durable_queue) {
        return with_text("Could not verify the durable queue before continuation: ", durable_queue.error());
    }
    if (std::ranges::any_of(*durable_queue, [&](const auto& record) { return record.session_id == session_id; })) {
        return "Continuation is blocked while durable queued work is pending. Resolve queued prompts first.";
    }
    // A session the store does not list has its journal read now.
    if (!read) (void)read_continuation_records(store, session_id, asked_id, nullptr, records);
    return std::nullopt;
}

// The turn to continue from: the one asked for, or, when that one cannot be
// continued, the session's latest checkpoint when that one can.
struct Source {
    std::string id;
    TurnView view;
    const SessionEvent* boundary = nullptr;  // the session's latest boundary
};

Source choose_source(const ContinuationRecords& journal, std::string asked_id) {
    const SessionEvent* boundary = journal.boundary ? &*journal.boundary : nullptr;
    Source source{.id = std::move(asked_id), .view = {}, .boundary = boundary};
    source.view = turn_view(journal.turns, source.id);
    const TurnView& asked = source.view;
    if (asked.first_message != nullptr && asked.terminal != nullptr && continuable(asked)) return source;
    if (boundary == nullptr || !boundary->turn_id) return source;
    TurnView latest = turn_view(journal.turns, *boundary->turn_id);
    if (latest.terminal != nullptr && latest.terminal->event_kind == boundary->event_kind && continuable(latest)) {
        source.id = *boundary->turn_id;
        source.view = std::move(latest);
    }
    return source;
}

// A request that names no skills runs with those of the source turn.
void inherit_skill_selection(const TurnView& source, protocol::TurnStartParams& request) {
    if (!request.selected_skill_names.empty() || source.started == nullptr) return;
    const json::Value* names = source.started->payload.find("selected_skill_names");
    if (names == nullptr || !names->is_array()) return;
    for (const json::Value& name : names->as_array()) {
        if (const std::string* text = name.if_string()) request.selected_skill_names.push_back(*text);
    }
}

// The source must be the session's latest checkpoint, have stopped in a way
// that can be continued, and have left nothing whose outcome is unknown.
Refusal refuse_unsafe_source(const Source& source) {
    const TurnView& view = source.view;
    if (view.terminal == nullptr) return "The source turn has no durable terminal boundary yet";
    const SessionEvent& terminal = *view.terminal;
    const SessionEvent* boundary = source.boundary;
    if (boundary == nullptr || boundary->turn_id != source.id || boundary->event_kind != terminal.event_kind ||
        boundary->seq_num != terminal.seq_num) {
        return "The requested source turn is no longer the latest checkpoint in this session. Reopen the latest failed "
               "or stopped turn before continuing.";
    }
    const std::string_view kind = terminal.event_kind;
    if (kind == te::kInterrupted) {
        if (!tracked(view)) {
            return "This legacy interrupted turn has no durable tool-execution audit. Review its workspace effects "
                   "before continuing.";
        }
    } else if (kind != te::kFailed && kind != te::kCancelled) {
        return "Only failed, timed-out, or cancelled turns can be continued";
    }
    if (const std::string* cleanup = terminal.payload.find_string("cleanup_state");
        cleanup != nullptr && *cleanup == "unknown") {
        return "Continuation is blocked because the source turn has unresolved tool or process cleanup";
    }
    if (has_unknown_tool_outcome(view.events)) {
        return "Continuation is blocked because a tool operation may have side effects with an unknown outcome. Review "
               "that operation before retrying.";
    }
    return std::nullopt;
}

// The request's own settings when it asks for them, else the source turn's
// saved ones (with the continued step limit when they set none).
Refusal settle_continued_settings(const protocol::TurnContinuation& asked, const TurnView& source,
                        protocol::TurnStartParams& request) {
    if (asked.use_current_settings) {
        if (!request.turn_settings) return "Current-settings continuation requires an explicit Turn Settings snapshot";
        return std::nullopt;
    }
    if (source.started == nullptr) {
        return "The source turn has no saved settings; choose explicit current settings to continue this legacy turn";
    }
    const json::Value* saved = source.started->payload.find("turn_settings");
    std::optional<protocol::TurnSettings> settings;
    if (saved != nullptr) {
        if (auto read = json::read<protocol::TurnSettings>(*saved)) settings = std::move(*read);
    }
    if (!settings) {
        return "The source turn has no saved Turn Settings; choose explicit current settings to continue this legacy "
               "turn";
    }
    if (!settings->max_steps) settings->max_steps = kDefaultContinuedMaxSteps;
    request.turn_settings = std::move(*settings);
    return std::nullopt;
}

// A retry after a failure is told apart by the failure's text: a step limit
// or a timeout. A continuation after a step limit needs one.
std::expected<ContinuationReason, std::string> effective_reason(ContinuationReason asked,
                                                                const SessionEvent& terminal) {
    const std::string* error_member = terminal.payload.find_string("error");
    const std::string_view error = error_member != nullptr ? std::string_view(*error_member) : std::string_view();
    if (asked == ContinuationReason::RetryAfterFailure) {
        if (error.starts_with(kStepLimitPrefix)) return ContinuationReason::ContinueAfterStepLimit;
        if (mentions_timeout(error)) return ContinuationReason::RetryAfterTimeout;
    } else if (asked == ContinuationReason::ContinueAfterStepLimit && !error.starts_with(kStepLimitPrefix)) {
        return std::unexpected("Continue after a step limit is available only for a turn that reached its step limit");
    }
    return asked;
}

std::string continued_objective(const protocol::TurnContinuation& asked) {
    std::string objective(kContinuationObjective);
    if (!asked.additional_direction) return objective;
    const std::string_view direction = json::trim_unicode_space(*asked.additional_direction);
    if (!direction.empty()) {
        objective += " Additional direction: ";
        objective += direction;
    }
    return objective;
}

}  // namespace

std::expected<std::optional<json::Value>, std::string> validate_turn_continuation(
    const session::SessionStore* store, const std::optional<std::string>& session_id,
    protocol::TurnStartParams& request, bool queue_blocked, bool queue_has_entries) {
    if (!request.continuation) return std::nullopt;
    const protocol::TurnContinuation& asked = *request.continuation;
    if (auto refused = refuse_before_reading(store, session_id, request, queue_blocked, queue_has_entries)) {
        return std::unexpected(std::move(*refused));
    }
    ContinuationRecords loaded;
    if (auto refused = refuse_durable_queued_work(*store, *session_id, asked.source_turn_id, loaded)) {
        return std::unexpected(std::move(*refused));
    }
    for (const std::string& warning : loaded.warnings) platform::write_stderr_line(warning);
    if (loaded.failure) return std::unexpected(with_text("Could not read the source turn history: ", *loaded.failure));
    if (auto read = read_other_payloads(*store, *session_id, asked.source_turn_id, loaded); !read) {
        return std::unexpected(with_text("Could not read the source turn history: ", read.error()));
    }

    const Source source = choose_source(loaded, asked.source_turn_id);
    if (source.view.first_message == nullptr) {
        return std::unexpected(
            "The continuation source is not present in this session. Reopen the originating chat or select a "
            "recoverable failed turn.");
    }
    inherit_skill_selection(source.view, request);
    if (auto refused = refuse_unsafe_source(source)) return std::unexpected(std::move(*refused));
    if (auto refused = settle_continued_settings(asked, source.view, request)) {
        return std::unexpected(std::move(*refused));
    }
    const auto reason = VEZ_TRY(effective_reason(asked.reason, *source.view.terminal));
    request.user_message = continued_objective(asked);

    json::Object record{
        {"source_turn_id", source.id},
        {"reason", json::enum_name(reason)},
        {"use_current_settings", asked.use_current_settings},
        {"checkpoint", build_checkpoint(*session_id, source.id, source.view)},
    };
    if (asked.additional_direction) record.set("additional_direction", json::Value(*asked.additional_direction));
    return json::Value(std::move(record));
}

}  // namespace server
