/*
 * Builds the store's error values, settles where its root lies and whether the default root may be
 * used, derives session titles, and opens and closes stores. The static open functions pass
 * through open_with, which vets the default root before it creates the sessions folder and only
 * then constructs a store. Failed system calls become Io errors through io_failure, which needs
 * errno as the failing call left it. A store synchronises through its own hook when one is set,
 * otherwise through default_sync.
 */
#include "session/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "json/utf8.hpp"
#include "platform/open_file.hpp"
#include "platform/retry_interrupted.hpp"
#include "platform/try.hpp"
#include "session/paths.hpp"
#include "session/store_io.hpp"

namespace session {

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
    // Reached only when kind holds a value outside the enumerators, since every case above
    // returns.
    return detail;
}

SessionStoreError SessionStoreError::from_io(platform::IoError error) {
    // The error is kept twice: as text for display and as the IoError itself, so a caller can
    // still test its code. The final 0 is the version, which only unsupported_version fills.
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

std::unexpected<SessionStoreError> detail::io_failure() {
    return std::unexpected(SessionStoreError::from_io(platform::last_io_error()));
}

// For calls that hand back their error code instead of leaving it in errno, as
// make_private_folders does in open_with.
std::unexpected<SessionStoreError> detail::io_failure(int code) {
    return std::unexpected(SessionStoreError::from_io(platform::IoError{code}));
}

namespace {

using detail::comparable;
using detail::io_failure;

int default_sync(SyncTarget target, int fd) {
    // fdatasync also flushes the file size needed to read appended data back, but may leave out
    // the timestamps, so it suffices for the journal and can cost less than fsync.
    const int rc = platform::retry_interrupted(
        [&] { return target == SyncTarget::JournalData ? ::fdatasync(fd) : ::fsync(fd); });
    return rc == 0 ? 0 : errno;
}

// The result is a view into the caller's text, which must outlive it; text of nothing but spaces
// gives an empty view.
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
    // lexically_normal keeps a trailing separator, so "/tmp/x/" has an empty filename and its
    // parent path is "/tmp/x". The root "/" has no filename either and stays as it is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace detail

fs::path default_storage_root() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; joined as it is, it would give a path relative to the
    // working directory.
    const fs::path base = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
    return base / "moradel_zaver_storage";
}

StoreResult<void> check_private_storage_root(const fs::path& given) {
    const fs::path root = comparable(given);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        // Only an absent root is created. mkdir makes the last folder alone, so a missing parent
        // ends in an Io error.
        if (errno != ENOENT) return io_failure();
        // mkdir never follows a link planted in the meantime: it fails with
        // EEXIST and the checks below see the link.
        if (::mkdir(root.c_str(), detail::kFolderMode) != 0 && errno != EEXIST) return io_failure();
        // Looked at again even after a successful mkdir, so the checks below judge what is there
        // now, whoever created it.
        if (::lstat(root.c_str(), &st) != 0) return io_failure();
    }
    const std::string shown = root.string();
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(SessionStoreError::unsafe_storage_root(shown + " is a symbolic link"));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(SessionStoreError::unsafe_storage_root(shown + " is not a folder"));
    }
    // The effective user is compared because a folder made by this process belongs to it.
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(SessionStoreError::unsafe_storage_root(shown + " is owned by another user"));
    }
    // Mode 0755 passes, as 0755 & 0022 is 0; 0775 leaves 0020 and is refused. Read permission for
    // others is not a reason to refuse.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(SessionStoreError::unsafe_storage_root(shown + " is writable by group or others"));
    }
    return {};
}

// ------------------------------------------------------------------ titles

std::string derive_session_title(std::string_view text) {
    // Working in code points makes the limits below count characters rather than bytes, and no cut
    // can split a UTF-8 sequence.
    const std::u32string all = json::to_code_points(json::to_utf8_lossy(text));
    std::u32string_view trimmed = trim_spaces(all);
    if (trimmed.empty()) return "New Chat";

    // Leading blank lines are already trimmed away, so "\n\nFix it\nnow" gives "Fix it" rather
    // than an empty first line.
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
        // A run of spaces is written only once a further character follows it, so "a \t b" becomes
        // "a b" and no space ends up at either end.
        if (in_space && !joined.empty()) joined.push_back(U' ');
        in_space = false;
        joined.push_back(cp);
    }

    constexpr std::size_t kMax = 32;
    // 29 characters and the three dots make exactly 32.
    constexpr std::size_t kKeep = 29;
    if (joined.size() <= kMax) return json::from_code_points(joined);
    std::u32string_view head = std::u32string_view(joined).substr(0, kKeep);
    // Cuts back to the last space so that no word is left in part: "Fix the build of the parser
    // and lexer today" has 43 characters, its first 29 end in "parser a", and the title is "Fix
    // the build of the parser...". A single long word has no space and keeps all 29.
    if (const auto sp = head.rfind(U' '); sp != std::u32string_view::npos) head = head.substr(0, sp);
    while (!head.empty() && json::is_unicode_space(head.back())) head.remove_suffix(1);
    return json::from_code_points(head) + "...";
}

// ------------------------------------------------------------------ store

SessionStore::SessionStore(fs::path root, bool durable_sync)
    : root_(std::move(root)), durable_sync_(durable_sync), state_(std::make_unique<State>(root_)) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete State,
// which store_io.hpp defines.
SessionStore::SessionStore(SessionStore&&) noexcept = default;
SessionStore& SessionStore::operator=(SessionStore&&) noexcept = default;
SessionStore::~SessionStore() = default;

StoreResult<SessionStore> SessionStore::open_with(fs::path root, bool durable_sync) {
    // Both sides are normalised, so another spelling of the default root, such as one with a
    // trailing slash, is checked too. The check must precede the folder creation below, which
    // would otherwise already have worked inside an unchecked root.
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

// Gives a callable that does not refer to the store, for code that takes a SyncFunction; a hook
// set later does not change one already handed out.
SyncFunction SessionStore::sync_function() const {
    if (sync_) return sync_;
    return default_sync;
}

}  // namespace session
