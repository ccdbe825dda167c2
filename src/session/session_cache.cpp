#include "session/session_cache.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "json/utf8.hpp"
#include "platform/log.hpp"
#include "platform/try.hpp"
#include "session/paths.hpp"
#include "session/store_io.hpp"

namespace session {

namespace fs = std::filesystem;
using records::SessionMetadata;

SessionCache::SessionCache(fs::path root) : root_(std::move(root)) {}

SessionCache::~SessionCache() {
    {
        std::lock_guard lock(records_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    write_dirty();
}

// ------------------------------------------------------------------ journals

std::optional<std::uint64_t> SessionCache::next_sequence(std::string_view session_id, const FileStamp& journal) {
    std::lock_guard lock(journals_mutex_);
    const auto found = journals_.find(session_id);
    if (found == journals_.end() || found->second.file != journal) return std::nullopt;
    return found->second.next_sequence;
}

void SessionCache::remember_journal(std::string_view session_id, const FileStamp& journal,
                                    std::uint64_t next_sequence) {
    std::lock_guard lock(journals_mutex_);
    auto found = journals_.find(session_id);
    if (found == journals_.end()) found = journals_.emplace(std::string(session_id), Journal{}).first;
    found->second = Journal{journal, next_sequence};
}

// ------------------------------------------------------------------ records

namespace {

// What makes a watched record or index stale. A file is replaced by a
// rename (its old inode then reports IN_ATTRIB and IN_DELETE_SELF) or
// written in place.
constexpr std::uint32_t kFileChanges =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kFolderChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

void SessionCache::take_changes(std::chrono::steady_clock::time_point as_of) {
    if (!watch_.valid()) return;
    // Held until the changes are applied: a caller that drains after
    // another has drained never sees a record the other is about to mark.
    std::lock_guard serial(watch_mutex_);
    if (last_drain_ > as_of) return;
    last_drain_ = std::chrono::steady_clock::now();
    const std::vector<platform::ChangeWatch::Change> changes = watch_.drain();
    if (changes.empty()) return;
    int index_watch = -1;
    {
        std::lock_guard lock(index_mutex_);
        index_watch = index_.watch;
        for (const auto& change : changes) {
            if (change.watch < 0 || change.watch == index_.watch) index_.valid = false;
        }
    }
    std::lock_guard lock(records_mutex_);
    // A stamp taken at time zero never settles: the record is read again.
    auto unwatch = [](Record& entry) {
        entry.watch = -1;
        entry.stamped_ns = 0;
    };
    for (const auto& change : changes) {
        // The queue overflowed, or the sessions folder itself moved or went
        // (its records' files keep their watches wherever they are now):
        // anything may have changed.
        if (change.watch < 0 || (change.watch == index_watch && change.name.empty())) {
            for (auto& [id, entry] : records_) unwatch(entry);
            watched_.clear();
            continue;
        }
        // An entry of the sessions folder came or went: a session folder
        // moved away keeps its files, and with them the watch of its
        // record, which then reports nothing of the folder now under that
        // name.
        if (!change.name.empty() && change.watch == index_watch) {
            if (const auto found = records_.find(change.name); found != records_.end()) unwatch(found->second);
            continue;
        }
        const auto [first, last] = watched_.equal_range(change.watch);
        for (auto it = first; it != last; ++it) {
            const auto found = records_.find(it->second);
            if (found != records_.end() && found->second.watch == change.watch) unwatch(found->second);
        }
        watched_.erase(first, last);
    }
}

void SessionCache::stop_watching() {
    std::lock_guard serial(watch_mutex_);
    std::scoped_lock lock(index_mutex_, records_mutex_);
    watch_ = platform::ChangeWatch::off();
    index_.watch = -1;
    for (auto& [id, entry] : records_) entry.watch = -1;
    watched_.clear();
}

StoreResult<SessionMetadata> SessionCache::record(std::string_view session_id) {
    take_changes(std::chrono::steady_clock::now());
    std::lock_guard lock(records_mutex_);
    return record_locked(session_id);
}

void SessionCache::note_watched(int watch, std::string_view session_id) {
    const auto [first, last] = watched_.equal_range(watch);
    const bool known = std::any_of(first, last, [&](const auto& pair) { return pair.second == session_id; });
    if (!known) watched_.emplace(watch, std::string(session_id));
}

StoreResult<SessionMetadata> SessionCache::record_locked(std::string_view session_id, const JournalTails* seen) {
    auto found = records_.find(session_id);
    if (found != records_.end() && found->second.watch >= 0) return found->second.record;
    const auto path = session_path(root_, session_id, SessionFile::Metadata);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    // Watched before it is read: every change from here on is reported.
    const std::optional<int> watch = watch_.add(*path, kFileChanges);
    struct stat status {};
    if (!watch && ::stat(path->c_str(), &status) != 0) {
        if (found != records_.end()) records_.erase(found);
        return std::unexpected(SessionStoreError::not_found(session_id));
    }
    if (!watch && found != records_.end() && found->second.file == FileStamp::of(status) &&
        settled(found->second.file, found->second.stamped_ns)) {
        return found->second.record;
    }

    const std::int64_t now = clock().wall_ns();
    auto read = detail::read_metadata_file(*path, session_id);
    if (!read) {
        if (found != records_.end()) records_.erase(found);
        return std::unexpected(std::move(read.error()));
    }
    std::uint64_t known_update = read->record.updated_at;
    bool dirty = false;
    if (found != records_.end()) {
        // Read again because its stamp had not settled, or because the file
        // was changed elsewhere: the store may have moved updated_at since
        // the file was written.
        if (found->second.record.updated_at > known_update) {
            known_update = found->second.record.updated_at;
            dirty = found->second.dirty;
        }
    } else if (const auto journal = session_path(root_, session_id, SessionFile::Journal)) {
        // The file may lag behind appends of a process that was killed
        // before writing it.
        std::optional<std::uint64_t> last;
        if (seen == nullptr || !seen->unchanged(session_id, *journal, last)) {
            last = detail::last_record_timestamp(*journal);
        }
        if (last) known_update = std::max(known_update, *last);
    }
    Record entry{std::move(read->record), read->stamp, now, dirty, watch.value_or(-1)};
    entry.record.updated_at = known_update;
    if (found == records_.end()) {
        found = records_.emplace(std::string(session_id), std::move(entry)).first;
    } else {
        found->second = std::move(entry);
    }
    if (watch) note_watched(*watch, session_id);
    return found->second.record;
}

void SessionCache::touch(std::string_view session_id, std::uint64_t now) {
    std::unique_lock lock(records_mutex_);
    const auto found = records_.find(session_id);
    if (found == records_.end()) return;
    Record& entry = found->second;
    if (now <= entry.record.updated_at) return;
    entry.record.updated_at = now;
    entry.dirty = true;
    if (any_dirty_) return;
    any_dirty_ = true;
    if (!writer_.joinable() && !stopping_) {
        try {
            writer_ = std::thread([this] { run_writer(); });
        } catch (const std::system_error& error) {
            // Without a writer the files are replaced when the store closes.
            platform::log::warn("session metadata writer could not start: {}", error.what());
        }
    }
    lock.unlock();
    wake_.notify_all();
}

void SessionCache::remember_written(const SessionMetadata& written, const FileStamp& file) {
    // The store's own write needs no second look: the new file is watched
    // from here on, once it is seen to be the file just written (the file
    // lock keeps this process's other writers out, the runtime-owner lock
    // other processes). Left unwatched, the next append would read it back.
    std::optional<int> watch;
    if (const auto path = session_path(root_, written.session_id, SessionFile::Metadata)) {
        watch = watch_.add(*path, kFileChanges);
        struct stat status {};
        if (watch && (::stat(path->c_str(), &status) != 0 || FileStamp::of(status) != file)) watch.reset();
    }
    std::lock_guard lock(records_mutex_);
    auto found = records_.find(written.session_id);
    Record entry{written, file, clock().wall_ns(), false, watch.value_or(-1)};
    if (found != records_.end() && found->second.record.updated_at > written.updated_at) {
        // An append may have moved updated_at while the file was being written.
        entry.record.updated_at = found->second.record.updated_at;
        entry.dirty = true;
    }
    if (found == records_.end()) {
        records_.emplace(written.session_id, std::move(entry));
    } else {
        found->second = std::move(entry);
    }
    if (watch) note_watched(*watch, written.session_id);
}

void SessionCache::forget_index() {
    std::lock_guard lock(index_mutex_);
    index_.valid = false;
}

StoreResult<SessionMetadata> SessionCache::replace_record(const std::filesystem::path& folder, const SyncFunction* sync,
                                                          const std::function<StoreResult<SessionMetadata>()>& make) {
    std::lock_guard files(files_);
    auto record = make();
    if (!record) return record;
    const FileStamp written = VEZ_TRY(detail::replace_metadata_file(folder, *record, sync));
    remember_written(*record, written);
    return record;
}

StoreResult<void> SessionCache::remove_record(std::string_view session_id, const std::function<StoreResult<void>()>& remove) {
    std::lock_guard files(files_);
    forget(session_id);
    return remove();
}

void SessionCache::forget(std::string_view session_id) {
    {
        std::lock_guard lock(records_mutex_);
        if (const auto found = records_.find(session_id); found != records_.end()) records_.erase(found);
    }
    {
        std::lock_guard lock(journals_mutex_);
        if (const auto found = journals_.find(session_id); found != journals_.end()) journals_.erase(found);
    }
    forget_index();
}

// ------------------------------------------------------------------ writer

void SessionCache::run_writer() {
    std::unique_lock lock(records_mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || any_dirty_; });
        if (stopping_) return;
        // The rest of the step's appends land on the same write.
        wake_.wait_for(lock, kWriteDelay, [this] { return stopping_; });
        if (stopping_) return;
        lock.unlock();
        write_dirty();
        lock.lock();
    }
}

void SessionCache::write_dirty() {
    std::lock_guard files(files_);
    std::vector<std::pair<SessionMetadata, FileStamp>> pending;
    {
        std::lock_guard lock(records_mutex_);
        for (auto& [id, entry] : records_) {
            if (!entry.dirty) continue;
            pending.emplace_back(entry.record, entry.file);
            entry.dirty = false;
        }
        any_dirty_ = false;
    }
    for (const auto& [record, known] : pending) {
        const auto folder = session_path(root_, record.session_id, SessionFile::Folder);
        if (!folder) continue;
        // Only the file the record came from is replaced: one removed or
        // changed meanwhile is read again by the next look at the record.
        struct stat status {};
        if (::stat((*folder / kMetadataFileName).c_str(), &status) != 0 || FileStamp::of(status) != known) continue;
        auto written = detail::replace_metadata_file(*folder, record, nullptr);
        if (!written) {
            // A session deleted meanwhile has no folder left to write into.
            if (written.error().io != platform::IoError{ENOENT}) {
                platform::log::warn("session metadata timestamp could not be saved session_id={} error={}",
                                    record.session_id, written.error().to_string());
            }
            continue;
        }
        remember_written(record, *written);
    }
}

// ------------------------------------------------------------------ index

StoreResult<std::vector<SessionMetadata>> SessionCache::listed_records(std::chrono::steady_clock::time_point as_of,
                                                                      const JournalTails* seen) {
    take_changes(as_of);
    StoreResult<std::vector<std::string>> names;
    {
        std::lock_guard lock(index_mutex_);
        names = session_names_locked();
    }
    if (!names) return std::unexpected(std::move(names.error()));
    std::vector<SessionMetadata> out;
    out.reserve(names->size());
    std::lock_guard lock(records_mutex_);
    for (const std::string& id : *names) {
        if (auto record = record_locked(id, seen)) out.push_back(std::move(*record));
    }
    return out;
}

StoreResult<std::vector<std::string>> SessionCache::session_names_locked() {
    if (index_.valid && index_.watch >= 0) return index_.names;
    const fs::path sessions = sessions_folder(root_);
    // Watched before it is listed, as a record is before it is read.
    const std::optional<int> watch = watch_.add(sessions, kFolderChanges);
    struct stat status {};
    if (::stat(sessions.c_str(), &status) != 0) {
        index_.valid = false;
        return std::vector<std::string>{};
    }
    const FileStamp stamp = FileStamp::of(status);
    if (!watch && index_.valid && index_.folder == stamp && settled(index_.folder, index_.stamped_ns)) {
        return index_.names;
    }

    const std::int64_t now = clock().wall_ns();
    std::error_code ec;
    fs::directory_iterator it(sessions, ec);
    if (ec) return detail::io_failure(ec.value());
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return detail::io_failure(ec.value());
        const bool folder = is_real_folder(*it, ec);
        if (ec) return detail::io_failure(ec.value());
        if (!folder) continue;
        names.push_back(json::to_utf8_lossy(it->path().filename().native()));
    }
    if (ec) return detail::io_failure(ec.value());
    index_ = Index{true, stamp, now, names, watch.value_or(-1)};
    return names;
}

}  // namespace session
