#pragma once
// What the session store remembers between calls, so that an append costs a
// few system calls instead of reading and rewriting the session's files.
// The store's process is the only writer of its root (the runtime-owner
// lock), and every remembered thing is checked against its file's stamp
// before it is used, so a file changed behind the store's back is read
// again.
//
// - Journals: per session, the journal's stamp after the store's own last
//   append and the sequence number of the next record.
// - Records: per session, the metadata record, with the stamp of the
//   metadata.json it was read from or written to. An append moves the
//   record's updated_at here only and marks it dirty; a writer thread
//   replaces the files of dirty records later, waiting kWriteDelay first so
//   that the appends of one model step share one write. So metadata.json
//   may lag behind what the store reports; a record read afresh takes
//   updated_at from the journal's last record when that is newer, so a
//   killed process loses nothing.
// - The index: the names of the session folders, with the stamp of the
//   sessions folder they were listed from.
//
// A record and the index are also watched (inotify, platform/change_watch):
// while no change of its file or folder has been reported, one is used
// without a look at the disk, so a `session/list` costs one system call
// (the drain) instead of a stat per session. Without inotify, or beyond its watch limit, the stamps
// decide as above.
//
// Its locks are its own: callers use its verbs. Lock order: the store's
// append lock (session/store_io.hpp), then files_, watch_mutex_, then
// records_mutex_ or index_mutex_; journals_mutex_ alone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/change_watch.hpp"
#include "records/session_records.hpp"
#include "session/file_stamp.hpp"
#include "session/store.hpp"
#include "session/store_clock.hpp"

namespace session {

class SessionCache {
public:
    static constexpr std::chrono::milliseconds kWriteDelay{200};

    explicit SessionCache(std::filesystem::path root);
    // Writes the records still dirty, then stops the writer.
    ~SessionCache();
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    // ------------------------------------------------------------ journals
    // The next sequence number, when the journal still carries the stamp the
    // store's last append left on it.
    std::optional<std::uint64_t> next_sequence(std::string_view session_id, const FileStamp& journal);
    void remember_journal(std::string_view session_id, const FileStamp& journal, std::uint64_t next_sequence);

    // ------------------------------------------------------------ records
    // The session's record: the remembered one while metadata.json still
    // carries its stamp, else the file read afresh. A missing or bad file is
    // the error reading it gives, and the session is forgotten.
    StoreResult<records::SessionMetadata> record(std::string_view session_id);
    // An append: updated_at moves to `now` (never back) in memory, and the
    // file is replaced later. Nothing when the record is not remembered.
    void touch(std::string_view session_id, std::uint64_t now);
    // Replaces the session's metadata.json in `folder` (synchronised through
    // `sync` when given) with the record `make` gives, under the file lock,
    // so that no two replacements of one file interleave; `make` may read
    // the current record. The record written is remembered, and its new
    // file watched. An updated_at the store already reports as later is
    // kept, and the record stays dirty.
    StoreResult<records::SessionMetadata> replace_record(
        const std::filesystem::path& folder, const SyncFunction* sync,
        const std::function<StoreResult<records::SessionMetadata>()>& make);
    // Under the file lock: forgets the session, then `remove` takes its
    // folder away; the next listing reads the sessions folder again.
    StoreResult<void> remove_record(std::string_view session_id, const std::function<StoreResult<void>()>& remove);
    // This process added a session folder: the next listing reads the
    // sessions folder again.
    void forget_index();

    // ------------------------------------------------------------ index
    // The records that read of the folders in the sessions folder (links
    // and files left out), in the order the folder lists them, reflecting
    // every change made before `as_of`; the folder is listed again only when
    // it changed. Nothing when there is no sessions folder. A record read
    // afresh takes its journal's last record time from `seen` while the
    // journal is as it was seen there, when given.
    StoreResult<std::vector<records::SessionMetadata>> listed_records(std::chrono::steady_clock::time_point as_of,
                                                                      const JournalTails* seen = nullptr);

    // Writes every dirty record now.
    void write_dirty();

    // From now on, stamps alone decide, as without inotify.
    void stop_watching();

    // The clock the store and this cache read; the real one unless a test
    // set another (which must outlive the cache).
    [[nodiscard]] const StoreClock& clock() const { return *clock_.load(std::memory_order_relaxed); }
    void set_clock(const StoreClock* clock) {
        clock_.store(clock != nullptr ? clock : &StoreClock::system(), std::memory_order_relaxed);
    }

private:
    struct Record {
        records::SessionMetadata record;
        FileStamp file;
        std::int64_t stamped_ns = 0;
        bool dirty = false;
        int watch = -1;  // while set, no change of the file has been reported since it was read
    };
    struct Journal {
        FileStamp file;
        std::uint64_t next_sequence = 0;
    };
    struct Index {
        bool valid = false;
        FileStamp folder;
        std::int64_t stamped_ns = 0;
        std::vector<std::string> names;
        int watch = -1;  // as for a record
    };

    // Takes in the changes the watch reported: what they touched is looked
    // at afresh next time. Nothing to do when the last look began after
    // `as_of`: it took in every change made before.
    void take_changes(std::chrono::steady_clock::time_point as_of);
    StoreResult<records::SessionMetadata> record_locked(std::string_view session_id,
                                                        const JournalTails* seen = nullptr);
    // Under the file lock: a record just written to the file with that stamp.
    void remember_written(const records::SessionMetadata& written, const FileStamp& file);
    // Under the file lock: the session and its folder are gone.
    void forget(std::string_view session_id);
    // Under the record lock: `watch` guards the session's record.
    void note_watched(int watch, std::string_view session_id);
    StoreResult<std::vector<std::string>> session_names_locked();
    void run_writer();

    const std::filesystem::path root_;
    // Read by the writer thread too.
    std::atomic<const StoreClock*> clock_{&StoreClock::system()};

    std::mutex journals_mutex_;
    std::map<std::string, Journal, std::less<>> journals_;

    std::mutex files_;  // held while a record is read, changed and its file replaced

    platform::ChangeWatch watch_;
    std::mutex watch_mutex_;  // one drain at a time, its changes applied before the next
    std::chrono::steady_clock::time_point last_drain_;  // when the last drain began

    std::mutex records_mutex_;
    std::map<std::string, Record, std::less<>> records_;
    std::multimap<int, std::string> watched_;  // watch -> the sessions whose record it guards
    std::condition_variable wake_;
    bool any_dirty_ = false;
    bool stopping_ = false;
    std::thread writer_;

    std::mutex index_mutex_;
    Index index_;
};

}  // namespace session
