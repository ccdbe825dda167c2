// The store's appends: each record numbered on from the journal's last,
// written whole in one write, cut back again when it cannot be kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <utility>

#include "json/json.hpp"
#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/log.hpp"
#include "platform/open_file.hpp"
#include "platform/retry_interrupted.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "records/session_event_layout.hpp"
#include "session/paths.hpp"
#include "session/store.hpp"
#include "session/store_io.hpp"

namespace session {

using records::SessionEvent;
namespace fs = std::filesystem;

namespace {

// A journal line buffer at most this large is kept for the next append;
// a checkpoint of a full context stays below it.
constexpr std::size_t kKeptLineCapacity = std::size_t{2} << 20;

using detail::io_failure;

// The sequence number `records` records on from `first`. Numbers past the
// largest stay at the largest.
std::uint64_t numbered_on(std::uint64_t first, std::uint64_t records) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    return kLargest - first < records ? kLargest : first + records;
}

// A record of the session, to be numbered, stamped and given its kind.
SessionEvent record_of(std::string_view session_id, std::optional<std::string> turn_id) {
    SessionEvent event;
    event.format_version = detail::kFormatVersion;
    event.session_id = std::string(session_id);
    event.turn_id = std::move(turn_id);
    return event;
}

std::optional<std::uint64_t> seq_of_line(std::string_view line) {
    auto value = json::parse_value(line);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* seq = value->as_object().find(records::event_key<&SessionEvent::seq_num>);
    if (seq == nullptr || seq->kind() != json::Kind::U64) return std::nullopt;
    const std::uint64_t n = seq->as_u64();
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

}  // namespace

StoreResult<SessionEvent> SessionStore::append_event(std::string_view session_id, std::string_view event_kind,
                                                     std::optional<std::string> turn_id, json::Value payload,
                                                     bool durable) {
    return append_record(session_id, event_kind, std::move(turn_id), std::move(payload), nullptr, durable);
}

StoreResult<SessionEvent> SessionStore::append_written_event(std::string_view session_id,
                                                             std::string_view event_kind,
                                                             std::optional<std::string> turn_id,
                                                             const PayloadWriter& write_payload, bool durable) {
    return append_record(session_id, event_kind, std::move(turn_id), json::Value(), &write_payload, durable);
}

StoreResult<SessionEvent> SessionStore::append_record(std::string_view session_id, std::string_view event_kind,
                                                      std::optional<std::string> turn_id, json::Value payload,
                                                      const PayloadWriter* write_payload, bool durable) {
    const auto call_start = std::chrono::steady_clock::now();
    return state_->appending([&](std::string& line_buffer) -> StoreResult<SessionEvent> {
        SessionEvent event = record_of(session_id, std::move(turn_id));
        event.payload = std::move(payload);
        const PayloadWriter write_value = [&event](json::Writer& w) { w.value(event.payload); };
        const WrittenRecord record{event_kind, {}, write_payload != nullptr ? write_payload : &write_value};
        VEZ_TRY(append_alone(event, std::span(&record, 1), durable, line_buffer, call_start));
        return event;
    });
}

StoreResult<void> SessionStore::append_written_records(std::string_view session_id,
                                                       std::optional<std::string> turn_id,
                                                       std::span<const WrittenRecord> records, bool durable) {
    if (records.empty()) return {};
    const auto call_start = std::chrono::steady_clock::now();
    return state_->appending([&](std::string& line_buffer) -> StoreResult<void> {
        SessionEvent event = record_of(session_id, std::move(turn_id));
        return append_alone(event, records, durable, line_buffer, call_start);
    });
}

StoreResult<void> SessionStore::append_alone(SessionEvent& event, std::span<const WrittenRecord> records, bool durable,
                                           std::string& line_buffer,
                                           std::chrono::steady_clock::time_point call_start) {
    const std::string_view session_id = event.session_id;
    using Clock = std::chrono::steady_clock;
    const std::uint64_t lock_wait_ms = platform::elapsed_ms(call_start);

    // The descriptor the last append to this session left open, if any: it
    // was opened through the session's path, so the id is a valid one.
    State::KeptJournals::Taken kept = state_->journals.take(session_id);
    platform::UniqueFd fd = std::move(kept.fd);
    std::optional<fs::path> path;
    if (!fd) {
        path = session_path(root_, session_id, SessionFile::Journal);
        if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    }
    // Checked first, so a session without a record gets no journal file.
    const auto metadata_start = Clock::now();
    auto metadata = state_->cache.record(session_id);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    std::uint64_t metadata_ms = platform::elapsed_ms(metadata_start);

    const auto write_start = Clock::now();
    bool created = false;
    struct stat status {};
    // Every append writes under the journal's lock, from its status then.
    const auto lock_and_stat = [&]() -> StoreResult<void> {
        if (auto locked = platform::lock_exclusively(fd.get(), platform::LockWait::Yes); !locked) {
            return io_failure(locked.error().code);
        }
        if (::fstat(fd.get(), &status) != 0) return io_failure();
        return {};
    };
    if (fd) {
        // Still locked since this store's last append (a held journal), it
        // needs only its status.
        if (kept.locked) {
            if (::fstat(fd.get(), &status) != 0) return io_failure();
        } else {
            VEZ_TRY(lock_and_stat());
        }
        // A journal removed since (its session deleted by another process)
        // is not written to where no reader would see it: the path decides,
        // as it does for every first append.
        if (status.st_nlink == 0) {
            fd.reset();
            kept.locked.reset();
        }
    }
    if (!fd) {
        if (!path) path = session_path(root_, session_id, SessionFile::Journal);
        if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
        fd = platform::open_file(*path, O_RDWR | O_APPEND);
        if (!fd && errno == ENOENT) {
            fd = platform::open_file(*path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, detail::kFileMode);
            created = fd.valid();
        }
        if (!fd) return io_failure();
        VEZ_TRY(lock_and_stat());
    }

    const auto lookup_start = Clock::now();
    // The journal as this store's last append left it: whole, and the next
    // number known. Anything else (another writer, a cut tail, a first
    // append) is looked at afresh.
    std::optional<std::uint64_t> seq = kept.locked && kept.locked->size == status.st_size
                                           ? std::optional<std::uint64_t>(kept.locked->next_sequence)
                                           : state_->cache.next_sequence(session_id, FileStamp::of(status));
    // Where the journal ends before this record.
    off_t end_before = status.st_size;
    if (!seq) {
        // Keeps every record on a line of its own after a write that died
        // part-way.
        VEZ_TRY(set_aside_torn_tail_locked(session_id, fd.get()));
        if (::fstat(fd.get(), &status) != 0) return io_failure();
        end_before = status.st_size;
        if (auto line = detail::last_journal_line(fd.get())) seq = seq_of_line(*line);
        if (!seq) {
            auto counted = load_events(session_id);
            seq = counted ? counted->events.size() + 1 : 1;
        }
    }
    const std::uint64_t sequence_lookup_ms = platform::elapsed_ms(lookup_start);

    // Every record on a line of its own, all stamped with this moment.
    event.timestamp = state_->cache.clock().unix_millis();
    json::Writer lines(json::Layout::Compact, std::move(line_buffer));
    for (std::size_t i = 0; i < records.size(); ++i) {
        event.seq_num = numbered_on(*seq, i);
        event.event_kind.assign(records[i].event_kind);
        json::write_record_with(lines, event, records::event_key<&SessionEvent::payload>, [&](json::Writer& w) {
            if (records[i].write_payload != nullptr) {
                (*records[i].write_payload)(w);
            } else {
                w.raw(records[i].payload);
            }
        });
        lines.line_feed();
    }
    std::string line = lines.take();

    // An append that reports failure must add nothing: a record left
    // behind would be read, by this process and after a restart, as done
    // (a prompt edited or removed, a turn started) while its caller was
    // told it was not. The journal is cut back to where it ended; should
    // even that fail, a part of a line is still set aside by the next
    // append.
    const auto fail = [&](int code) {
        (void)platform::retry_interrupted([&] { return ::ftruncate(fd.get(), end_before); });
        return io_failure(code);
    };
    // The records and their newlines in one write: a reader never sees a
    // record without the newline that makes it complete.
    if (auto wrote = platform::write_all(fd.get(), line); !wrote) return fail(wrote.error().code);
    const auto end_after = static_cast<off_t>(end_before + static_cast<off_t>(line.size()));
    // Kept for the next line, unless an exceptional one made it large.
    if (line.capacity() <= kKeptLineCapacity) line_buffer = std::move(line);
    if (durable || durable_sync_) {
        if (const int err = sync(SyncTarget::JournalData, fd.get()); err != 0) return fail(err);
        if (created) {
            platform::UniqueFd dir = platform::open_file(path->parent_path(), O_RDONLY | O_DIRECTORY);
            if (!dir) return fail(errno);
            if (const int err = sync(SyncTarget::Directory, dir.get()); err != 0) return fail(err);
        }
    }
    const std::uint64_t next = numbered_on(*seq, records.size());
    if (state_->holds.contains(session_id)) {
        // Kept locked: the next append finds the journal as this one left
        // it, the hold's end remembers its stamp.
        state_->journals.keep(session_id, std::move(fd), State::KeptJournals::Locked{end_after, next});
    } else {
        if (::fstat(fd.get(), &status) == 0) state_->cache.remember_journal(session_id, FileStamp::of(status), next);
        // Kept open for the next append, unlocked as closing it would leave
        // it; one that cannot be unlocked is closed instead.
        if (platform::unlock(fd.get())) state_->journals.keep(session_id, std::move(fd));
    }
    fd.reset();
    const std::uint64_t journal_write_ms = platform::elapsed_ms(write_start);

    // The timestamp orders the session list; the store reports it at once
    // and writes metadata.json later, off this path. It is the record's own
    // time, the one a restart reads back from the journal when that later
    // write never happened.
    const auto touch_start = Clock::now();
    state_->cache.touch(session_id, event.timestamp);
    metadata_ms += platform::elapsed_ms(touch_start);

    const std::uint64_t total_ms = platform::elapsed_ms(call_start);
    if (total_ms > 9 && platform::log::enabled(platform::log::Level::info)) {
        platform::log::info("session event persistence was slow diagnostic=slow_session_event_append session_id={} "
                            "turn_id={} event_kind={} sequence={} lock_wait_ms={} sequence_lookup_ms={} "
                            "journal_write_ms={} metadata_save_ms={} total_ms={}",
                            session_id, event.turn_id.value_or(""), records.front().event_kind, *seq, lock_wait_ms,
                            sequence_lookup_ms, journal_write_ms, metadata_ms, total_ms);
    }
    return {};
}

StoreResult<SessionEvent> SessionStore::append_routine_event(std::string_view session_id, std::string_view event_kind,
                                                             std::optional<std::string> turn_id, json::Value payload) {
    return append_event(session_id, event_kind, std::move(turn_id), std::move(payload), false);
}

StoreResult<SessionEvent> SessionStore::append_durable_event(std::string_view session_id, std::string_view event_kind,
                                                             std::optional<std::string> turn_id, json::Value payload) {
    return append_event(session_id, event_kind, std::move(turn_id), std::move(payload), true);
}

}  // namespace session
