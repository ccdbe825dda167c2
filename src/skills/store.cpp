/*
 * Reads and writes the small JSON records kept beside installed skills, and the user's approvals
 * of workspace skills. Reads turn a path or an opened folder into a RegularFileRead, which tells a
 * missing file from a non-regular one and from an I/O error; each record type then maps those
 * cases to its own result. Writes first open the target folder as a descriptor and then go through
 * replace_file_at, so a reader finds either the old or the new content. Saving the management
 * state also needs a ScopeLock, which supplies that descriptor and removes its marker file when
 * destroyed.
 */
#include "skills/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "json/json.hpp"
#include "platform/open_file.hpp"
#include "platform/readable_file.hpp"
#include "platform/write_all.hpp"
#include "records/capped_file_read.hpp"
#include "skills/content.hpp"
#include "skills/manifest_rules.hpp"
#include "skills/paths.hpp"
#include "skills/temporary_name.hpp"

namespace skills {

// The approvals file: canonical workspace skill folder -> approved checksum.
struct WorkspaceTrustState {
    // load_workspace_trust accepts only 1 here and reports any other number as CorruptState.
    std::uint32_t schema_version = 1;
    // One checksum per folder: approving a folder again replaces the earlier checksum.
    std::map<std::string, std::string> approved{};
};

}  // namespace skills

template <>
struct json::Schema<skills::WorkspaceTrustState> {
    using R = skills::WorkspaceTrustState;
    static constexpr std::string_view name = "WorkspaceTrustState";
    static constexpr auto fields = std::make_tuple(json::required("schema_version", &R::schema_version),
                                                      json::defaulted("approved", &R::approved));
};

namespace skills {
namespace {

using ManagementKind = SkillManagementErrorKind;
// 16 * 1024 * 1024 is 16,777,216 bytes, the cap handed to the reader for management, provenance
// and approvals files alike.
constexpr std::size_t kStateFileCap = 16 * 1024 * 1024;
constexpr std::string_view kWorkspaceTrustFileName = "workspace-skill-trust.json";

using failures::failure;
using failures::last_io_failure;

// The whole content of a regular file, refusing a link in its place.
// nullopt: nothing there.
enum class ReadFault : std::uint8_t { NotRegular, Io };
using RegularFileRead = std::expected<std::optional<std::string>, std::pair<ReadFault, platform::IoError>>;
// Takes over the descriptor. Success always holds a string, so an empty file gives an empty string
// and goes on to the JSON parser, while nullopt stays reserved for a missing file.
RegularFileRead read_opened_file(platform::UniqueFd fd) {
    auto bytes = records::read_file_capped(std::move(fd), kStateFileCap);
    if (!bytes) return std::unexpected(std::pair{ReadFault::Io, bytes.error()});
    return std::optional<std::string>(std::move(*bytes));
}

RegularFileRead read_regular_file(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // A missing parent folder also gives ENOENT and counts as a missing file. Other errors,
        // such as a denied search permission, must stay errors, or callers would take unreadable
        // state for empty state.
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(std::pair{ReadFault::Io, platform::last_io_error()});
    }
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::pair{ReadFault::NotRegular, platform::IoError{}});
    // O_NOFOLLOW covers the time since lstat: if a link has taken the file's place, the open fails
    // and the caller gets Io instead of the link's target.
    platform::UniqueFd fd = platform::open_file(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::unexpected(std::pair{ReadFault::Io, platform::last_io_error()});
    return read_opened_file(std::move(fd));
}

// The same for a file opened beneath a folder (open_readable_file).
RegularFileRead read_if_regular(std::expected<platform::ReadableFile, platform::ReadableFileError> opened) {
    if (!opened) {
        switch (opened.error().fault) {
            case platform::ReadableFileFault::Missing:
                // Only ENOENT means that nothing is there. A Missing fault with another code
                // leaves the switch and is reported as Io below.
                if (opened.error().error.code == ENOENT) return std::optional<std::string>();
                break;
            case platform::ReadableFileFault::LeadsOut:
            case platform::ReadableFileFault::NotRegular:
                return std::unexpected(std::pair{ReadFault::NotRegular, platform::IoError{}});
            case platform::ReadableFileFault::Unopenable:
                break;
        }
        return std::unexpected(std::pair{ReadFault::Io, opened.error().error});
    }
    return read_opened_file(std::move(opened->fd));
}

std::expected<records::SkillManagementState, SkillManagementError> management_state_from(const RegularFileRead& bytes) {
    if (!bytes) {
        if (bytes.error().first == ReadFault::NotRegular) return failure(ManagementKind::CorruptState);
        return std::unexpected(management_io_error(bytes.error().second));
    }
    // A root without a management file is a normal start and yields a default state, not an error.
    if (!*bytes) return records::SkillManagementState{};
    auto state = json::parse<records::SkillManagementState>(**bytes);
    // Text that does not parse and a schema version other than 1 are treated alike, so callers
    // never work on a layout this code does not know.
    if (!state || state->schema_version != 1) return failure(ManagementKind::CorruptState);
    return std::move(*state);
}

// Works like management_state_from but keeps absence visible: no file gives an empty optional
// rather than a default record, so a caller can tell a skill without provenance from one that has
// it. Text that does not parse becomes ChecksumMismatch.
std::expected<std::optional<records::InstallProvenance>, GitHubInstallError> provenance_from(const RegularFileRead& bytes) {
    if (!bytes) {
        if (bytes.error().first == ReadFault::NotRegular) {
            return std::unexpected(GitHubInstallError{GitHubInstallErrorKind::UnsafeEntry});
        }
        return std::unexpected(GitHubInstallError{GitHubInstallErrorKind::Io, {}, bytes.error().second});
    }
    if (!*bytes) return std::optional<records::InstallProvenance>();
    auto record = json::parse<records::InstallProvenance>(**bytes);
    if (!record) return std::unexpected(GitHubInstallError{GitHubInstallErrorKind::ChecksumMismatch});
    return std::optional<records::InstallProvenance>(std::move(*record));
}

// The approvals file's folder, if it lies outside the workspace.
std::optional<std::filesystem::path> trust_folder_outside_workspace(const SkillRoots& roots) {
    const std::filesystem::path folder = workspace_trust_file(roots).parent_path();
    if (!roots.workspace) return folder;
    // Both sides are resolved before comparing, since is_within only looks at the components and
    // would miss a folder that reaches the workspace through a link.
    const auto workspace = canonical_path(approved_base(*roots.workspace));
    const auto home = canonical_path(approved_base(roots.global));
    if (!home) return folder;  // nothing there yet: created below the home folder
    const auto canonical_folder = canonical_path(folder);
    // The folder may not exist yet, and then cannot be resolved itself. Its last component is put
    // below the resolved home instead: with home "/home/u" and folder "/home/u/.x" this gives
    // "/home/u/.x", which a workspace at "/home/u" contains, so the answer is nullopt.
    const std::filesystem::path effective = canonical_folder ? *canonical_folder : *home / folder.filename();
    if (workspace && is_within(effective, *workspace)) return std::nullopt;
    // The unresolved form is returned on purpose of the later write: open_within_base compares it
    // by its text with the approved base and then refuses links on the way.
    return folder;
}

std::expected<WorkspaceTrustState, SkillManagementError> load_workspace_trust(const std::filesystem::path& file) {
    auto bytes = read_regular_file(file);
    if (!bytes) {
        if (bytes.error().first == ReadFault::NotRegular) return failure(ManagementKind::CorruptState);
        return std::unexpected(management_io_error(bytes.error().second));
    }
    // No file means no approvals, so a lookup in the result finds nothing.
    if (!*bytes) return WorkspaceTrustState{};
    auto state = json::parse<WorkspaceTrustState>(**bytes);
    if (!state || state->schema_version != 1) return failure(ManagementKind::CorruptState);
    return std::move(*state);
}

}  // namespace

std::expected<std::filesystem::path, SkillManagementError> select_scope_root(const SkillRoots& roots,
                                                                             records::SkillManagementScope scope) {
    if (scope == records::SkillManagementScope::Global) return roots.global;
    if (!roots.workspace) return failure(ManagementKind::WorkspaceUnavailable);
    return *roots.workspace;
}

// Walks from the base to the folder one descriptor at a time, so each step is resolved inside the
// folder just opened. With base "/home/u" and folder "/home/u/a/b" the relative path is "a/b": it
// opens the base, then "a" in it, then "b" in that. When a later step fails, folders created by
// earlier steps remain.
std::expected<platform::UniqueFd, SkillManagementError> open_within_base(const std::filesystem::path& base,
                                                                         const std::filesystem::path& folder,
                                                                         bool create) {
    const std::filesystem::path relative = folder.lexically_normal().lexically_relative(base.lexically_normal());
    if (relative.empty()) return failure(ManagementKind::UnsafeEntry);
    // The base is taken as given: links in its own path are followed, and the refusal of links
    // starts below it.
    platform::UniqueFd dir = platform::open_file(base, O_RDONLY | O_DIRECTORY);
    if (!dir) return last_io_failure();
    if (relative == ".") {
        // The base itself: it must not be a link either.
        platform::UniqueFd self = platform::open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ELOOP or as ENOTDIR,
        // so both mean UnsafeEntry.
        if (!self) return errno == ELOOP || errno == ENOTDIR ? failure(ManagementKind::UnsafeEntry) : last_io_failure();
        return self;
    }
    for (const auto& component : relative) {
        const std::string& name = component.native();
        // A folder outside the base shows up here: "/home/x" against "/home/u" gives "../x", whose
        // first component is refused before anything is created.
        if (name.empty() || name == "." || name == "..") return failure(ManagementKind::UnsafeEntry);
        // EEXIST is fine, whether the folder was there before or has just appeared: the openat
        // below still checks that the entry is a real folder. The mode 0777 is narrowed by the
        // process's umask.
        if (create && ::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return last_io_failure();
        platform::UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return errno == ELOOP || errno == ENOTDIR ? failure(ManagementKind::UnsafeEntry) : last_io_failure();
        dir = std::move(next);
    }
    return dir;
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
    for (const char c : name) {
        // Spelled-out ASCII ranges keep the answer independent of the locale, and bytes of
        // multi-byte characters fail. A leading dot is allowed, so ".x" passes.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The lock is the existence of the file, not an open descriptor, which is why the descriptor is
// closed at once. O_EXCL makes the check and the creation one step, so of two callers racing for
// the name only one succeeds; a link in its place also gives EEXIST.
std::expected<void, platform::IoError> create_install_lock_at(int dir_fd) {
    const int fd = ::openat(dir_fd, std::string(kInstallLockName).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(platform::last_io_error());
    ::close(fd);
    return {};
}

void remove_install_lock_at(int dir_fd) { ::unlinkat(dir_fd, std::string(kInstallLockName).c_str(), 0); }

ScopeLock::~ScopeLock() {
    // The body runs before the members are destroyed, so the descriptor is still open for the
    // unlink. A holder without a descriptor owns no marker and removes nothing.
    if (dir_) remove_install_lock_at(dir_.get());
}

std::expected<ScopeLock, SkillManagementError> acquire_scope_install_lock(const std::filesystem::path& scope_root) {
    auto dir = open_within_base(approved_base(scope_root), scope_root, true);
    if (!dir) return std::unexpected(dir.error());
    // The ScopeLock is built only after the marker was created. Building it earlier would make its
    // destructor delete another holder's marker on the Busy path.
    if (auto created = create_install_lock_at(dir->get()); !created) {
        if (created.error().code == EEXIST) return failure(ManagementKind::Busy);
        return std::unexpected(management_io_error(created.error()));
    }
    return ScopeLock(scope_root, std::move(*dir));
}

// The temporary file lies in the target's own folder, which keeps the rename within one file
// system. Until that rename the old file under `name` is untouched, so a failed write leaves it as
// it was.
std::expected<void, SkillManagementError> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes) {
    std::string temp;
    platform::UniqueFd file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temp = ".tmp" + random_name_suffix();
        file.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name collision is worth another attempt with a new suffix. Any other error would
        // most likely repeat, so it ends the loop at once.
        if (!file && errno != EEXIST) return last_io_failure();
    }
    if (!file) return last_io_failure();
    // Takes the error as an argument, so it is captured before the unlinkat here can overwrite
    // errno.
    auto fail_with = [&](platform::IoError error) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return std::unexpected(management_io_error(error));
    };
    if (auto written = platform::write_all(file.get(), bytes); !written) return fail_with(written.error());
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete content.
    if (::fsync(file.get()) != 0) return fail_with(platform::last_io_error());
    file.reset();
    // The rename replaces the directory entry itself, so a link under `name` would be replaced and
    // not followed.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(name).c_str()) != 0) {
        return fail_with(platform::last_io_error());
    }
    return {};
}

std::expected<records::SkillManagementState, SkillManagementError> load_skill_management_state(
    const std::filesystem::path& scope_root) {
    return management_state_from(read_regular_file(scope_root / kManagementFileName));
}

std::expected<records::SkillManagementState, SkillManagementError> load_skill_management_state(
    const platform::BeneathRoot& scope_root) {
    return management_state_from(read_if_regular(platform::open_readable_file(scope_root, kManagementFileName)));
}

std::expected<void, SkillManagementError> save_skill_management_state(const ScopeLock& lock,
                                                                       const records::SkillManagementState& state) {
    // Writes through the lock's descriptor and not its path, so the file lands in the folder that
    // was locked even if the path has since come to name another one.
    return replace_file_at(lock.dir_fd(), kManagementFileName, json::write_compact(state));
}

std::expected<std::optional<records::InstallProvenance>, GitHubInstallError> read_install_provenance(
    const std::filesystem::path& scope_root, std::string_view name) {
    // A skill's name may hold any lowercase letter, "é" as well as "e": the
    // folder the installer made under such a name has its provenance too.
    // Neither form can hold a "/" or be "." or "..".
    if (!is_plain_name(name) && !is_valid_skill_name(name)) {
        return std::unexpected(GitHubInstallError{GitHubInstallErrorKind::InvalidSource});
    }
    // A workspace's skills come from whoever wrote its repository, and a
    // link in the provenance file's place may lead anywhere: to a FIFO whose
    // open never returns, or to /proc/self/fd/0, this process's own request
    // stream. Only a regular file in that very place is read, and the open
    // never blocks.
    return provenance_from(read_if_regular(platform::open_readable_file(scope_root / std::string(name), kProvenanceFileName)));
}

std::expected<std::optional<records::InstallProvenance>, GitHubInstallError> read_install_provenance(
    const platform::BeneathRoot& skill_folder) {
    return provenance_from(read_if_regular(platform::open_readable_file(skill_folder, kProvenanceFileName)));
}

std::expected<void, SkillManagementError> write_install_provenance(const std::filesystem::path& skill_folder,
                                                                   const records::InstallProvenance& record,
                                                                   ProvenanceLayout layout) {
    // With AT_FDCWD a relative skill folder is resolved from the current directory; an absolute
    // one ignores it.
    return write_install_provenance_at(AT_FDCWD, skill_folder.native(), record, layout);
}

std::expected<void, SkillManagementError> write_install_provenance_at(int parent_fd, const std::string& skill_folder,
                                                                      const records::InstallProvenance& record,
                                                                      ProvenanceLayout layout) {
    // O_NOFOLLOW guards only the last component of `skill_folder`; links in earlier components are
    // still followed.
    platform::UniqueFd dir(::openat(parent_fd, skill_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errno == ELOOP || errno == ENOTDIR ? failure(ManagementKind::UnsafeEntry) : last_io_failure();
    const std::string name(kProvenanceFileName);
    struct stat status {};
    // The rename in replace_file_at would silently replace a link or FIFO, so such an entry is
    // refused beforehand. If fstatat fails, as it does for a first write with no file yet, the
    // write goes ahead and reports its own errors.
    if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
        return failure(ManagementKind::UnsafeEntry);
    }
    const std::string text =
        layout == ProvenanceLayout::Pretty ? json::write_pretty(record) : json::write_compact(record);
    return replace_file_at(dir.get(), name, text);
}

std::filesystem::path workspace_trust_file(const SkillRoots& roots) {
    // The file is a sibling of the global root: for "/home/u/.x/skills" it lies in "/home/u/.x".
    return roots.global.parent_path() / kWorkspaceTrustFileName;
}

// Fails closed: a misplaced folder, an unreadable or corrupt record, an unknown skill folder and a
// different checksum all give false. The lookup matches the path's exact text, so pass the same
// canonical form that record_workspace_trust was given.
bool workspace_trust_confirmed(const SkillRoots& roots, const std::filesystem::path& skill_folder,
                               std::string_view checksum) {
    const auto folder = trust_folder_outside_workspace(roots);
    if (!folder) return false;
    auto state = load_workspace_trust(*folder / kWorkspaceTrustFileName);
    if (!state) return false;
    const auto it = state->approved.find(skill_folder.native());
    return it != state->approved.end() && it->second == checksum;
}

// Loads the whole record, changes one entry and writes everything back. The location is checked
// first, so nothing is read or created when the record would lie inside the workspace.
std::expected<void, SkillManagementError> record_workspace_trust(const SkillRoots& roots,
                                                                 const std::filesystem::path& skill_folder,
                                                                 const std::optional<std::string>& checksum) {
    const auto folder = trust_folder_outside_workspace(roots);
    if (!folder) return failure(ManagementKind::UnsafeEntry);
    const std::filesystem::path file = *folder / kWorkspaceTrustFileName;
    WorkspaceTrustState state;
    if (auto loaded = load_workspace_trust(file)) {
        state = std::move(*loaded);
    } else if (loaded.error().kind != ManagementKind::CorruptState) {
        // Other errors stop here. Going on with an empty state would overwrite approvals that
        // exist but could not be read this time.
        return std::unexpected(loaded.error());
    }  // a corrupt record is replaced: it confirmed nothing anyway
    if (checksum) {
        state.approved[skill_folder.native()] = *checksum;
    } else if (state.approved.erase(skill_folder.native()) == 0) {
        // Nothing was recorded for this folder, so withdrawing succeeds without creating or
        // rewriting the file.
        return {};
    }
    // The folder is created only now that there is something to write, and opened without
    // following links below the base.
    auto dir = open_within_base(approved_base(roots.global), *folder, true);
    if (!dir) return std::unexpected(dir.error());
    return replace_file_at(dir->get(), kWorkspaceTrustFileName, json::write_compact(state));
}

}  // namespace skills
