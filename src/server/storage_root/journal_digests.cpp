#include "server/storage_root/journal_digests.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/cpus.hpp"
#include "platform/try.hpp"
#include "session/event_kinds.hpp"
#include "session/event_scan.hpp"
#include "session/recovery.hpp"
#include "session/telemetry.hpp"

namespace server {

namespace {

// Reading journals is I/O and parsing, independent per session: a few
// threads keep a large root's start-up short. Each holds one journal's
// kept records at a time, and the allocator keeps about a megabyte and a
// half of each reader's own heap for the rest of the process (the free top
// of a thread's heap goes back only past the thresholds fixed at start).
// With eight, a root of 3,000 sessions left the agent 16 MiB above idle
// after start-up; with four, 11 MiB.
constexpr unsigned kMaxReaders = 4;
// How many journals, per reader, may be read ahead of the one next in list
// order, whose digest the list-order steps still wait for.
constexpr std::size_t kAheadPerReader = 2;

unsigned reader_count(std::size_t jobs) {
    // More readers than the CPUs the process may use only take turns on
    // them, each switch costing a wake-up.
    const unsigned hardware = platform::usable_cpu_count();
    return static_cast<unsigned>(std::min<std::size_t>({jobs, hardware, kMaxReaders}));
}

// The payloads some start-up step reads.
bool payload_read_at_start_up(std::string_view kind) {
    return session::ExecutionAudit::reads(kind) || session::read_by_launch_audit(kind) ||
           session::payload_read_by_queue_rebuild(kind);
}

// Of these, the kinds whose payloads every step reads only at the top,
// as texts and numbers: the tool telemetry and the turn records, a good
// part of every journal (the queue rebuild keeps no turn record's payload).
bool only_top_level_read_at_start_up(std::string_view kind) {
    static constexpr std::array<std::string_view, 9> kTopLevel = {
        session::kToolInvocationStarted, session::kToolInvocationFinished, session::turn_event::kStarted,
        session::turn_event::kStartRejected, session::turn_event::kCompleted, session::turn_event::kFailed,
        session::turn_event::kCancelled, session::turn_event::kInterrupted, session::turn_event::kCommandCleanup,
    };
    return std::find(kTopLevel.begin(), kTopLevel.end(), kind) != kTopLevel.end();
}

// Of these payloads, the members some start-up step reads: the rest of a
// tool or turn record is checked and let go (the queue rebuild keeps no
// turn record's payload, and the interrupted-turn search reads none).
bool member_read_at_start_up(std::string_view key) {
    return session::ExecutionAudit::reads_member(key) || session::member_read_by_launch_audit(key);
}

// The records some start-up step reads; every other one is checked, scanned
// for the attachment files it names and let go.
bool read_at_start_up(std::string_view kind) {
    return payload_read_at_start_up(kind) || session::read_by_queue_rebuild(kind) ||
           session::read_by_interrupted_turn_search(kind) || session::turn_event::is_end(kind);
}

// Runs read(i) for every i below `count` on a few threads, and hands each
// result to take(i, result) on the calling thread, in the order of i, as
// soon as it and all before it are read. What take() keeps is then made by
// the calling thread, whose free memory the allocator gives back, and not
// left in the readers' own arenas. Readers keep at most a few results
// ahead of the next one to take. Once a read fails or take() says no, no
// new index is read; the ones in hand are still read, and taken in order
// until take() says no.
template <class Read, class Take>
void read_in_order(std::size_t count, Read read, Take take) {
    using Result = decltype(read(std::size_t{0}));
    const unsigned readers = reader_count(count);
    const std::size_t ahead = std::size_t{readers} * kAheadPerReader;
    std::mutex mutex;
    // Each waiter is woken only for what it waits for: the calling thread
    // when the result it takes next is in, a reader when an index may be
    // handed out. Waking every thread for every read and every take cost
    // a switch per journal per thread.
    std::condition_variable next_ready;  // the calling thread's
    std::condition_variable room;        // the readers'
    std::vector<std::optional<Result>> done(count);
    std::size_t next = 0;   // the next index to read
    std::size_t taken = 0;  // how many were taken
    bool stop = false;      // no new index is read

    auto read_some = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            room.wait(lock, [&] { return stop || next >= count || next < taken + ahead; });
            if (stop || next >= count) return;
            const std::size_t i = next++;
            lock.unlock();
            Result result = read(i);
            lock.lock();
            const bool failed = !result;
            if (failed) stop = true;
            done[i] = std::move(result);
            // The calling thread waits for index `taken` only, or, once
            // reading stops, for the indices in hand; the other readers
            // must see a stop at once.
            if (i == taken || stop) next_ready.notify_one();
            if (failed) room.notify_all();
        }
    };
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < readers; ++t) workers.emplace_back(read_some);

    std::unique_lock lock(mutex);
    while (taken < count) {
        // After a failure, the indices never handed out are never read.
        next_ready.wait(lock, [&] { return done[taken].has_value() || (stop && taken >= next); });
        if (!done[taken]) break;
        Result ready = std::move(*done[taken]);
        done[taken].reset();
        lock.unlock();
        const bool go_on = take(taken, std::move(ready));
        lock.lock();
        ++taken;
        if (!go_on) {
            stop = true;
            break;
        }
        // One more result may be read ahead: one reader may go on.
        room.notify_one();
    }
    // Whatever ended the loop, no reader waits for room any more.
    stop = true;
    room.notify_all();
    lock.unlock();
}

}  // namespace

namespace {

// Reads journal digests one after another, keeping the room of the last
// journal's records, kinds and texts for the next: made anew for each of
// thousands of journals, it cost a good part of start-up's allocations.
// Each record some step reads is handed to the steps as its line is read;
// only the prompt queue's records are kept until the journal ends.
class DigestReader {
public:
    DigestReader() : scanner_(&payload_read_at_start_up, &only_top_level_read_at_start_up, &member_read_at_start_up) {
        scanner_.keep_top_level_in(&members_);
        scanner_.judge_kept_kinds(&read_at_start_up);
    }

    session::StoreResult<JournalDigest> read(const session::SessionStore& store, std::string_view session_id,
                                             session::SessionJournal* queue_events) {
        JournalDigest digest;
        digest.session_id = session_id;
        audit_.clear();
        session::LaunchAudit launches;
        turn_marks_.clear();
        if (queue_events != nullptr) {
            queue_events->session_id = session_id;
            queue_events->events.clear();
        }
        session::StrictReading query;
        query.span.mark = session::JournalMark{};
        query.reading.read = [&](const session::JournalLine& line)
            -> std::expected<session::RecordIdentity, json::Error> {
            const session::RecordIdentity identity = VEZ_TRY(scanner_.read(line.text, &digest.references));
            // Every step below reads the journal's own id, never a record's.
            if (scanner_.kind_kept()) take(digest, session_id, launches, queue_events);
            return identity;
        };
        const session::JournalRead read = VEZ_TRY(store.read_journal_strict(session_id, query));
        digest.sound = read.mark.value_or(session::JournalMark{});

        digest.open_turn = session::find_interrupted_turn(turn_marks_);
        digest.audit_unresolved = audit_.unresolved();
        digest.unended_launches = std::move(launches).finish();
        return digest;
    }

private:
    // One record some step reads, as its line was just read.
    void take(JournalDigest& digest, std::string_view session_id, session::LaunchAudit& launches,
              session::SessionJournal* queue_events) {
        const session::RecordHead head = scanner_.head();
        const std::string_view kind = head.kind;
        if (scanner_.members_read()) {
            audit_.apply_record(session_id, head, members_);
            launches.add(session_id, head, members_);
        } else {
            audit_.apply_record(session_id, head, scanner_.payload());
            launches.add(session_id, head, scanner_.payload());
        }
        if (session::turn_event::is_end(kind)) digest.last_turn_end = std::string(kind);
        if (session::read_by_interrupted_turn_search(kind)) {
            // The search looks at the last start and the ends after it: in
            // a journal the strict reader accepts, records come in the
            // order of their numbers, so none before that start counts.
            if (kind == session::turn_event::kStarted) turn_marks_.clear();
            turn_marks_.push_back(record_of(head, json::Value()));
        }
        if (queue_events != nullptr && session::read_by_queue_rebuild(kind)) {
            queue_events->events.push_back(record_of(
                head, session::payload_read_by_queue_rebuild(kind) ? scanner_.take_payload() : json::Value()));
        }
    }

    // A record kept after its line: the texts are copied, so the scanner
    // keeps their room for the next line.
    static records::SessionEvent record_of(const session::RecordHead& head, json::Value payload) {
        return records::SessionEvent{
            .seq_num = head.seq_num,
            .format_version = head.format_version,
            .event_kind = std::string(head.kind),
            .session_id = {},
            .turn_id = head.turn_id != nullptr ? std::optional<std::string>(*head.turn_id) : std::nullopt,
            .timestamp = head.timestamp,
            .payload = std::move(payload),
        };
    }

private:
    session::EventScanner scanner_;
    session::PayloadMembers members_;
    session::ExecutionAudit audit_;
    // The last turn start and the records after it that may close a turn.
    std::vector<records::SessionEvent> turn_marks_;
};

}  // namespace

session::StoreResult<JournalDigest> read_journal_digest(const session::SessionStore& store,
                                                        std::string_view session_id,
                                                        session::SessionJournal* queue_events) {
    return DigestReader().read(store, session_id, queue_events);
}

session::StoreResult<session::ExecutionAudit> read_journal_audit(const session::SessionStore& store,
                                                                 std::string_view session_id) {
    session::ExecutionAudit audit;
    session::EventScanner scanner(&session::ExecutionAudit::reads);
    session::StrictReading query;
    query.reading.read = [&](const session::JournalLine& line)
        -> std::expected<session::RecordIdentity, json::Error> {
        const session::RecordIdentity identity = VEZ_TRY(scanner.read(line.text, nullptr));
        if (session::ExecutionAudit::reads(scanner.kind())) {
            const records::SessionEvent event = scanner.take_event_without_session_id();
            audit.replay(session_id, std::span(&event, 1));
        }
        return identity;
    };
    VEZ_TRY(store.read_journal_strict(session_id, query));
    return audit;
}

session::StoreResult<std::vector<records::SessionEvent>> read_turn_events(const session::SessionStore& store,
                                                                          std::string_view session_id,
                                                                          std::string_view turn_id,
                                                                          session::KindTest kinds) {
    std::vector<records::SessionEvent> events;
    session::StrictReading query;
    query.reading.lines.kinds = kinds;
    query.reading.read = session::read_records(
        kinds, kinds,
        [&](records::SessionEvent event, const session::JournalLine&) {
            if (event.turn_id == turn_id) events.push_back(std::move(event));
        },
        nullptr, session::RecordSessionIds::Left);
    VEZ_TRY(store.read_journal_strict(session_id, query));
    return events;
}

session::StoreResult<JournalDigests> read_journal_digests(const session::SessionStore& store,
                                                          std::span<const records::SessionMetadata> sessions) {
    struct Read {
        JournalDigest digest;
        session::SessionJournal queue_events;
    };
    JournalDigests out;
    out.sessions.reserve(sessions.size());
    session::PromptQueueReplay queue;
    std::optional<session::SessionStoreError> failure;
    read_in_order(
        sessions.size(),
        [&](std::size_t i) -> session::StoreResult<Read> {
            // One for each reader thread, let go when the thread ends.
            thread_local DigestReader reader;
            Read read;
            read.digest = VEZ_TRY(reader.read(store, sessions[i].session_id, &read.queue_events));
            return read;
        },
        [&](std::size_t /*i*/, session::StoreResult<Read> read) {
            if (!read) {
                failure = std::move(read.error());
                return false;
            }
            queue.replay(read->queue_events);
            out.sessions.push_back(std::move(read->digest));
            return true;
        });
    if (failure) return std::unexpected(std::move(*failure));
    out.queue = std::move(queue).finish();
    return out;
}

}  // namespace server
