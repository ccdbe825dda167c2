#pragma once
// The session store's file helpers, shared by its journal half (store.cpp)
// and its metadata half (store_metadata.cpp). Internal to src/session/.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "records/session_records.hpp"
#include "session/file_stamp.hpp"
#include "session/session_cache.hpp"
#include "session/store.hpp"

namespace session {

// The store's locks belong to this type and its cache, and are taken only
// through their verbs, in one order: appends (here), then the cache's
// (session/session_cache.hpp).
class SessionStore::State {
public:
    explicit State(std::filesystem::path root) : cache(std::move(root)) {}

    // Runs `work` alone among this store's appends, torn-tail repairs and
    // deletions, lending it the last journal line's buffer: a step's
    // checkpoint line is as long as the conversation; written into a fresh
    // text, it would be grown (copied, faulted in) anew every time.
    template <class Work>
    decltype(auto) appending(Work&& work) {
        std::lock_guard guard(append_);
        return std::forward<Work>(work)(line_buffer_);
    }

    SessionCache cache;

    // Journals left open by this store's last appends, so that the next
    // append to a session written a moment ago neither resolves its path nor
    // opens and closes the file. A held journal stays locked, and is kept
    // with what its last append left; any other is kept unlocked. Closing a
    // kept descriptor lets its lock go. Only touched under `appending`.
    class KeptJournals {
    public:
        // A journal locked since this store's last append to it: its size
        // and next sequence number after that append.
        struct Locked {
            off_t size = 0;
            std::uint64_t next_sequence = 0;
        };
        struct Taken {
            platform::UniqueFd fd;
            std::optional<Locked> locked;  // none: kept unlocked
        };
        // The session's kept descriptor, taken out (an append that fails
        // lets it go), or none.
        Taken take(std::string_view session_id);
        // Keeps the descriptor as the latest, letting the oldest go beyond
        // a few. The session's own was taken out before its append.
        void keep(std::string_view session_id, platform::UniqueFd fd, std::optional<Locked> locked = std::nullopt);

    private:
        static constexpr std::size_t kMost = 4;
        struct Kept {
            std::string session_id;
            platform::UniqueFd fd;
            std::optional<Locked> locked;
        };
        std::vector<Kept> kept_;  // the latest last
    };
    KeptJournals journals;

    // The sessions whose journals are held (SessionStore::JournalHold), each
    // with its number of holds. Only touched under `appending`.
    class Holds {
    public:
        void add(std::string_view session_id);
        // True when that was the session's last hold.
        bool remove(std::string_view session_id);
        [[nodiscard]] bool contains(std::string_view session_id) const;

    private:
        std::vector<std::pair<std::string, std::size_t>> held_;
    };
    Holds holds;

private:
    std::mutex append_;
    std::string line_buffer_;
};

}  // namespace session

namespace session::detail {

inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;
// What is read of a journal's end at a time: most last lines fit.
inline constexpr std::size_t kTailChunk = 4096;

// The root as the default root's checks compare and look at it: "/tmp/x/"
// and "/tmp/./x" name the same folder as "/tmp/x".
std::filesystem::path comparable(const std::filesystem::path& path);

inline std::string utf8_failure_text() { return "stream did not contain valid UTF-8"; }

// The last line of the journal (bytes after the last newline count as the
// last line); empty lines at the end are skipped. Nothing when the file
// holds only newlines or cannot be read.
std::optional<std::string> last_journal_line(int fd);

// The timestamp of the journal's last record, when that line is a record.
std::optional<std::uint64_t> last_record_timestamp(const std::filesystem::path& journal);

// The end of the journal open on `fd`, whose status is `status`: whether
// its last byte is no line feed (a torn tail), and the timestamp of its last
// line, torn or not (last_record_timestamp). Nothing when a read fails.
struct JournalEnd {
    bool torn = false;
    std::optional<std::uint64_t> last_timestamp;
};
std::optional<JournalEnd> journal_end(int fd, const struct stat& status);

// Distinguishes temporary and set-aside names made by this process.
std::uint64_t next_unique_number();

// Reads and checks one metadata.json: NotFound when it is missing, Io when
// unreadable or not UTF-8, Serialization when not a record,
// UnsupportedVersion, CorruptedMetadata when it names another session.
// Returns the record with the stamp of the file it came from.
struct MetadataFile {
    records::SessionMetadata record;
    FileStamp stamp;
};
StoreResult<MetadataFile> read_metadata_file(const std::filesystem::path& file, std::string_view session_id);

// Replaces "<folder>/metadata.json" with the record: a uniquely named
// temporary file, renamed over it. With `sync`, the file is synchronised
// before the rename and the folder after it. The folder must exist. Returns
// the stamp of the new file.
StoreResult<FileStamp> replace_metadata_file(const std::filesystem::path& folder,
                                             const records::SessionMetadata& record, const SyncFunction* sync);

}  // namespace session::detail
