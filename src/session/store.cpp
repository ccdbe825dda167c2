#include "session/store.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "session/paths.hpp"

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

constexpr std::uint32_t kFormatVersion = 1;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kTailChunk = 4096;

std::unexpected<SessionStoreError> io_failure() {
    return std::unexpected(SessionStoreError::from_io(platform::last_io_error()));
}
std::unexpected<SessionStoreError> io_failure(int code) {
    return std::unexpected(SessionStoreError::from_io(platform::IoError{code}));
}

// Session ids of this process: every creation takes the next value, whether
// or not it then succeeds, so two creations in one millisecond still differ.
std::atomic<std::uint64_t> g_session_counter{1};
// Distinguishes temporary and set-aside names made by this process.
std::atomic<std::uint64_t> g_unique_counter{1};

int default_sync(SyncTarget target, int fd) {
    for (;;) {
        const int rc = target == SyncTarget::JournalData ? ::fdatasync(fd) : ::fsync(fd);
        if (rc == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

platform::UniqueFd open_fd(const fs::path& path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return platform::UniqueFd(fd);
    }
}

int flock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Creates the folder and every missing parent with owner-only access. An
// existing folder is kept as it is.
StoreResult<void> make_private_folders(const fs::path& path) {
    fs::path partial;
    for (const fs::path& part : path) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), kFolderMode) == 0) continue;
        const int err = errno;
        if (err != EEXIST) return io_failure(err);
        struct stat st {};
        if (::stat(partial.c_str(), &st) != 0) return io_failure();
        if (!S_ISDIR(st.st_mode)) return io_failure(ENOTDIR);
    }
    return {};
}

StoreResult<std::string> read_all(int fd) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure();
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool pread_exact(int fd, char* into, std::size_t count, off_t offset) {
    while (count > 0) {
        const ssize_t n = ::pread(fd, into, count, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        count -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

std::string utf8_failure_text() { return "stream did not contain valid UTF-8"; }

// The last line of the journal (bytes after the last newline count as the
// last line); empty lines at the end are skipped. Nothing when the file
// holds only newlines or cannot be read.
std::optional<std::string> last_journal_line(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
    auto remaining = static_cast<std::size_t>(st.st_size);
    std::string reversed;
    char chunk[kTailChunk];
    while (remaining > 0) {
        const std::size_t take = std::min(remaining, kTailChunk);
        if (!pread_exact(fd, chunk, take, static_cast<off_t>(remaining - take))) return std::nullopt;
        remaining -= take;
        for (std::size_t i = take; i-- > 0;) {
            if (chunk[i] == '\n') {
                if (reversed.empty()) continue;
                std::reverse(reversed.begin(), reversed.end());
                return reversed;
            }
            reversed.push_back(chunk[i]);
        }
    }
    if (reversed.empty()) return std::nullopt;
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

std::optional<std::uint64_t> seq_of_line(std::string_view line) {
    auto value = json::parse_value(line);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* seq = value->as_object().find("seq_num");
    if (seq == nullptr || seq->kind() != json::Kind::U64) return std::nullopt;
    const std::uint64_t n = seq->as_u64();
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

bool ascii_blank(std::string_view segment) {
    return std::all_of(segment.begin(), segment.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\r'; });
}

// Whether the file at `path` is non-empty and lacks its final newline.
bool has_torn_tail(const fs::path& path) {
    platform::UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return false;
    char last = 0;
    if (!pread_exact(fd.get(), &last, 1, st.st_size - 1)) return false;
    return last != '\n';
}


std::u32string_view trim_spaces(std::u32string_view s) {
    while (!s.empty() && json::is_unicode_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && json::is_unicode_space(s.back())) s.remove_suffix(1);
    return s;
}


}  // namespace

// ------------------------------------------------------------------ root

namespace {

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

}  // namespace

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
        if (::mkdir(root.c_str(), kFolderMode) != 0 && errno != EEXIST) return io_failure();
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

struct SessionStore::Locks {
    // Serialises appends and the cutting of torn journal tails.
    std::mutex append;
    // Serialises read-change-write of metadata records within the process;
    // an flock on the session folder extends that to other processes.
    std::mutex metadata;
};

SessionStore::SessionStore(fs::path root, bool durable_sync)
    : root_(std::move(root)), durable_sync_(durable_sync), locks_(std::make_unique<Locks>()) {}
SessionStore::SessionStore(SessionStore&&) noexcept = default;
SessionStore& SessionStore::operator=(SessionStore&&) noexcept = default;
SessionStore::~SessionStore() = default;

StoreResult<SessionStore> SessionStore::open_with(fs::path root, bool durable_sync) {
    if (comparable(root) == comparable(default_storage_root())) {
        auto safe = check_private_storage_root(root);
        if (!safe) return std::unexpected(std::move(safe.error()));
    }
    auto made = make_private_folders(sessions_folder(root));
    if (!made) return std::unexpected(std::move(made.error()));
    return SessionStore(std::move(root), durable_sync);
}

StoreResult<SessionStore> SessionStore::open(const fs::path& root) { return open_with(root, false); }
StoreResult<SessionStore> SessionStore::from_root(fs::path root) { return open_with(std::move(root), false); }
StoreResult<SessionStore> SessionStore::new_durable(const fs::path& root) { return open_with(root, true); }

void SessionStore::set_sync_function_for_testing(SyncFunction sync) { sync_ = std::move(sync); }

int SessionStore::sync(SyncTarget target, int fd) const {
    return sync_ ? sync_(target, fd) : default_sync(target, fd);
}

// ------------------------------------------------------------------ metadata

StoreResult<SessionMetadata> SessionStore::read_metadata(std::string_view session_id) const {
    const auto path = session_path(root_, session_id, SessionFile::Metadata);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::unexpected(SessionStoreError::not_found(session_id));

    platform::UniqueFd fd = open_fd(*path, O_RDONLY);
    if (!fd) return io_failure();
    auto text = read_all(fd.get());
    if (!text) return std::unexpected(std::move(text.error()));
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
    return std::move(*record);
}

StoreResult<void> SessionStore::write_metadata_unlocked(const SessionMetadata& metadata, bool synchronise) const {
    const auto folder = session_path(root_, metadata.session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(metadata.session_id));
    auto made = make_private_folders(*folder);
    if (!made) return std::unexpected(std::move(made.error()));

    const std::string text = metadata.serialize_pretty();
    // A name of its own per write: two writers never share a temporary file,
    // so neither can rename the other's half-written text into place.
    const fs::path temporary = *folder / (std::string(kMetadataFileName) + ".tmp-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(g_unique_counter.fetch_add(1)));
    platform::UniqueFd fd = open_fd(temporary, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
    if (!fd) return io_failure();
    auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        return io_failure(code);
    };
    if (auto wrote = platform::write_all(fd.get(), text); !wrote) return fail(wrote.error().code);
    if (synchronise) {
        if (const int err = sync(SyncTarget::File, fd.get()); err != 0) return fail(err);
    }
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temporary.c_str(), (*folder / kMetadataFileName).c_str()) != 0) return fail(errno);
    if (synchronise) {
        platform::UniqueFd dir = open_fd(*folder, O_RDONLY | O_DIRECTORY);
        if (!dir) return io_failure();
        if (const int err = sync(SyncTarget::Directory, dir.get()); err != 0) return io_failure(err);
    }
    return {};
}

StoreResult<void> SessionStore::write_metadata(const SessionMetadata& metadata) const {
    const auto folder = session_path(root_, metadata.session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(metadata.session_id));
    std::lock_guard guard(locks_->metadata);
    auto made = make_private_folders(*folder);
    if (!made) return std::unexpected(std::move(made.error()));
    platform::UniqueFd dir = open_fd(*folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return io_failure();
    if (const int err = flock_exclusive(dir.get()); err != 0) return io_failure(err);
    return write_metadata_unlocked(metadata, true);
}

StoreResult<SessionMetadata> SessionStore::update_metadata(std::string_view session_id,
                                                           const std::function<void(SessionMetadata&)>& change,
                                                           bool synchronise) const {
    const auto folder = session_path(root_, session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(session_id));
    std::lock_guard guard(locks_->metadata);
    platform::UniqueFd dir = open_fd(*folder, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(SessionStoreError::not_found(session_id));
        return io_failure();
    }
    if (const int err = flock_exclusive(dir.get()); err != 0) return io_failure(err);
    auto record = read_metadata(session_id);
    if (!record) return record;
    change(*record);
    auto written = write_metadata_unlocked(*record, synchronise);
    if (!written) return std::unexpected(std::move(written.error()));
    return record;
}

StoreResult<SessionMetadata> SessionStore::create_session(std::optional<std::string_view> first_message_or_title) const {
    const std::uint64_t started = platform::unix_millis_now();
    const std::uint64_t counter = g_session_counter.fetch_add(1);
    const std::string session_id = "sess-" + std::to_string(started) + "-" + std::to_string(counter);
    const std::string title = first_message_or_title ? derive_session_title(*first_message_or_title) : "New Chat";

    const fs::path sessions = sessions_folder(root_);
    const auto folder = session_path(root_, session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(session_id));
    auto made = make_private_folders(sessions);
    if (!made) return std::unexpected(std::move(made.error()));
    // Exclusive: an existing folder belongs to another session and is never
    // taken over.
    if (::mkdir(folder->c_str(), kFolderMode) != 0) return io_failure();

    // The journal first, exclusively, so an existing one can never be
    // emptied; the metadata write then synchronises the folder once for both
    // entries.
    platform::UniqueFd journal = open_fd(*folder / kJournalFileName, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
    if (!journal) return io_failure();
    if (::close(journal.release()) != 0) return io_failure();

    const std::uint64_t now = platform::unix_millis_now();
    SessionMetadata record;
    record.format_version = kFormatVersion;
    record.session_id = session_id;
    record.title = title;
    record.created_at = now;
    record.updated_at = now;
    record.status = records::SessionStatus::Active;
    {
        std::lock_guard guard(locks_->metadata);
        auto written = write_metadata_unlocked(record, true);
        if (!written) return std::unexpected(std::move(written.error()));
    }
    // The new folder's own entry lives in the sessions folder.
    platform::UniqueFd parent = open_fd(sessions, O_RDONLY | O_DIRECTORY);
    if (!parent) return io_failure();
    if (const int err = sync(SyncTarget::Directory, parent.get()); err != 0) return io_failure(err);
    return record;
}

StoreResult<std::vector<SessionMetadata>> SessionStore::list_sessions() const {
    const fs::path sessions = sessions_folder(root_);
    std::error_code ec;
    if (!fs::exists(sessions, ec) || ec) return std::vector<SessionMetadata>{};
    fs::directory_iterator it(sessions, ec);
    if (ec) return io_failure(ec.value());
    std::vector<SessionMetadata> found;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return io_failure(ec.value());
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return io_failure(ec.value());
        if (!fs::is_directory(status)) continue;
        const std::string name = json::to_utf8_lossy(it->path().filename().native());
        if (auto record = read_metadata(name)) found.push_back(std::move(*record));
    }
    if (ec) return io_failure(ec.value());
    std::stable_sort(found.begin(), found.end(),
                     [](const SessionMetadata& a, const SessionMetadata& b) { return a.updated_at > b.updated_at; });
    return found;
}

StoreResult<SessionMetadata> SessionStore::rename_session(std::string_view session_id, std::string new_title) const {
    return update_metadata(
        session_id,
        [&](SessionMetadata& m) {
            m.title = std::move(new_title);
            m.updated_at = platform::unix_millis_now();
        },
        true);
}

StoreResult<SessionMetadata> SessionStore::set_status(std::string_view session_id,
                                                      records::SessionStatus status) const {
    return update_metadata(
        session_id,
        [&](SessionMetadata& m) {
            m.status = status;
            m.updated_at = platform::unix_millis_now();
        },
        true);
}

StoreResult<SessionMetadata> SessionStore::set_max_context_tokens(std::string_view session_id,
                                                                  std::optional<std::uint64_t> budget) const {
    return update_metadata(session_id, [&](SessionMetadata& m) { m.max_context_tokens = budget; }, true);
}

StoreResult<void> SessionStore::delete_session(std::string_view session_id) const {
    const auto folder = session_path(root_, session_id, SessionFile::Folder);
    if (!folder) return std::unexpected(SessionStoreError::not_found(session_id));
    struct stat st {};
    if (::lstat(folder->c_str(), &st) != 0) return {};
    std::error_code ec;
    // remove_all removes a symbolic link itself, never what it points at.
    fs::remove_all(*folder, ec);
    if (ec) return io_failure(ec.value());
    return {};
}

// ------------------------------------------------------------------ journal

StoreResult<std::optional<fs::path>> SessionStore::set_aside_torn_tail_locked(std::string_view session_id,
                                                                              int journal_fd) const {
    struct stat st {};
    if (::fstat(journal_fd, &st) != 0) return io_failure();
    if (st.st_size <= 0) return std::optional<fs::path>{};
    const auto size = static_cast<std::size_t>(st.st_size);
    char last = 0;
    if (!pread_exact(journal_fd, &last, 1, static_cast<off_t>(size - 1))) return io_failure();
    if (last == '\n') return std::optional<fs::path>{};

    // Where the last complete line ends.
    std::size_t keep = 0;
    char chunk[kTailChunk];
    for (std::size_t remaining = size; remaining > 0 && keep == 0;) {
        const std::size_t take = std::min(remaining, kTailChunk);
        if (!pread_exact(journal_fd, chunk, take, static_cast<off_t>(remaining - take))) return io_failure();
        remaining -= take;
        for (std::size_t i = take; i-- > 0;) {
            if (chunk[i] == '\n') {
                keep = remaining + i + 1;
                break;
            }
        }
    }
    std::string torn(size - keep, '\0');
    if (!pread_exact(journal_fd, torn.data(), torn.size(), static_cast<off_t>(keep))) return io_failure();

    const fs::path folder = *session_path(root_, session_id, SessionFile::Folder);
    const fs::path aside = folder / (std::string(kJournalFileName) + ".torn-" +
                                     std::to_string(platform::unix_millis_now()) + "-" +
                                     std::to_string(g_unique_counter.fetch_add(1)));
    {
        platform::UniqueFd out = open_fd(aside, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
        if (!out) return io_failure();
        if (auto wrote = platform::write_all(out.get(), torn); !wrote) return io_failure(wrote.error().code);
        if (const int err = sync(SyncTarget::File, out.get()); err != 0) return io_failure(err);
        platform::UniqueFd dir = open_fd(folder, O_RDONLY | O_DIRECTORY);
        if (!dir) return io_failure();
        if (const int err = sync(SyncTarget::Directory, dir.get()); err != 0) return io_failure(err);
    }
    // Only now that the bytes are safe elsewhere is the journal cut back.
    while (::ftruncate(journal_fd, static_cast<off_t>(keep)) != 0) {
        if (errno != EINTR) return io_failure();
    }
    if (const int err = sync(SyncTarget::JournalData, journal_fd); err != 0) return io_failure(err);
    spdlog::warn("session journal ended in an incomplete record; set aside {} bytes of session {} in {}",
                 torn.size(), session_id, aside.string());
    return std::optional<fs::path>{aside};
}

StoreResult<std::optional<fs::path>> SessionStore::set_aside_torn_tail(std::string_view session_id) const {
    const auto path = session_path(root_, session_id, SessionFile::Journal);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    std::lock_guard guard(locks_->append);
    platform::UniqueFd fd = open_fd(*path, O_RDWR);
    if (!fd) {
        if (errno == ENOENT) return std::optional<fs::path>{};
        return io_failure();
    }
    if (const int err = flock_exclusive(fd.get()); err != 0) return io_failure(err);
    return set_aside_torn_tail_locked(session_id, fd.get());
}

StoreResult<LenientEvents> SessionStore::load_events_unrepaired(std::string_view session_id) const {
    const auto path = session_path(root_, session_id, SessionFile::Journal);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::unexpected(SessionStoreError::not_found(session_id));
    platform::UniqueFd fd = open_fd(*path, O_RDONLY);
    if (!fd) return io_failure();
    auto content = read_all(fd.get());
    if (!content) return std::unexpected(std::move(content.error()));

    LenientEvents out;
    const std::string_view text = *content;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!json::is_valid_utf8(line)) return std::unexpected(SessionStoreError::io_text(utf8_failure_text()));
        if (json::trim_unicode_space(line).empty()) continue;
        auto event = json::parse<SessionEvent>(line);
        if (!event) {
            std::string warning = "Warning: Skipping corrupted session event at line " + std::to_string(line_number) +
                                  " in session " + std::string(session_id) + ": " + event.error().to_string();
            std::fprintf(stderr, "%s\n", warning.c_str());
            out.warnings.push_back(std::move(warning));
            continue;
        }
        out.events.push_back(std::move(*event));
    }
    return out;
}

StoreResult<LenientEvents> SessionStore::load_events(std::string_view session_id) const {
    const auto path = session_path(root_, session_id, SessionFile::Journal);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    // A failed set-aside leaves the torn line to be skipped with a warning.
    if (has_torn_tail(*path)) (void)set_aside_torn_tail(session_id);
    return load_events_unrepaired(session_id);
}

StoreResult<std::vector<SessionEvent>> SessionStore::load_events_verified(std::string_view session_id) const {
    const auto path = session_path(root_, session_id, SessionFile::Journal);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    auto read = [&]() -> StoreResult<std::string> {
        platform::UniqueFd fd = open_fd(*path, O_RDONLY);
        if (!fd) {
            if (errno == ENOENT) return std::unexpected(SessionStoreError::not_found(session_id));
            return io_failure();
        }
        return read_all(fd.get());
    };
    auto content = read();
    if (!content) return std::unexpected(std::move(content.error()));
    if (!content->empty() && content->back() != '\n') {
        auto aside = set_aside_torn_tail(session_id);
        if (aside) content = read();
        if (!content) return std::unexpected(std::move(content.error()));
        if (!content->empty() && content->back() != '\n') {
            return std::unexpected(SessionStoreError::corrupted_event_log(
                "session " + std::string(session_id) + " has an incomplete final JSONL record"));
        }
    }

    std::vector<SessionEvent> events;
    const std::string_view text = *content;
    std::uint64_t expected_seq = 1;
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);  // always found: the text ends with one
        const std::string_view segment = text.substr(start, nl - start);
        start = nl + 1;
        ++line_number;
        const std::string where = "session " + std::string(session_id);
        if (ascii_blank(segment)) {
            return std::unexpected(SessionStoreError::corrupted_event_log(
                where + " contains a blank record at line " + std::to_string(line_number)));
        }
        auto event = json::parse<SessionEvent>(segment);
        if (!event) {
            return std::unexpected(SessionStoreError::corrupted_event_log(
                where + " has invalid JSON at line " + std::to_string(line_number) + ": " + event.error().to_string()));
        }
        if (event->session_id != session_id || event->seq_num != expected_seq || event->format_version > 1) {
            return std::unexpected(SessionStoreError::corrupted_event_log(
                where + " has inconsistent identity, sequence, or unsupported format at line " +
                std::to_string(line_number)));
        }
        if (expected_seq != std::numeric_limits<std::uint64_t>::max()) ++expected_seq;
        events.push_back(std::move(*event));
    }
    return events;
}

StoreResult<SessionEvent> SessionStore::append_event(std::string_view session_id, std::string_view event_kind,
                                                     std::optional<std::string> turn_id, json::Value payload,
                                                     bool durable) {
    using Clock = std::chrono::steady_clock;
    const auto call_start = Clock::now();
    const auto wait_start = Clock::now();
    std::lock_guard guard(locks_->append);
    const std::uint64_t lock_wait_ms = platform::elapsed_ms(wait_start);

    const auto path = session_path(root_, session_id, SessionFile::Journal);
    if (!path) return std::unexpected(SessionStoreError::not_found(session_id));
    // Checked first, so a session without a record gets no journal file.
    auto metadata = read_metadata(session_id);
    if (!metadata) return std::unexpected(std::move(metadata.error()));

    const auto write_start = Clock::now();
    bool created = false;
    platform::UniqueFd fd = open_fd(*path, O_RDWR | O_APPEND);
    if (!fd && errno == ENOENT) {
        fd = open_fd(*path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, kFileMode);
        created = fd.valid();
    }
    if (!fd) return io_failure();
    if (const int err = flock_exclusive(fd.get()); err != 0) return io_failure(err);

    // Keeps every record on a line of its own after a write that died
    // part-way.
    auto aside = set_aside_torn_tail_locked(session_id, fd.get());
    if (!aside) return std::unexpected(std::move(aside.error()));

    const auto lookup_start = Clock::now();
    std::uint64_t seq = 0;
    if (auto line = last_journal_line(fd.get())) {
        if (auto next = seq_of_line(*line)) seq = *next;
    }
    if (seq == 0) {
        auto counted = load_events_unrepaired(session_id);
        seq = counted ? counted->events.size() + 1 : 1;
    }
    const std::uint64_t sequence_lookup_ms = platform::elapsed_ms(lookup_start);

    SessionEvent event;
    event.seq_num = seq;
    event.format_version = kFormatVersion;
    event.event_kind = std::string(event_kind);
    event.session_id = std::string(session_id);
    event.turn_id = std::move(turn_id);
    event.timestamp = platform::unix_millis_now();
    event.payload = std::move(payload);
    std::string line = event.serialize();
    line.push_back('\n');

    // The record and its newline in one write: a reader never sees the
    // record without the newline that makes it complete.
    if (auto wrote = platform::write_all(fd.get(), line); !wrote) return io_failure(wrote.error().code);
    if (durable || durable_sync_) {
        if (const int err = sync(SyncTarget::JournalData, fd.get()); err != 0) return io_failure(err);
        if (created) {
            platform::UniqueFd dir = open_fd(path->parent_path(), O_RDONLY | O_DIRECTORY);
            if (!dir) return io_failure();
            if (const int err = sync(SyncTarget::Directory, dir.get()); err != 0) return io_failure(err);
        }
    }
    fd.reset();
    const std::uint64_t journal_write_ms = platform::elapsed_ms(write_start);

    // The timestamp is a convenience for ordering the session list; it is
    // replaced atomically but not synchronised, so appends cost one sync.
    const auto metadata_start = Clock::now();
    auto updated = update_metadata(
        session_id, [](SessionMetadata& m) { m.updated_at = platform::unix_millis_now(); }, false);
    const std::uint64_t metadata_save_ms = platform::elapsed_ms(metadata_start);
    if (!updated) {
        if (!durable) return std::unexpected(std::move(updated.error()));
        spdlog::warn("safety event is durable but session metadata timestamp update failed session_id={} "
                     "event_type={} error={}",
                     session_id, event_kind, updated.error().to_string());
    }

    const std::uint64_t total_ms = platform::elapsed_ms(call_start);
    if (total_ms > 9 && spdlog::should_log(spdlog::level::info)) {
        spdlog::info("session event persistence was slow diagnostic=slow_session_event_append session_id={} "
                     "turn_id={} event_kind={} sequence={} lock_wait_ms={} sequence_lookup_ms={} "
                     "journal_write_ms={} metadata_save_ms={} total_ms={}",
                     session_id, event.turn_id.value_or(""), event_kind, event.seq_num, lock_wait_ms,
                     sequence_lookup_ms, journal_write_ms, metadata_save_ms, total_ms);
    }
    return event;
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
