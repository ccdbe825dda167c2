#include "server/turn/submission_state.hpp"

#include <array>

#include "json/writer.hpp"
#include "platform/least_recently_used.hpp"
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

// The lines that may name the turn (in its own field or in a queued
// record's request): the id as the journal writes it, quotes included, or
// an escape, which may spell it otherwise. Of the lines whose kind shows,
// only those of kinds that say something about a submission are searched:
// a journal is mostly other records, and a checkpoint line can be as long
// as the conversation.
session::LineChoice lines_naming_turn(std::string_view turn_id) {
    return session::LineChoice{
        .kinds = &says_submission_status, .wanted = nullptr, .needle = json::write_compact(json::Value(turn_id))};
}

// The strict reading of the lines that may name the turn, each record that
// says something about a submission handed to `take`.
session::StrictJournalReading submission_reading(std::string_view turn_id, session::RecordTaker take) {
    return session::StrictJournalReading{
        .lines = lines_naming_turn(turn_id),
        .read = session::read_records(&says_submission_status, &says_submission_status,
                                      std::move(take)),
    };
}

// What one record says of the submission of each turn it concerns.
struct Said {
    std::string status;
    std::optional<std::string> digest;
    std::optional<std::string> queue_id;
    std::optional<session::QueuedPromptRecord> record;
};

std::optional<Said> said_by(const records::SessionEvent& event, std::string_view session_id) {
    std::optional<std::string> status = status_of(event);
    if (!status) return std::nullopt;
    Said said{.status = std::move(*status), .digest = std::nullopt, .queue_id = std::nullopt, .record = std::nullopt};
    if (const json::Value* member = event.payload.find("record")) {
        if (auto read = session::QueuedPromptRecord::from_value(*member)) said.record = std::move(*read);
    }
    if (const std::string* text = event.payload.find_string("submission_digest")) {
        said.digest = *text;
    } else if (said.record) {
        said.digest = digest_of_record(*said.record, session_id);
    }
    if (const std::string* text = event.payload.find_string("queue_id")) said.queue_id = *text;
    return said;
}

// Whether the record concerns the turn: by its own turn id, or by the turn
// its queued record runs. A retry is journaled under the failed turn's id;
// only its record names the turn it now runs as.
bool concerns(const records::SessionEvent& event, const Said& said, std::string_view turn_id) {
    const bool by_journal_id = event.event_kind != qe::kRetryRequested && event.turn_id == turn_id;
    const bool by_record = said.record && said.record->request.turn_id == turn_id;
    return by_journal_id || by_record;
}

// Folds what a record said into the turn's state so far; the error text of
// a conflict.
std::expected<void, std::string> fold(std::optional<SubmissionState>& state, const Said& said,
                                      std::string_view session_id, std::string_view turn_id) {
    if (!state) {
        state = SubmissionState{said.status, said.digest, said.queue_id};
        return {};
    }
    if (said.digest) {
        if (state->submission_digest && *state->submission_digest != *said.digest) {
            return std::unexpected("session " + std::string(session_id) + " contains conflicting digests for turn " +
                                   std::string(turn_id));
        }
        if (!state->submission_digest) state->submission_digest = said.digest;
    }
    if (said.queue_id) {
        if (state->queue_id && *state->queue_id != *said.queue_id) {
            return std::unexpected("session " + std::string(session_id) +
                                   " contains conflicting queue identities for turn " + std::string(turn_id));
        }
        if (!state->queue_id) state->queue_id = said.queue_id;
    }
    if (!is_terminal(state->status)) state->status = said.status;
    return {};
}

// Folds a record read by the index into the state of each turn it concerns:
// the check of that turn reads every line that may name it
// (lines_naming_turn), this one among them.
void index_record(SubmissionIndexes::Index& index, const records::SessionEvent& event, std::string_view session_id) {
    const std::optional<Said> said = said_by(event, session_id);
    if (!said) return;
    std::array<const std::string*, 2> ids{};
    if (event.event_kind != qe::kRetryRequested && event.turn_id) ids[0] = &*event.turn_id;
    const std::optional<std::string>* run = said->record ? &said->record->request.turn_id : nullptr;
    if (run != nullptr && *run && (ids[0] == nullptr || *ids[0] != **run)) ids[1] = &**run;
    for (const std::string* id : ids) {
        if (id == nullptr) continue;
        SubmissionIndexes::Turn& turn = index.turns[*id];
        if (turn.conflict) continue;
        if (auto folded = fold(turn.state, *said, session_id, *id); !folded) turn.conflict = std::move(folded.error());
    }
}

}  // namespace

std::expected<std::optional<SubmissionState>, std::string> replay_submission_state(
    std::span<const records::SessionEvent> events, std::string_view session_id, std::string_view turn_id) {
    std::optional<SubmissionState> state;
    for (const records::SessionEvent& event : events) {
        const std::optional<Said> said = said_by(event, session_id);
        if (!said || !concerns(event, *said, turn_id)) continue;
        if (auto folded = fold(state, *said, session_id, turn_id); !folded) return std::unexpected(folded.error());
    }
    return state;
}

std::expected<std::optional<SubmissionState>, std::string> find_submission_state(const session::SessionStore& store,
                                                                                  std::string_view session_id,
                                                                                  std::string_view turn_id) {
    // Of a journal that can be far larger than memory, only the records
    // that say something about a submission are held, and only lines that
    // name the turn are read at all.
    std::vector<records::SessionEvent> events;
    session::StrictReading query;
    query.reading = submission_reading(turn_id, [&](records::SessionEvent event, const session::JournalLine&) {
        events.push_back(std::move(event));
    });
    if (auto read = store.read_journal_strict(session_id, query); !read) return std::unexpected(read.error().to_string());
    return replay_submission_state(events, session_id, turn_id);
}

std::expected<std::optional<SubmissionState>, std::string> find_submission_state(const session::SessionStore& store,
                                                                                  std::string_view session_id,
                                                                                  std::string_view turn_id,
                                                                                  session::RecoveryReading& ahead) {
    std::vector<records::SessionEvent> events;
    const session::StrictJournalReading alongside =
        submission_reading(turn_id, [&](records::SessionEvent event, const session::JournalLine&) {
            events.push_back(std::move(event));
        });
    auto read = session::read_ahead_for_recovery(store, session_id, alongside);
    if (!read) return std::unexpected(read.error().to_string());
    ahead = std::move(*read);
    return replay_submission_state(events, session_id, turn_id);
}


std::expected<std::optional<SubmissionState>, std::string> SubmissionIndexes::find(const session::SessionStore& store,
                                                                                   std::string_view session_id,
                                                                                   std::string_view turn_id) {
    auto found = sessions_.find(session_id);
    if (found == sessions_.end()) {
        platform::make_room_for(sessions_, session_id, kSessions);
        found = sessions_.emplace(std::string(session_id), Index{}).first;
    }
    Index& index = found->second;
    index.used = ++uses_;
    if (index.refused) return find_submission_state(store, session_id, turn_id);

    // Once the index outgrows its bound, the rest of the journal is only
    // looked through, not parsed.
    session::StrictReading query;
    query.reading = session::StrictJournalReading{
        .lines = {.kinds = &says_submission_status,
                  .wanted = [&](std::string_view, const session::JournalLine&) {
                      return index.turns.size() <= kTurnsPerSession;
                  },
                  .needle = {}},
        .read = session::read_records(
            &says_submission_status, &says_submission_status,
            [&](records::SessionEvent event, const session::JournalLine&) { index_record(index, event, session_id); }),
    };
    const auto read = [&] {
        query.span.mark = index.mark;
        auto done = store.read_journal_strict(session_id, query);
        if (done) index.mark = *done->mark;
        return done;
    };
    const bool going_on = index.mark.last.number != 0;
    auto done = read();
    if (done && going_on && !index.mark.resumed) {
        // The journal changed other than by growing: what was read of it
        // no longer stands.
        index.turns.clear();
        index.mark = session::JournalMark{};
        done = read();
    }
    if (!done) {
        // The whole reading of this turn words the failure as it would
        // alone. A missing or unreadable journal may come back; a refused
        // line stays.
        if (done.error().kind == session::SessionStoreErrorKind::CorruptedEventLog) {
            index = Index{.mark = {}, .turns = {}, .used = index.used, .refused = true};
        } else {
            sessions_.erase(found);
        }
        return find_submission_state(store, session_id, turn_id);
    }
    if (index.turns.size() > kTurnsPerSession) {
        index = Index{.mark = {}, .turns = {}, .used = index.used, .refused = true};
        return find_submission_state(store, session_id, turn_id);
    }
    auto turn = index.turns.find(turn_id);
    if (turn == index.turns.end()) return std::optional<SubmissionState>();
    if (turn->second.conflict) return std::unexpected(*turn->second.conflict);
    return turn->second.state;
}

}  // namespace server
