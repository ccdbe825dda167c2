// The session store's repair of torn journal tails: the last bytes of a
// journal that lack their line feed, left by an append the process did not
// live to finish. Only the store's owner calls this (every append, and
// start-up recovery); readers skip those bytes and change nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file_lock.hpp"
#include "platform/log.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"
#include "platform/retry_interrupted.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "session/paths.hpp"
#include "session/store_io.hpp"

namespace session {

namespace fs = std::filesystem;
using detail::io_failure;

namespace {

// Whether the file at `path` is non-empty and lacks its final newline.
// What it read of a journal found whole is noted in `seen`, when given.
bool has_torn_tail(const fs::path& path, std::string_view session_id, const StoreClock& clock, JournalTails* seen) {
    platform::UniqueFd fd = platform::open_file(path, O_RDONLY);
    if (!fd) return false;
    const std::int64_t taken_ns = clock.wall_ns();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return false;
    // The same last bytes hold the last record's time a listing wants.
    const std::optional<detail::JournalEnd> end = detail::journal_end(fd.get(), st);
    if (!end) return false;
    if (!end->torn && seen != nullptr) seen->note(std::string(session_id), FileStamp::of(st), taken_ns, end->last_timestamp);
    return end->torn;
}

}  // namespace

StoreResult<std::optional<fs::path>> SessionStore::set_aside_torn_tail_locked(std::string_view session_id,
                                                                              int journal_fd) const {
    struct stat st {};
    if (::fstat(journal_fd, &st) != 0) return io_failure();
    if (st.st_size <= 0) return std::optional<fs::path>{};
    const auto size = static_cast<std::size_t>(st.st_size);
    char last = 0;
    if (!platform::read_exact_at(journal_fd, &last, 1, static_cast<off_t>(size - 1))) return io_failure();
    if (last == '\n') return std::optional<fs::path>{};

    // Where the last complete line ends.
    std::size_t keep = 0;
    char chunk[detail::kTailChunk];
    for (std::size_t remaining = size; remaining > 0 && keep == 0;) {
        const std::size_t take = std::min(remaining, detail::kTailChunk);
        if (!platform::read_exact_at(journal_fd, chunk, take, static_cast<off_t>(remaining - take))) {
            return io_failure();
        }

        remaining -= take;
        for (std::size_t i = take; i-- > 0;) {
            if (chunk[i] == '\n') {
                keep = remaining + i + 1;
                break;
            }
        }
    }
    std::string torn(size - keep, '\0');
    if (!platform::read_exact_at(journal_fd, torn.data(), torn.size(), static_cast<off_t>(keep))) return io_failure();

    const fs::path folder = *session_path(root_, session_id, SessionFile::Folder);
    const fs::path aside = folder / (std::string(kJournalFileName) + ".torn-" +
                                     std::to_string(state_->cache.clock().unix_millis()) + "-" +
                                     std::to_string(detail::next_unique_number()));
    {
        platform::UniqueFd out = platform::open_file(aside, O_WRONLY | O_CREAT | O_EXCL, detail::kFileMode);
        if (!out) return io_failure();
        if (auto wrote = platform::write_all(out.get(), torn); !wrote) return io_failure(wrote.error().code);
        if (const int err = sync(SyncTarget::File, out.get()); err != 0) return io_failure(err);
        platform::UniqueFd dir = platform::open_file(folder, O_RDONLY | O_DIRECTORY);
        if (!dir) return io_failure();
        if (const int err = sync(SyncTarget::Directory, dir.get()); err != 0) return io_failure(err);
    }
    // Only now that the bytes are safe elsewhere is the journal cut back.
    if (platform::retry_interrupted([&] { return ::ftruncate(journal_fd, static_cast<off_t>(keep)); }) != 0) {
        return io_failure();
    }
    if (const int err = sync(SyncTarget::JournalData, journal_fd); err != 0) return io_failure(err);
    platform::log::warn("session journal ended in an incomplete record; set aside {} bytes of session {} in {}",
                        torn.size(), session_id, aside.string());
    return std::optional<fs::path>{aside};
}

StoreResult<std::optional<fs::path>> SessionStore::set_aside_torn_tail(std::string_view session_id) const {
    const auto path = session_path(root_, session_id, SessionFile::Journal);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    return state_->appending([&](std::string&) -> StoreResult<std::optional<fs::path>> {
        // A descriptor this store keeps locked would make the lock below
        // wait for ever: it goes, and the next append opens the journal
        // afresh.
        (void)state_->journals.take(session_id);
        platform::UniqueFd fd = platform::open_file(*path, O_RDWR);
        if (!fd) {
            if (errno == ENOENT) return std::optional<fs::path>{};
            return io_failure();
        }
        if (auto locked = platform::lock_exclusively(fd.get(), platform::LockWait::Yes); !locked) {
            return io_failure(locked.error().code);
        }
        return set_aside_torn_tail_locked(session_id, fd.get());
    });
}

StoreResult<std::uint64_t> SessionStore::set_aside_torn_tails(JournalTails* seen) const {
    auto folders = session_folder_names(root_);
    if (!folders) return io_failure(folders.error());
    std::uint64_t torn = 0;
    for (const std::string& session_id : *folders) {
        const auto journal = session_path(root_, session_id, SessionFile::Journal);
        if (!journal || !has_torn_tail(*journal, session_id, state_->cache.clock(), seen)) continue;
        ++torn;
        // The journal stays as it is; its readers skip the torn bytes and
        // its next append tries again.
        if (auto aside = set_aside_torn_tail(session_id); !aside) {
            platform::log::warn("could not set aside the incomplete last record of session {}: {}", session_id,
                                aside.error().to_string());
        }
    }
    if (seen != nullptr) seen->seal();
    return torn;
}

}  // namespace session
