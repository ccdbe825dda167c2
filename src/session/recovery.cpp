#include "session/recovery.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/least_recently_used.hpp"
#include "platform/log.hpp"
#include "platform/stderr_lines.hpp"
#include "platform/try.hpp"
#include "records/system_prompt.hpp"
#include "session/context_replay.hpp"
#include "session/event_kinds.hpp"
#include "session/event_scan.hpp"

namespace session {

namespace {

using records::ContextBlock;
using records::SessionEvent;

// The records after which a started turn is open no more: its ends, and a
// start refused after its turn_started was written.
bool closes_turn(std::string_view kind) { return turn_event::is_end(kind) || kind == turn_event::kStartRejected; }

// The records the replay must know before its first one (which turns were
// admitted, how each steering ended), and those the search for an open turn
// reads. All are small; of these only the steering records' payloads are
// read.
bool read_ahead_of_replay(std::string_view kind) {
    return kind == turn_event::kStarted || closes_turn(kind) || steer_event::is_steering(kind);
}

}  // namespace

std::optional<std::string> find_interrupted_turn(std::span<const SessionEvent> events) {
    auto last_start = std::find_if(events.rbegin(), events.rend(),
                                   [](const SessionEvent& e) { return e.event_kind == turn_event::kStarted; });
    if (last_start == events.rend() || !last_start->turn_id) return std::nullopt;
    const std::string& turn_id = *last_start->turn_id;
    const std::uint64_t started = last_start->seq_num;
    // By sequence number, not by position: an end written before the start
    // (a stale event of an earlier attempt) does not close this one.
    const bool closed = std::any_of(events.begin(), events.end(), [&](const SessionEvent& e) {
        return e.seq_num > started && e.turn_id == turn_id && closes_turn(e.event_kind);
    });
    if (closed) return std::nullopt;
    return turn_id;
}

bool read_by_interrupted_turn_search(std::string_view kind) {
    return kind == turn_event::kStarted || closes_turn(kind);
}

ClosingEvent interrupted_turn_event(std::string turn_id) {
    json::Object payload;
    payload.set("reason", json::Value(kInterruptedReason));
    return ClosingEvent{
        .event_kind = std::string(turn_event::kInterrupted),
        .turn_id = std::move(turn_id),
        .payload = json::Value(std::move(payload)),
    };
}

namespace {

RecoveredContext empty_context(std::optional<records::ProjectInstructions> project_instructions) {
    RecoveredContext out;
    out.context.system_instruction = std::string(records::kSystemPrompt);
    out.context.project_instructions = std::move(project_instructions);
    return out;
}

bool payload_read_ahead_of_replay(std::string_view kind) { return steer_event::is_steering(kind); }

// With a replay along the reading ahead, the lines each read, and those
// whose payloads are built; the context lines the reading ahead alone
// passes over are read apart (SharedPass::apart).
bool read_with_replay(std::string_view kind) { return read_ahead_of_replay(kind) || builds_context(kind); }
bool payload_read_with_replay(std::string_view kind) {
    return payload_read_ahead_of_replay(kind) || builds_context(kind);
}
bool read_only_by_replay(std::string_view kind) { return builds_context(kind) && !read_ahead_of_replay(kind); }

// Reads ahead of the replay into `out`, from the line after `out.end` (from
// the first when its number is 0), and gives back the warnings; with
// `alongside`, for an `out` not read yet and no mark, the reading starts at
// the first line and `alongside` is made in the same pass, and a failure of
// the lenient reading alone is kept in `out.failure`. The replay along the
// reading, if `out` has one not given up, goes on with the same lines.
StoreResult<std::vector<std::string>> read_ahead(const SessionStore& store, std::string_view session_id,
                                                 RecoveryReading& out, LenientReading::Warnings warnings,
                                                 const StrictJournalReading* alongside, JournalMark* mark = nullptr) {
    ReplayAlong* along = out.along != nullptr && !out.along->given_up ? out.along.get() : nullptr;
    const auto give_up = [&] {
        if (along == nullptr) return;
        along->give_up();
        along = nullptr;
    };
    LenientReading query;
    query.span.after = out.end;
    if (mark != nullptr) query.span.mark = *mark;
    query.warnings = warnings;
    SharedPass shared;
    query.reading.lines.wanted = [&](std::string_view kind, const JournalLine& line) {
        if (kind == context_event::kCompacted) {
            out.checkpoints.push_back(line.place);
            out.context_lines_after_checkpoint = 0;
            // From here on the restore's own replay is as cheap as this one.
            give_up();
        } else if (builds_context(kind)) {
            ++out.context_lines_after_checkpoint;
        }
        return read_ahead_of_replay(kind) || (along != nullptr && builds_context(kind));
    };
    if (along != nullptr) {
        shared.apart = &read_only_by_replay;
        shared.view = true;
    }
    // Nothing a restore does with these records reads their session id.
    query.reading.read = read_records(
        along != nullptr ? &read_with_replay : &read_ahead_of_replay,
        along != nullptr ? &payload_read_with_replay : &payload_read_ahead_of_replay,
        [&](SessionEvent e, const JournalLine& line) {
            if (along != nullptr && builds_context(e.event_kind)) {
                // A checkpoint whose kind did not show in its line's first bytes.
                if (e.event_kind == context_event::kCompacted) {
                    give_up();
                } else if (read_ahead_of_replay(e.event_kind)) {
                    along->apply(SessionEvent(e), line);
                } else {
                    along->apply(std::move(e), line);
                    return;
                }
            }
            if (!read_ahead_of_replay(e.event_kind)) return;
            out.admissions.add(e);
            out.events.push_back(std::move(e));
            out.lines.push_back(line.place.number);
        },
        along != nullptr ? &along->written : nullptr, RecordSessionIds::Left);
    JournalRead read = VEZ_TRY(
        alongside != nullptr
            ? store.read_journal_both(session_id, BothReadings{.lenient = query, .strict = *alongside}, shared)
            : store.read_journal_lenient(session_id, query, shared));
    if (mark != nullptr) *mark = *read.mark;
    if (alongside != nullptr) out.failure = std::move(read.lenient_failure);
    out.end = read.last;
    if (read.apart.failure) give_up();
    if (along != nullptr) {
        for (std::string& warning : read.apart.warnings) along->warnings.push_back(std::move(warning));
    }
    return std::move(read.warnings);
}

// The last checkpoint that replaces everything before it, read and judged
// alone (its blocks read once, for the replay to take): the replay can
// start there. Nothing when none does, or when one cannot be read as the
// reader would read it in its place.
struct FullCheckpoint {
    SessionEvent event;
    LinePlace place;
    ContextReplay::Replacement replacing;
};

StoreResult<std::optional<FullCheckpoint>> last_full_checkpoint(const SessionStore& store,
                                                                std::string_view session_id,
                                                                std::span<const LinePlace> checkpoints) {
    for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
        std::string line = VEZ_TRY(store.read_line_at(session_id, *it));
        std::string_view text = line;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!json::is_valid_utf8(text)) continue;
        auto event = json::parse<SessionEvent>(text);
        if (!event) continue;
        if (auto replacing = ContextReplay::replacement(*event)) {
            return FullCheckpoint{.event = std::move(*event), .place = *it, .replacing = std::move(*replacing)};
        }
    }
    return std::nullopt;
}

// The journal's records of the kinds `kept` names, read leniently; of them,
// only the steering records keep their payloads.
StoreResult<std::vector<SessionEvent>> read_leniently(const SessionStore& store, std::string_view session_id,
                                                      KindTest kept) {
    std::vector<SessionEvent> events;
    LenientReading query;
    query.reading.lines.kinds = kept;
    query.reading.read = read_records(kept, &payload_read_ahead_of_replay,
                                      [&](SessionEvent e, const JournalLine&) { events.push_back(std::move(e)); });
    VEZ_TRY(store.read_journal_lenient(session_id, query));
    return events;
}

// Appends the closing event when the given journal leaves a turn open, and
// hands back the event as written, so a caller holding the journal can
// extend it instead of reading the file again.
StoreResult<std::optional<SessionEvent>> close_interrupted_turn(SessionStore& store, std::string_view session_id,
                                                                std::span<const SessionEvent> events) {
    std::optional<std::string> open = find_interrupted_turn(events);
    if (!open) return std::optional<SessionEvent>();
    ClosingEvent closing = interrupted_turn_event(std::move(*open));
    auto appended = VEZ_TRY(store.append_durable_event(session_id, closing.event_kind, std::move(closing.turn_id),
                                                       std::move(closing.payload)));
    // The status follows the durable event, never the other way round: an
    // "interrupted" session always has the event that explains it.
    VEZ_TRY(store.set_status(session_id, records::SessionStatus::Interrupted));
    return std::optional<SessionEvent>(std::move(appended));
}

// Replays the context records from `kinds.after` on into `out`. With
// `trace`, its reading goes on from the trace's mark, and the trace learns
// what a later restore needs to go on from here.
StoreResult<void> replay_lines(const SessionStore& store, std::string_view session_id, ContextReplay& replay,
                               const LinePlace& after, RecoveredContext& out, RecoveryCache::Replay* trace) {
    LenientReading query;
    query.span.after = after;
    query.reading.lines.wanted = [trace](std::string_view kind, const JournalLine& line) {
        if (!builds_context(kind)) return false;
        if (trace != nullptr) trace->context_bytes += line.text.size();
        return true;
    };
    // The reading ahead read the lines of its own kinds and wrote their
    // warnings; those of the lines only the replay reads are written here.
    query.warnings = LenientReading::Warnings::keep_those_of(&read_ahead_of_replay);
    if (trace != nullptr) query.span.mark = trace->mark;
    WrittenResults written;
    const SharedPass shared{.apart = nullptr, .view = true};
    query.reading.read = read_records(
        &builds_context, &builds_context,
        [&](SessionEvent e, const JournalLine& line) {
            if (trace != nullptr && e.turn_id && e.event_kind == conversation_event::kUserMessage) {
                trace->user_turns.insert(*e.turn_id);
            }
            replay.apply(std::move(e), out.context.blocks, out.malformed_checkpoints, &written, &line);
        },
        &written, RecordSessionIds::Left);
    const JournalRead read = VEZ_TRY(store.read_journal_lenient(session_id, query, shared));
    if (trace != nullptr) trace->mark = *read.mark;
    return {};
}

// What becomes of the reading ahead once the replay has learnt from it
// what it needs, before the replay's first line.
enum class AheadAfterReplay : std::uint8_t { Kept, LetGo };

// The replay of a whole reading: from the last checkpoint that replaces all
// before it, or from the first line.
StoreResult<void> replay_from_checkpoint(const SessionStore& store, std::string_view session_id,
                                         RecoveryReading& ahead, RecoveredContext& out, RecoveryCache::Replay* trace,
                                         AheadAfterReplay after = AheadAfterReplay::Kept) {
    // The replay asks which turns were admitted up to its last line: what
    // the reading learnt of them outlives a reading let go of before then.
    TurnAdmissions let_go;
    if (after == AheadAfterReplay::LetGo) let_go = std::move(ahead.admissions);
    ContextReplay replay(ahead.events, after == AheadAfterReplay::LetGo ? let_go : ahead.admissions);
    LinePlace from;
    if (auto checkpoint = VEZ_TRY(last_full_checkpoint(store, session_id, ahead.checkpoints))) {
        replay.skip_to(ahead.events, ahead.lines, checkpoint->place.number);
        replay.apply_replacing(checkpoint->event, std::move(checkpoint->replacing), out.context.blocks);
        from = checkpoint->place;
        if (trace != nullptr) trace->context_bytes = checkpoint->place.length;
    }
    const std::size_t context_lines = ahead.context_lines_after_checkpoint;
    if (after == AheadAfterReplay::LetGo) {
        // A long session reads ahead a record or two a turn, megabytes at
        // its peak, which the replay's blocks would come on top of. Left
        // empty, the reading would make a later restore read ahead from
        // its first line again, as one without it does.
        ahead = RecoveryReading{};
    }
    out.context.blocks.reserve(out.context.blocks.size() + context_lines);
    return replay_lines(store, session_id, replay, from, out, trace);
}

// Whether what a kept replay decided still stands after the records read
// ahead since it was made: a steering record can change an instruction or
// a state it used, and a turn's start or withdrawal whether a user message
// it met was admitted. Turn ends change neither.
bool replay_stands(const RecoveryCache::Replay& kept, std::span<const SessionEvent> ahead) {
    if (kept.ahead_records > ahead.size()) return false;
    for (const SessionEvent& e : ahead.subspan(kept.ahead_records)) {
        if (steer_event::is_steering(e.event_kind)) return false;
        const bool admits = e.event_kind == turn_event::kStarted || e.event_kind == turn_event::kStartRejected;
        if (admits && e.turn_id && kept.user_turns.contains(*e.turn_id)) return false;
    }
    return true;
}

// Goes on with a kept replay over the lines appended since it stopped, as
// the whole replay would: unless a checkpoint among them replaces all
// before it (the replay would then start there), the blocks so far are
// the kept ones, and the steering acceptances met so far are noted again.
// False, with nothing replayed, when it cannot go on.
StoreResult<bool> go_on_replaying(const SessionStore& store, std::string_view session_id,
                                  const RecoveryReading& ahead, RecoveryCache::Replay& kept, RecoveredContext& out) {
    if (kept.mark.last.number == 0) return false;
    std::vector<LinePlace> later;
    for (const LinePlace& checkpoint : ahead.checkpoints) {
        if (checkpoint.number > kept.mark.last.number) later.push_back(checkpoint);
    }
    if (VEZ_TRY(last_full_checkpoint(store, session_id, later))) return false;
    ContextReplay replay(ahead.events, ahead.admissions);
    replay.skip_to(ahead.events, ahead.lines, kept.mark.last.number + 1);
    out.context.blocks = std::move(kept.blocks);
    out.malformed_checkpoints = std::move(kept.malformed_checkpoints);
    VEZ_TRY(replay_lines(store, session_id, replay, LinePlace{}, out, &kept));
    return kept.mark.resumed;
}

void warn_malformed(const RecoveredContext& out, std::string_view session_id) {
    for (std::size_t i = 0; i < out.malformed_checkpoints.size(); ++i) {
        platform::log::warn("ignoring malformed compacted-context checkpoint; prior recovered context is preserved "
                            "session_id={}",
                            session_id);
    }
}

}  // namespace

StoreResult<bool> mark_interrupted_turn(SessionStore& store, std::string_view session_id) {
    const std::vector<SessionEvent> turns = VEZ_TRY(read_leniently(store, session_id, &read_by_interrupted_turn_search));
    return VEZ_TRY(close_interrupted_turn(store, session_id, turns)).has_value();
}

StoreResult<RecoveryReading> read_ahead_for_recovery(const SessionStore& store, std::string_view session_id,
                                                     const StrictJournalReading& alongside) {
    RecoveryReading out;
    out.along = std::make_shared<ReplayAlong>();
    out.warnings = VEZ_TRY(read_ahead(store, session_id, out, LenientReading::Warnings::Keep, &alongside));
    return out;
}

StoreResult<RecoveredContext> recover_session_context(SessionStore& store, std::string_view session_id,
                                                      std::optional<records::ProjectInstructions> project_instructions,
                                                      RecoveryReading* prepared) {
    // A journal can be far larger than memory, and most of it is context
    // that later checkpoints replaced. So it is read twice: first for the
    // few small records the replay must know ahead (lines of other kinds are
    // only looked at, not parsed), then for the context records from the
    // last checkpoint that replaces all before it, each applied as it is
    // read and let go. The second reading writes only the warnings of lines
    // the first passed over. The first may have been made already, with
    // another reading of the same pass, and with a replay along it: unless
    // that met a checkpoint, the journal is not read a second time.
    RecoveryReading fresh;
    RecoveryReading& ahead = prepared != nullptr ? *prepared : fresh;
    if (prepared == nullptr) {
        VEZ_TRY(read_ahead(store, session_id, ahead, LenientReading::Warnings::Write, nullptr));
    } else {
        for (const std::string& warning : ahead.warnings) platform::write_stderr_line(warning);
        if (ahead.failure) return std::unexpected(*ahead.failure);
        // Lines appended since, if any; a torn tail still there was warned
        // about with the rest.
        const std::vector<std::string> later =
            VEZ_TRY(read_ahead(store, session_id, ahead, LenientReading::Warnings::Keep, nullptr));
        for (const std::string& warning : later) {
            if (std::find(ahead.warnings.begin(), ahead.warnings.end(), warning) == ahead.warnings.end()) {
                platform::write_stderr_line(warning);
            }
        }
    }
    if (auto closed = VEZ_TRY(close_interrupted_turn(store, session_id, ahead.events))) {
        ahead.events.push_back(std::move(*closed));
        ahead.lines.push_back(std::numeric_limits<std::size_t>::max());
    }
    RecoveredContext out = empty_context(std::move(project_instructions));
    if (ahead.along != nullptr && !ahead.along->given_up) {
        // Replayed along the reading ahead: what its own reading would
        // have warned about, and where.
        ReplayAlong& along = *ahead.along;
        for (const std::string& warning : along.warnings) platform::write_stderr_line(warning);
        out.context.blocks = std::move(along.blocks);
        along.replay.settle(ahead.events, ahead.admissions, out.context.blocks);
        ahead = RecoveryReading{};
    } else {
        VEZ_TRY(replay_from_checkpoint(store, session_id, ahead, out, nullptr, AheadAfterReplay::LetGo));
    }
    warn_malformed(out, session_id);
    return out;
}

StoreResult<RecoveredContext> recover_session_context(SessionStore& store, std::string_view session_id,
                                                      std::optional<records::ProjectInstructions> project_instructions,
                                                      RecoveryCache& cache) {
    // As above, each reading going on from where the last restore's
    // stopped while the journal only grew. Taken out of the cache, an entry
    // goes back only when this restore read no damaged line and it still
    // fits its bounds; a failure drops it.
    RecoveryCache::Entry entry = cache.take(session_id);
    RecoveryReading& ahead = entry.ahead;
    const bool going_on = entry.ahead_mark.last.number != 0;
    VEZ_TRY(read_ahead(store, session_id, ahead, LenientReading::Warnings::Write, nullptr, &entry.ahead_mark));
    if (going_on && !entry.ahead_mark.resumed) {
        entry = RecoveryCache::Entry{};
        VEZ_TRY(read_ahead(store, session_id, ahead, LenientReading::Warnings::Write, nullptr, &entry.ahead_mark));
    }
    const bool ahead_clean = entry.ahead_mark.line_warnings == 0;
    const std::size_t read_ahead_records = ahead.events.size();
    if (auto closed = VEZ_TRY(close_interrupted_turn(store, session_id, ahead.events))) {
        ahead.events.push_back(std::move(*closed));
        ahead.lines.push_back(std::numeric_limits<std::size_t>::max());
    }

    RecoveredContext out = empty_context(std::move(project_instructions));
    std::optional<RecoveryCache::Replay> replay = std::move(entry.replay);
    entry.replay.reset();
    bool replayed = false;
    if (replay && going_on && entry.ahead_mark.resumed && replay_stands(*replay, ahead.events)) {
        replayed = VEZ_TRY(go_on_replaying(store, session_id, ahead, *replay, out));
    }
    if (!replayed) {
        out.context.blocks.clear();
        out.malformed_checkpoints.clear();
        replay.emplace();
        VEZ_TRY(replay_from_checkpoint(store, session_id, ahead, out, &*replay));
    }
    warn_malformed(out, session_id);

    ahead.events.resize(read_ahead_records);
    ahead.lines.resize(read_ahead_records);
    if (!ahead_clean || replay->mark.line_warnings != 0 || ahead.events.size() > RecoveryCache::kAheadRecords) {
        return out;
    }
    if (replay->context_bytes <= RecoveryCache::kContextBytes) {
        // With room for the next turns' blocks: the next restore goes on
        // from these, and a full vector would move every block to add one.
        const std::size_t blocks = out.context.blocks.size();
        replay->blocks.reserve(blocks + blocks / 8 + 16);
        replay->blocks = out.context.blocks;
        replay->malformed_checkpoints = out.malformed_checkpoints;
        replay->ahead_records = read_ahead_records;
        entry.replay = std::move(replay);
    }
    cache.keep(session_id, std::move(entry));
    return out;
}

RecoveryCache::Entry RecoveryCache::take(std::string_view session_id) {
    auto found = entries_.find(session_id);
    if (found == entries_.end()) return Entry{};
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
}

void RecoveryCache::keep(std::string_view session_id, Entry entry) {
    entry.used = ++uses_;
    platform::make_room_for(entries_, session_id, kSessions);
    entries_.insert_or_assign(std::string(session_id), std::move(entry));
}

RecoveredContext rebuild_context(std::span<const SessionEvent> events,
                                 std::optional<records::ProjectInstructions> project_instructions) {
    RecoveredContext out = empty_context(std::move(project_instructions));
    TurnAdmissions admissions;
    for (const SessionEvent& e : events) admissions.add(e);
    ContextReplay replay(events, admissions);
    for (const SessionEvent& e : events) replay.apply(SessionEvent(e), out.context.blocks, out.malformed_checkpoints);
    return out;
}

}  // namespace session
