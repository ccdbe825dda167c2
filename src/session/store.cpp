#include "session/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/log.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"
#include "platform/retry_interrupted.hpp"
#include "platform/stderr_lines.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "session/line_kind.hpp"
#include "session/paths.hpp"
#include "session/store_io.hpp"

namespace session {

using records::SessionEvent;
using records::SessionMetadata;
namespace fs = std::filesystem;

// ------------------------------------------------------------------ errors

std::string SessionStoreError::to_string() const {
    switch (kind) {
        case SessionStoreErrorKind::Io: return "I/O error: " + detail;
        case SessionStoreErrorKind::Serialization: return "Serialization error: " + detail;
        case SessionStoreErrorKind::NotFound: return "Session not found: " + detail;
        case SessionStoreErrorKind::UnsupportedVersion: return "Unsupported session format version: " + detail;
        case SessionStoreErrorKind::CorruptedEventLog: return "Corrupted session event log: " + detail;
        case SessionStoreErrorKind::CorruptedMetadata: return "Corrupted session metadata: " + detail;
        case SessionStoreErrorKind::UnsafeStorageRoot: return "Refusing unsafe storage root: " + detail;
    }
    return detail;
}

SessionStoreError SessionStoreError::from_io(platform::IoError error) {
    SessionStoreError e{SessionStoreErrorKind::Io, error.to_string(), error, 0};
    return e;
}
SessionStoreError SessionStoreError::io_text(std::string text) {
    return {SessionStoreErrorKind::Io, std::move(text), std::nullopt, 0};
}
SessionStoreError SessionStoreError::serialization(std::string text) {
    return {SessionStoreErrorKind::Serialization, std::move(text), std::nullopt, 0};
}
SessionStoreError SessionStoreError::not_found(std::string_view session_id) {
    return {SessionStoreErrorKind::NotFound, std::string(session_id), std::nullopt, 0};
}
SessionStoreError SessionStoreError::unsupported_version(std::uint32_t version) {
    return {SessionStoreErrorKind::UnsupportedVersion, std::to_string(version), std::nullopt, version};
}
SessionStoreError SessionStoreError::corrupted_event_log(std::string text) {
    return {SessionStoreErrorKind::CorruptedEventLog, std::move(text), std::nullopt, 0};
}
SessionStoreError SessionStoreError::corrupted_metadata(std::string text) {
    return {SessionStoreErrorKind::CorruptedMetadata, std::move(text), std::nullopt, 0};
}
SessionStoreError SessionStoreError::unsafe_storage_root(std::string text) {
    return {SessionStoreErrorKind::UnsafeStorageRoot, std::move(text), std::nullopt, 0};
}

namespace {

// A journal line buffer at most this large is kept for the next append;
// a checkpoint of a full context stays below it.
constexpr std::size_t kKeptLineCapacity = std::size_t{2} << 20;

using detail::comparable;
using detail::io_failure;
using detail::utf8_failure_text;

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

int default_sync(SyncTarget target, int fd) {
    const int rc = platform::retry_interrupted(
        [&] { return target == SyncTarget::JournalData ? ::fdatasync(fd) : ::fsync(fd); });
    return rc == 0 ? 0 : errno;
}

std::optional<std::uint64_t> seq_of_line(std::string_view line) {
    auto value = json::parse_value(line);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* seq = value->as_object().find("seq_num");
    if (seq == nullptr || seq->kind() != json::Kind::U64) return std::nullopt;
    const std::uint64_t n = seq->as_u64();
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

std::u32string_view trim_spaces(std::u32string_view s) {
    while (!s.empty() && json::is_unicode_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && json::is_unicode_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// ------------------------------------------------------------------ root

namespace detail {

// "/tmp/x/" and "/tmp/./x" name the same folder as "/tmp/x". Without the
// trailing separator lstat looks at a symbolic link itself rather than
// through it.
fs::path comparable(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace detail

fs::path default_storage_root() {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
    return base / "moradel_zaver_storage";
}

StoreResult<void> check_private_storage_root(const fs::path& given) {
    const fs::path root = comparable(given);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno != ENOENT) return io_failure();
        // mkdir never follows a link planted in the meantime: it fails with
        // EEXIST and the checks below see the link.
        if (::mkdir(root.c_str(), detail::kFolderMode) != 0 && errno != EEXIST) return io_failure();
        if (::lstat(root.c_str(), &st) != 0) return io_failure();
    }
    const std::string shown = root.string();
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(SessionStoreError::unsafe_storage_root(shown + " is a symbolic link"));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(SessionStoreError::unsafe_storage_root(shown + " is not a folder"));
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(SessionStoreError::unsafe_storage_root(shown + " is owned by another user"));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(SessionStoreError::unsafe_storage_root(shown + " is writable by group or others"));
    }
    return {};
}

// ------------------------------------------------------------------ titles

std::string derive_session_title(std::string_view text) {
    const std::u32string all = json::to_code_points(json::to_utf8_lossy(text));
    std::u32string_view trimmed = trim_spaces(all);
    if (trimmed.empty()) return "New Chat";

    std::u32string_view line = trimmed;
    if (const auto nl = line.find(U'\n'); nl != std::u32string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
    }
    line = trim_spaces(line);

    std::u32string joined;
    bool in_space = false;
    for (char32_t cp : line) {
        if (json::is_unicode_space(cp)) {
            in_space = true;
            continue;
        }
        if (in_space && !joined.empty()) joined.push_back(U' ');
        in_space = false;
        joined.push_back(cp);
    }

    constexpr std::size_t kMax = 32;
    constexpr std::size_t kKeep = 29;
    if (joined.size() <= kMax) return json::from_code_points(joined);
    std::u32string_view head = std::u32string_view(joined).substr(0, kKeep);
    if (const auto sp = head.rfind(U' '); sp != std::u32string_view::npos) head = head.substr(0, sp);
    while (!head.empty() && json::is_unicode_space(head.back())) head.remove_suffix(1);
    return json::from_code_points(head) + "...";
}

// ------------------------------------------------------------------ store

SessionStore::SessionStore(fs::path root, bool durable_sync)
    : root_(std::move(root)), durable_sync_(durable_sync), state_(std::make_unique<State>(root_)) {}
SessionStore::SessionStore(SessionStore&&) noexcept = default;
SessionStore& SessionStore::operator=(SessionStore&&) noexcept = default;
SessionStore::~SessionStore() = default;

StoreResult<SessionStore> SessionStore::open_with(fs::path root, bool durable_sync) {
    if (comparable(root) == comparable(default_storage_root())) {
        VEZ_TRY(check_private_storage_root(root));
    }
    auto made = platform::make_private_folders(sessions_folder(root), detail::kFolderMode);
    if (!made) return detail::io_failure(made.error().code);
    return SessionStore(std::move(root), durable_sync);
}

StoreResult<SessionStore> SessionStore::open(const fs::path& root) { return open_with(root, false); }
StoreResult<SessionStore> SessionStore::new_durable(const fs::path& root) { return open_with(root, true); }

void SessionStore::set_sync_function_for_testing(SyncFunction sync) { sync_ = std::move(sync); }
void SessionStore::stop_watching_for_testing() { state_->cache.stop_watching(); }
void SessionStore::set_clock_for_testing(const StoreClock* clock) { state_->cache.set_clock(clock); }

int SessionStore::sync(SyncTarget target, int fd) const {
    return sync_ ? sync_(target, fd) : default_sync(target, fd);
}

SyncFunction SessionStore::sync_function() const {
    if (sync_) return sync_;
    return default_sync;
}

// ------------------------------------------------------------------ journal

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

SessionStore::JournalHold SessionStore::hold_journal(std::shared_ptr<SessionStore> store, std::string_view session_id) {
    if (!store) return {};
    store->state_->appending([&](std::string&) { store->state_->holds.add(session_id); });
    return JournalHold(std::move(store), std::string(session_id));
}

void SessionStore::end_journal_hold(std::string_view session_id) {
    state_->appending([&](std::string&) {
        if (!state_->holds.remove(session_id)) return;
        State::KeptJournals::Taken kept = state_->journals.take(session_id);
        if (!kept.fd) return;
        if (kept.locked) {
            // What a later append checks the journal against, as an append
            // outside a hold leaves it.
            struct stat status {};
            if (::fstat(kept.fd.get(), &status) == 0 && status.st_size == kept.locked->size) {
                state_->cache.remember_journal(session_id, FileStamp::of(status), kept.locked->next_sequence);
            }
            if (!platform::unlock(kept.fd.get())) return;  // closed instead
        }
        state_->journals.keep(session_id, std::move(kept.fd));
    });
}

SessionStore::JournalHold& SessionStore::JournalHold::operator=(JournalHold&& other) noexcept {
    if (this != &other) {
        release();
        store_ = std::move(other.store_);  // leaves the other holding nothing
        session_id_ = std::move(other.session_id_);
    }
    return *this;
}

SessionStore::JournalHold::~JournalHold() { release(); }

void SessionStore::JournalHold::release() {
    if (const std::shared_ptr<SessionStore> store = std::exchange(store_, nullptr)) {
        store->end_journal_hold(session_id_);
    }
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
        json::write_record_with(lines, event, "payload", [&](json::Writer& w) {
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
