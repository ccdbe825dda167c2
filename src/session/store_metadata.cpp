// The metadata half of the session store: each session's record, read
// through the store's cache, and the operations of a session's life.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/open_file.hpp"
#include "platform/read_all.hpp"
#include "platform/try.hpp"
#include "platform/write_all.hpp"
#include "session/paths.hpp"
#include "session/store_io.hpp"

namespace session {

using records::SessionMetadata;
namespace fs = std::filesystem;
using detail::io_failure;

namespace {

// Session ids of this process: every creation takes the next value, whether
// or not it then succeeds, so two creations in one millisecond still differ.
std::atomic<std::uint64_t> g_session_counter{1};

// Most recently changed first; sessions changed at one moment stay in the
// order the folder lists them.
StoreResult<std::vector<SessionMetadata>> sorted_by_update(StoreResult<std::vector<SessionMetadata>> found) {
    if (!found) return found;
    std::stable_sort(found->begin(), found->end(),
                     [](const SessionMetadata& a, const SessionMetadata& b) { return a.updated_at > b.updated_at; });
    return found;
}

}  // namespace

namespace detail {

StoreResult<MetadataFile> read_metadata_file(const fs::path& file, std::string_view session_id) {
    platform::UniqueFd fd = platform::open_file(file, O_RDONLY);
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(SessionStoreError::not_found(session_id));
        return io_failure();
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return io_failure();
    auto text = platform::read_opened_file(fd.get(), status);
    if (!text) return io_failure(text.error().code);
    if (!json::is_valid_utf8(*text)) return std::unexpected(SessionStoreError::io_text(utf8_failure_text()));

    auto record = json::parse<SessionMetadata>(*text);
    if (!record) return std::unexpected(SessionStoreError::serialization(record.error().to_string()));
    if (record->format_version != kFormatVersion) {
        return std::unexpected(SessionStoreError::unsupported_version(record->format_version));
    }
    // A record copied into another session's folder would otherwise be
    // written back to the folder it names, changing a different session.
    if (record->session_id != session_id) {
        return std::unexpected(SessionStoreError::corrupted_metadata("metadata.json of session " +
                                                                     std::string(session_id) + " names session " +
                                                                     record->session_id));
    }
    return MetadataFile{std::move(*record), FileStamp::of(status)};
}

StoreResult<FileStamp> replace_metadata_file(const fs::path& folder, const SessionMetadata& record,
                                             const SyncFunction* sync) {
    const std::string text = record.serialize_pretty();
    // A name of its own per write: two writers never share a temporary file,
    // so neither can rename the other's half-written text into place.
    const fs::path temporary = folder / (std::string(kMetadataFileName) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(next_unique_number()));
    platform::UniqueFd fd = platform::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
    if (!fd) return io_failure();
    auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        return io_failure(code);
    };
    if (auto wrote = platform::write_all(fd.get(), text); !wrote) return fail(wrote.error().code);
    if (sync != nullptr) {
        if (const int err = (*sync)(SyncTarget::File, fd.get()); err != 0) return fail(err);
    }
    // The rename keeps the file's size and modification time.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temporary.c_str(), (folder / kMetadataFileName).c_str()) != 0) return fail(errno);
    if (sync != nullptr) {
        platform::UniqueFd dir = platform::open_file(folder, O_RDONLY | O_DIRECTORY);
        if (!dir) return io_failure();
        if (const int err = (*sync)(SyncTarget::Directory, dir.get()); err != 0) return io_failure(err);
    }
    return FileStamp::of(status);
}

}  // namespace detail

StoreResult<SessionMetadata> SessionStore::read_metadata(std::string_view session_id) const {
    return state_->cache.record(session_id);
}

StoreResult<void> SessionStore::write_metadata(const SessionMetadata& metadata) const {
    const auto folder = session_path(root_, metadata.session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(metadata.session_id));
    const SyncFunction sync = sync_function();
    platform::UniqueFd dir;  // holds the folder's flock until the file is replaced
    VEZ_TRY(state_->cache.replace_record(*folder, &sync, [&]() -> StoreResult<SessionMetadata> {
        auto made = platform::make_private_folders(*folder, detail::kFolderMode);
        if (!made) return detail::io_failure(made.error().code);
        dir = platform::open_file(*folder, O_RDONLY | O_DIRECTORY);
        if (!dir) return io_failure();
        if (auto locked = platform::lock_exclusively(dir.get(), platform::LockWait::Yes); !locked) {
            return io_failure(locked.error().code);
        }
        return metadata;
    }));
    return {};
}

StoreResult<SessionMetadata> SessionStore::update_metadata(
    std::string_view session_id, const std::function<void(SessionMetadata&)>& change) const {
    const auto folder = session_path(root_, session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(session_id));
    const SyncFunction sync = sync_function();
    platform::UniqueFd dir;  // as in write_metadata
    return state_->cache.replace_record(*folder, &sync, [&]() -> StoreResult<SessionMetadata> {
        // The folder's flock serialises changes with other processes too.
        dir = platform::open_file(*folder, O_RDONLY | O_DIRECTORY);
        if (!dir) {
            if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(SessionStoreError::not_found(session_id));
            return io_failure();
        }
        if (auto locked = platform::lock_exclusively(dir.get(), platform::LockWait::Yes); !locked) {
            return io_failure(locked.error().code);
        }
        auto record = state_->cache.record(session_id);
        if (record) change(*record);
        return record;
    });
}

StoreResult<SessionMetadata> SessionStore::create_session(std::optional<std::string_view> first_message_or_title) const {
    const std::uint64_t started = state_->cache.clock().unix_millis();
    const std::uint64_t counter = g_session_counter.fetch_add(1);
    const std::string session_id = "sess-" + std::to_string(started) + "-" + std::to_string(counter);
    const std::string title = first_message_or_title ? derive_session_title(*first_message_or_title) : "New Chat";

    const fs::path sessions = sessions_folder(root_);
    const auto folder = session_path(root_, session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(session_id));
    auto made = platform::make_private_folders(sessions, detail::kFolderMode);
    if (!made) return detail::io_failure(made.error().code);
    // Exclusive: an existing folder belongs to another session and is never
    // taken over.
    if (::mkdir(folder->c_str(), detail::kFolderMode) != 0) return io_failure();
    state_->cache.forget_index();

    // The journal first, exclusively, so an existing one can never be
    // emptied; the metadata write then synchronises the folder once for both
    // entries.
    platform::UniqueFd journal = platform::open_file(*folder / kJournalFileName, O_WRONLY | O_CREAT | O_EXCL, detail::kFileMode);
    if (!journal) return io_failure();
    if (::close(journal.release()) != 0) return io_failure();

    const std::uint64_t now = state_->cache.clock().unix_millis();
    SessionMetadata record;
    record.format_version = detail::kFormatVersion;
    record.session_id = session_id;
    record.title = title;
    record.created_at = now;
    record.updated_at = now;
    record.status = records::SessionStatus::Active;
    {
        const SyncFunction sync = sync_function();
        VEZ_TRY(state_->cache.replace_record(*folder, &sync, [&]() -> StoreResult<SessionMetadata> { return record; }));
    }
    // The new folder's own entry lives in the sessions folder.
    platform::UniqueFd parent = platform::open_file(sessions, O_RDONLY | O_DIRECTORY);
    if (!parent) return io_failure();
    if (const int err = sync(SyncTarget::Directory, parent.get()); err != 0) return io_failure(err);
    return record;
}

StoreResult<std::vector<SessionMetadata>> SessionStore::list_sessions() const {
    return list_sessions(std::chrono::steady_clock::now());
}

StoreResult<std::vector<SessionMetadata>> SessionStore::list_sessions(std::chrono::steady_clock::time_point as_of) const {
    return sorted_by_update(state_->cache.listed_records(as_of, nullptr));
}

StoreResult<std::vector<SessionMetadata>> SessionStore::list_sessions(const JournalTails& seen) const {
    return sorted_by_update(state_->cache.listed_records(std::chrono::steady_clock::now(), &seen));
}

// A change moves updated_at to now, never back: a wall clock set back
// after the session's last change must not move it down the list.
StoreResult<SessionMetadata> SessionStore::rename_session(std::string_view session_id, std::string new_title) const {
    return update_metadata(session_id, [&](SessionMetadata& m) {
        m.title = std::move(new_title);
        m.updated_at = std::max(m.updated_at, state_->cache.clock().unix_millis());
    });
}

StoreResult<SessionMetadata> SessionStore::set_status(std::string_view session_id,
                                                      records::SessionStatus status) const {
    return update_metadata(session_id, [&](SessionMetadata& m) {
        m.status = status;
        m.updated_at = std::max(m.updated_at, state_->cache.clock().unix_millis());
    });
}

StoreResult<SessionMetadata> SessionStore::set_max_context_tokens(std::string_view session_id,
                                                                  std::optional<std::uint64_t> budget) const {
    return update_metadata(session_id, [&](SessionMetadata& m) { m.max_context_tokens = budget; });
}

StoreResult<void> SessionStore::delete_session(std::string_view session_id) const {
    const auto folder = session_path(root_, session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(session_id));
    struct stat st {};
    if (::lstat(folder->c_str(), &st) != 0) return {};
    // No append or metadata write of this store lands in the folder while it
    // goes, nor brings it back afterwards.
    return state_->appending([&](std::string&) {
        // Its journal is not kept open once gone: that would hold its space.
        (void)state_->journals.take(session_id);
        return state_->cache.remove_record(session_id, [&]() -> StoreResult<void> {
            std::error_code ec;
            // remove_all removes a symbolic link itself, never what it points at.
            fs::remove_all(*folder, ec);
            if (ec) return io_failure(ec.value());
            return {};
        });
    });
}

}  // namespace session
