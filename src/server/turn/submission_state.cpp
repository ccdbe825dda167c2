#include "server/turn/submission_state.hpp"

#include <array>

#include "json/writer.hpp"
#include "session/event_kinds.hpp"
#include "session/event_scan.hpp"
#include "session/queue_records.hpp"

namespace server {

namespace {

namespace qe = session::queue_event;
namespace te = session::turn_event;

constexpr std::array<std::string_view, 6> kTerminalStatuses = {"failed",  "completed", "cancelled",
                                                               "removed", "steered",   "rejected_before_start"};

bool is_terminal(std::string_view status) {
    for (std::string_view terminal : kTerminalStatuses) {
        if (status == terminal) return true;
    }
    return false;
}

// The status a record of this kind says; none for kinds that say nothing
// about a submission. A removal or a terminal record may say another in its
// payload.
std::optional<std::string_view> status_of_kind(std::string_view kind) {
    if (kind == qe::kQueued || kind == qe::kRetryRequested) return "queued";
    if (kind == qe::kClaimed || kind == qe::kDispatchUnknown || kind == te::kInterrupted) return "unknown";
    if (kind == te::kStarted || kind == qe::kStarted) return "active";
    if (kind == te::kStartRejected || kind == qe::kDispatchFailed) return "rejected_before_start";
    if (kind == te::kFailed) return "failed";
    if (kind == te::kCompleted) return "completed";
    if (kind == te::kCancelled) return "cancelled";
    if (kind == qe::kRemoved || kind == qe::kTerminal) return "removed";
    return std::nullopt;
}

bool says_submission_status(std::string_view kind) { return status_of_kind(kind).has_value(); }

std::optional<std::string> status_of(const records::SessionEvent& event) {
    const std::optional<std::string_view> status = status_of_kind(event.event_kind);
    if (!status) return std::nullopt;
    if (event.event_kind == qe::kRemoved || event.event_kind == qe::kTerminal) {
        if (const std::string* text = event.payload.find_string("status")) return *text;
    }
    return std::string(*status);
}


// A record's digest, for a payload written before digests were recorded
// beside it: only a request whose context limit is known can be hashed as
// it was admitted.
std::optional<std::string> digest_of_record(const session::QueuedPromptRecord& record, std::string_view session_id) {
    const protocol::TurnStartParams& request = record.request;
    if (!request.max_context_tokens) return std::nullopt;
    return submission_digest(session_id, request, request.workspace_root.value_or(std::string()),
                             *request.max_context_tokens, record.provider_config);
}

// The lines that name the turn (in its own field or in a queued record's
// request): the id as the journal writes it, quotes included. Of the lines
// whose kind shows, only those of kinds that say something about a
// submission are searched: a journal is mostly other records, and a
// checkpoint line can be as long as the conversation.
session::SessionStore::LineSelector lines_naming_turn(std::string_view turn_id) {
    return session::lines_naming(json::write_compact(json::Value(turn_id)), &says_submission_status);
}

}  // namespace

std::expected<std::optional<SubmissionState>, std::string> replay_submission_state(
    std::span<const records::SessionEvent> events, std::string_view session_id, std::string_view turn_id) {
    std::optional<SubmissionState> state;
    for (const records::SessionEvent& event : events) {
        std::optional<std::string> status = status_of(event);
        if (!status) continue;

        std::optional<session::QueuedPromptRecord> record;
        if (const json::Value* member = event.payload.find("record")) {
            if (auto read = session::QueuedPromptRecord::from_value(*member)) record = std::move(*read);
        }
        // A retry is journaled under the failed turn's id; only its record
        // names the turn it now runs as.
        const bool by_journal_id = event.event_kind != qe::kRetryRequested && event.turn_id == turn_id;
        const bool by_record = record && record->request.turn_id == turn_id;
        if (!by_journal_id && !by_record) continue;

        std::optional<std::string> digest;
        if (const std::string* text = event.payload.find_string("submission_digest")) {
            digest = *text;
        } else if (record) {
            digest = digest_of_record(*record, session_id);
        }
        std::optional<std::string> queue_id;
        if (const std::string* text = event.payload.find_string("queue_id")) queue_id = *text;

        if (!state) {
            state = SubmissionState{std::move(*status), std::move(digest), std::move(queue_id)};
            continue;
        }
        if (digest) {
            if (state->submission_digest && *state->submission_digest != *digest) {
                return std::unexpected("session " + std::string(session_id) + " contains conflicting digests for turn " +
                                       std::string(turn_id));
            }
            if (!state->submission_digest) state->submission_digest = std::move(digest);
        }
        if (queue_id) {
            if (state->queue_id && *state->queue_id != *queue_id) {
                return std::unexpected("session " + std::string(session_id) +
                                       " contains conflicting queue identities for turn " + std::string(turn_id));
            }
            if (!state->queue_id) state->queue_id = std::move(queue_id);
        }
        if (!is_terminal(state->status)) state->status = std::move(*status);
    }
    return state;
}

std::expected<std::optional<SubmissionState>, std::string> find_submission_state(const session::SessionStore& store,
                                                                                  std::string_view session_id,
                                                                                  std::string_view turn_id) {
    // Of a journal that can be far larger than memory, only the records
    // that say something about a submission are held, and only lines that
    // name the turn are read at all.
    auto events = session::read_kept_events_selected(store, session_id, lines_naming_turn(turn_id),
                                                     &says_submission_status, &says_submission_status);
    if (!events) return std::unexpected(events.error().to_string());
    return replay_submission_state(*events, session_id, turn_id);
}

std::expected<std::optional<SubmissionState>, std::string> find_submission_state(const session::SessionStore& store,
                                                                                  std::string_view session_id,
                                                                                  std::string_view turn_id,
                                                                                  session::RecoveryReading& ahead) {
    std::vector<records::SessionEvent> events;
    const session::KeptAlongside alongside{
        .select = lines_naming_turn(turn_id),
        .kept = &says_submission_status,
        .payloads = &says_submission_status,
        .take = [&](records::SessionEvent event) { events.push_back(std::move(event)); },
    };
    auto read = session::read_ahead_for_recovery(store, session_id, alongside);
    if (!read) return std::unexpected(read.error().to_string());
    ahead = std::move(*read);
    return replay_submission_state(events, session_id, turn_id);
}

}  // namespace server
