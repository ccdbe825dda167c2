/*
 * Puts a fetched skill candidate under its name in a scope root, either new or in place of an
 * older version. Both ways open the root, take its install lock, write and check the candidate in
 * a staging folder inside the root, add the provenance and move the finished folder with a rename
 * that refuses to replace. run_install does this for a free name and heeds cancellation up to the
 * promotion. update_skill_from_candidate compares provenance first; swap_in_candidate then parks
 * the old folder in staging and tries to restore it if the promotion fails, and reset_review_state
 * rewrites the review state under its own lock.
 */
#include "skills/github_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/clock.hpp"
#include "records/text_helpers.hpp"
#include "skills/content.hpp"
#include "skills/folder_at.hpp"
#include "skills/manifest.hpp"
#include "skills/store.hpp"

namespace skills {
namespace {

using Kind = GitHubInstallErrorKind;
using records::SkillManagementScope;

constexpr std::string_view kInstallStagingPrefix = ".moradel-skill-";
constexpr std::string_view kUpdateStagingPrefix = ".moradel-update-";
// The replaced installation during an update's swap sits beside the staged
// skill in the staging folder. A skill name never holds a dot, so the
// backup's name cannot be the staged skill's own: a skill named
// "previous-installation" updates like any other.
constexpr std::string_view kBackupName = ".previous-installation";
constexpr std::size_t kProvenanceReadCap = 16 * 1024 * 1024;

using failures::fail;
std::unexpected<GitHubInstallError> fail_invalid(std::string text) {
    return std::unexpected(GitHubInstallError{Kind::InvalidSkill, std::move(text)});
}
// Keeps the errno of a failure as a plain Io error, EACCES included; fail_mapped turns permission
// failures into DestinationNotWritable instead.
std::unexpected<GitHubInstallError> fail_io(platform::IoError io) {
    return std::unexpected(GitHubInstallError{Kind::Io, {}, io});
}
std::unexpected<GitHubInstallError> fail_mapped(platform::IoError io) {
    return std::unexpected(installer_io_error(io));
}

void report(const InstallPhaseSink& phases, std::string_view phase) {
    if (phases) phases(phase);
}

// The folder name the candidate will live under: one plain path component.
bool is_plain_component(std::string_view name) {
    // The name is passed to mkdirat and renameat2 as one entry. "." and ".." would mean the folder
    // itself or its parent, a slash would lead elsewhere, and a NUL would cut the name short in
    // c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The scope root, open, and the path it resolves to now.
struct OpenRoot {
    // File operations go through the descriptor, which stays on the same folder even if the path
    // is renamed or replaced. The path serves the functions that take one, such as
    // load_skill_directory.
    platform::UniqueFd fd;
    std::filesystem::path path;
};

// Opens (and for an install creates) the scope root below its base (the
// home folder or the workspace) with every component opened without
// following links: a root that leads out of its base through a link is
// refused, and nothing is created or written outside the base.
std::expected<OpenRoot, GitHubInstallError> open_scope_root(const std::filesystem::path& configured, bool create) {
    auto fd = open_within_base(approved_base(configured), configured, create);
    if (!fd) {
        if (fd.error().kind == SkillManagementErrorKind::Io) return fail_mapped(fd.error().io);
        return fail(Kind::ScopeUnavailable);
    }
    auto path = folder_path_of(fd->get());
    if (!path) return fail_mapped(path.error());
    return OpenRoot{std::move(*fd), std::move(*path)};
}

// The install lock of a scope: a marker file created new, removed when the
// holder ends.
class InstallLock {
public:
    static std::expected<InstallLock, GitHubInstallError> take(int root_fd) {
        // The lock keeps a descriptor of its own, so its destructor can remove the marker without
        // depending on how long the caller's root_fd stays open.
        platform::UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
        if (!dir) return fail_mapped(platform::last_io_error());
        if (auto created = create_install_lock_at(dir.get()); !created) {
            // EEXIST means another holder's marker is there. No InstallLock is built on this path,
            // so no destructor runs that would remove that marker.
            return created.error().code == EEXIST ? fail(Kind::InstallInProgress) : fail_mapped(created.error());
        }
        return InstallLock(std::move(dir));
    }
    InstallLock(InstallLock&&) noexcept = default;
    InstallLock& operator=(InstallLock&&) = delete;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock() {
        if (dir_) remove_install_lock_at(dir_.get());
    }

private:
    explicit InstallLock(platform::UniqueFd dir) : dir_(std::move(dir)) {}
    platform::UniqueFd dir_;
};

// Staging lies inside the scope root because a rename works only within one file system; the final
// move is then a single step with no copying.
std::expected<TempFolderAt, GitHubInstallError> create_staging(int root_fd, std::string_view prefix) {
    auto staging = TempFolderAt::create(root_fd, prefix);
    if (!staging) return fail_mapped(staging.error());
    return std::move(*staging);
}

// Creates the folders of a relative "/"-separated path below `dir_fd` and
// writes the file at its end.
std::expected<void, platform::IoError> write_relative_file(int dir_fd, std::string_view relative,
                                                           std::string_view contents) {
    platform::UniqueFd current;
    // `at` is the folder reached so far: borrowed from the caller at first, then owned by
    // `current`. For "docs/a/x.md" the loop makes and enters "docs" and "a", and "x.md" is written
    // after it; a path without a slash skips the loop.
    int at = dir_fd;
    std::size_t start = 0;
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', start)) {
        const std::string component(relative.substr(start, slash - start));
        if (::mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST) {
            return std::unexpected(platform::last_io_error());
        }
        auto next = open_folder_at(at, component);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
        at = current.get();
        start = slash + 1;
    }
    return write_new_file_at(at, std::string(relative.substr(start)), contents);
}

// Writes the candidate into staging/NAME and checks it as the catalog would
// load it. The cancellation checks run only when an operation is given.
std::expected<platform::UniqueFd, GitHubInstallError> stage_candidate(const OpenRoot& root,
                                                                     const TempFolderAt& staging,
                                                                     const GitHubSkillCandidate& candidate,
                                                                     SkillManagementScope scope,
                                                                     const SkillOperationState* operation) {
    const std::string& name = candidate.manifest_name;
    if (::mkdirat(staging.fd(), name.c_str(), 0777) != 0) return fail_io(platform::last_io_error());
    auto skill = open_folder_at(staging.fd(), name);
    if (!skill) return fail_io(skill.error());
    for (const SkillFile& file : candidate.files) {
        // Asked before each file, so a cancellation takes effect between two writes. Updates pass
        // a null operation and skip it.
        if (operation && is_cancel_requested(*operation)) return fail(Kind::Cancelled);
        if (auto safe = validate_skill_path(file.path); !safe) return std::unexpected(safe.error());
        if (auto written = write_relative_file(skill->get(), file.path, file.contents); !written) {
            return fail_io(written.error());
        }
    }
    const std::filesystem::path staging_path = root.path / staging.name();
    // Loads the skill back from disk, so what is checked is what was written. The folder was named
    // after the candidate's manifest name, so a loaded manifest with another name must not be
    // promoted.
    auto loaded = load_skill_directory(staging_path, staging_path / name, scope, false);
    if (!loaded) return fail_invalid("manifest validation failed");
    if (loaded->document.manifest.name != name) return fail_invalid("manifest name changed during validation");
    return std::move(*skill);
}

records::InstallProvenance new_provenance(const GitHubSkillSource& source, const GitHubSkillCandidate& candidate,
                                          SkillManagementScope scope) {
    // Used for installs and updates alike, so an updated skill starts as NeedsReview too.
    // requested_ref keeps what was asked for, commit_sha the exact commit of the candidate. The
    // clock gives milliseconds; the integer division turns 1999 into 1 second.
    return records::InstallProvenance{
        .owner = source.owner,
        .repository = source.repository,
        .repository_url = std::string(kGitHubWebOrigin) + "/" + source.owner + "/" + source.repository,
        .requested_ref = source.requested_ref,
        .commit_sha = candidate.commit_sha,
        .skill_path = source.path,
        .installed_at_unix_secs = platform::unix_millis_now() / 1000,
        .skill_name = candidate.manifest_name,
        .scope = scope,
        .checksum_sha256 = candidate.checksum_sha256,
        .schema_version = 1,
        .trust = records::SkillTrust::NeedsReview,
    };
}

// Called while the folder is still in staging, so the skill and its provenance become visible
// under the final name in the same rename.
std::expected<void, GitHubInstallError> write_staged_provenance(int skill_fd, const records::InstallProvenance& record) {
    auto written = write_new_file_at(skill_fd, std::string(kProvenanceFileName), json::write_pretty(record));
    if (!written) return fail_io(written.error());
    return {};
}

// The rename that makes a staged folder visible under its name. It never
// replaces an entry that appeared meanwhile (not even an empty folder).
std::expected<void, platform::IoError> promote(int from_fd, const std::string& from, int to_fd, const std::string& to,
                                               PromotionFaults* faults) {
    // Injected failures are used up one per call. With a count of 1 the promotion in
    // swap_in_candidate fails and the restore reaches the real rename; with 2 the restore fails as
    // well. A null pointer or an error number of 0 leaves the rename real.
    if (faults != nullptr && faults->count > 0 && faults->error_number != 0) {
        --faults->count;
        return std::unexpected(platform::IoError{faults->error_number});
    }
    if (::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(platform::last_io_error());
    }
    return {};
}

// The provenance of what already occupies R/NAME, when it has a readable
// one; a link is not followed.
std::optional<records::InstallProvenance> existing_provenance(int root_fd, const std::string& name) {
    // Every failure here becomes nullopt, because the caller reports the name as taken either way
    // and the record is only extra information.
    auto folder = open_folder_at(root_fd, name);
    if (!folder) return std::nullopt;
    platform::UniqueFd file(
        ::openat(folder->get(), std::string(kProvenanceFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::nullopt;
    auto bytes = records::read_file_capped(std::move(file), kProvenanceReadCap);
    if (!bytes || !json::is_valid_utf8(*bytes)) return std::nullopt;
    auto record = json::parse<records::InstallProvenance>(*bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::expected<records::InstallResult, GitHubInstallError> run_install(const SkillRoots& roots,
                                                                      const GitHubSkillSource& source,
                                                                      SkillOperationState& operation,
                                                                      SkillManagementScope scope,
                                                                      const CandidateFetch& fetch,
                                                                      const InstallPhaseSink& phases,
                                                                      PromotionFaults* faults) {
    if (is_cancel_requested(operation)) return fail(Kind::Cancelled);
    report(phases, "fetching");
    auto candidate = fetch();
    if (!candidate) return std::unexpected(candidate.error());
    if (is_cancel_requested(operation)) return fail(Kind::Cancelled);
    report(phases, "validated");

    const std::filesystem::path* configured = &roots.global;
    if (scope == SkillManagementScope::Workspace) {
        if (!roots.workspace) return fail(Kind::WorkspaceUnavailable);
        configured = &*roots.workspace;
    }
    const std::string& name = candidate->manifest_name;
    if (!is_plain_component(name)) return fail_invalid("manifest validation failed");
    auto root = open_scope_root(*configured, true);
    if (!root) return std::unexpected(root.error());
    // The lock comes before the look at the name; otherwise two installs could both find it free
    // and both stage a folder.
    auto lock = InstallLock::take(root->fd.get());
    if (!lock) return std::unexpected(lock.error());

    struct stat status {};
    // AT_SYMLINK_NOFOLLOW makes a link count as an occupant even when its target is gone. This is
    // a regular result, not an error; an entry that appears later is caught by the rename and
    // gives the AlreadyInstalled error.
    if (::fstatat(root->fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return records::InstallResult{records::InstallResult::AlreadyInstalled{
            .scope = scope, .source = existing_provenance(root->fd.get(), name)}};
    }

    // Declared after the lock and so destroyed before it: the staging folder is dealt with while
    // the marker is still in place.
    auto staging = create_staging(root->fd.get(), kInstallStagingPrefix);
    if (!staging) return std::unexpected(staging.error());
    report(phases, "staging");
    auto skill = stage_candidate(*root, *staging, *candidate, scope, &operation);
    if (!skill) return std::unexpected(skill.error());
    const records::InstallProvenance record = new_provenance(source, *candidate, scope);
    if (auto written = write_staged_provenance(skill->get(), record); !written) return std::unexpected(written.error());

    if (is_cancel_requested(operation)) return fail(Kind::Cancelled);
    report(phases, "promoting");
    // The last point at which a cancellation can win. After a successful begin_promotion both
    // outcomes must reach finish_promotion, with true only when the rename took place.
    if (!begin_promotion(operation)) return fail(Kind::Cancelled);
    if (auto promoted = promote(staging->fd(), name, root->fd.get(), name, faults); !promoted) {
        finish_promotion(operation, false);
        if (promoted.error().code == EEXIST) return fail(Kind::AlreadyInstalled);
        return fail_mapped(promoted.error());
    }
    finish_promotion(operation, true);
    report(phases, "installed");
    return records::InstallResult{records::InstallResult::Installed{record}};
}

// What the swap of an update ended with.
struct UpToDate {
    records::InstallProvenance installed;
};
struct Swapped {
    std::string previous_commit_sha;
    records::InstallProvenance provenance;
};

// Callers must have made sure that the candidate bears the target's name: the folder worked on
// here is named by candidate.manifest_name. Nothing under that name moves until the candidate is
// fully staged and the old tree has been checked.
std::expected<std::variant<UpToDate, Swapped>, GitHubInstallError> swap_in_candidate(
    const SkillRoots& roots, const SkillManagementTarget& target, const GitHubSkillSource& source,
    const GitHubSkillCandidate& candidate, PromotionFaults* faults) {
    const std::filesystem::path* configured = &roots.global;
    if (target.scope == SkillManagementScope::Workspace) {
        if (!roots.workspace) return fail(Kind::ScopeUnavailable);
        configured = &*roots.workspace;
    }
    const std::string& name = candidate.manifest_name;
    auto root = open_scope_root(*configured, false);
    if (!root) return std::unexpected(root.error());
    auto lock = InstallLock::take(root->fd.get());
    if (!lock) return std::unexpected(lock.error());

    // Read again under the lock, because the check in update_skill_from_candidate ran before the
    // fetch and the installation may have changed since. The expected tells of a failed read, the
    // optional inside it of an absent record.
    auto installed = read_install_provenance(root->path, name);
    if (!installed) return std::unexpected(installed.error());
    if (!*installed) return fail(Kind::AlreadyInstalled);
    const records::InstallProvenance& old = **installed;
    if (old.scope != target.scope || old.skill_name != name || old.owner != source.owner ||
        old.repository != source.repository || old.skill_path != source.path) {
        return fail(Kind::ScopeUnavailable);
    }
    // Both must match. The same commit with another checksum still goes through the swap.
    if (old.commit_sha == candidate.commit_sha && old.checksum_sha256 == candidate.checksum_sha256) {
        return UpToDate{old};
    }
    struct stat status {};
    if (::fstatat(root->fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail_mapped(platform::last_io_error());
    }
    if (!S_ISDIR(status.st_mode)) return fail(Kind::ScopeUnavailable);

    auto staging = create_staging(root->fd.get(), kUpdateStagingPrefix);
    if (!staging) return std::unexpected(staging.error());
    auto skill = stage_candidate(*root, *staging, candidate, target.scope, nullptr);
    if (!skill) return std::unexpected(skill.error());
    records::InstallProvenance record = new_provenance(source, candidate, target.scope);
    if (auto written = write_staged_provenance(skill->get(), record); !written) return std::unexpected(written.error());
    // Done last before the swap, while nothing has moved yet, so a refused tree leaves the
    // installation as it was.
    if (auto regular = verify_regular_tree_at(root->fd.get(), name); !regular) {
        if (regular.error().fault == TreeFault::Unsafe) return fail(Kind::UnsafeEntry);
        return fail_io(regular.error().io);
    }

    const std::string backup(kBackupName);
    // From this rename until the promotion succeeds, nothing of this update stands under the
    // skill's name. For a skill "notes" the staging folder now holds "notes", the new version, and
    // ".previous-installation", the old one.
    if (::renameat2(root->fd.get(), name.c_str(), staging->fd(), backup.c_str(), RENAME_NOREPLACE) != 0) {
        return fail_io(platform::last_io_error());
    }
    // A failed promotion is answered by moving the backup to its old name. If that works, the
    // original error is returned and the old version is back in place. If not, keep() stops the
    // staging folder from being deleted along with it.
    if (auto promoted = promote(staging->fd(), name, root->fd.get(), name, faults); !promoted) {
        // Restore the previous installation under its name.
        if (promote(staging->fd(), backup, root->fd.get(), name, faults)) return fail_mapped(promoted.error());
        // The previous installation survives only inside the staging folder.
        staging->keep();
        return fail_io(promoted.error());
    }
    // The new version is already in place, so a backup that cannot be removed does not fail the
    // update; the staging folder is kept with what is left.
    if (!remove_tree_at(staging->fd(), backup)) staging->keep();
    return Swapped{old.commit_sha, std::move(record)};
}

// After an update the skill needs a new review: trust back to needs_review,
// no reviewed checksum, enabled as it was, and the provenance rewritten.
std::expected<void, SkillManagementError> reset_review_state(const SkillRoots& roots,
                                                             const SkillManagementTarget& target, bool enabled_before,
                                                             const records::InstallProvenance& record) {
    auto root = select_scope_root(roots, target.scope);
    if (!root) return std::unexpected(root.error());
    // The lock of swap_in_candidate ended when it returned, so this one can be taken. State is
    // loaded, changed and saved under it, which keeps another lock holder's changes from being
    // overwritten.
    auto lock = acquire_scope_install_lock(*root);
    if (!lock) return std::unexpected(lock.error());
    auto state = load_skill_management_state(*root);
    if (!state) return std::unexpected(state.error());
    const auto stored = state->skills.find(target.name);
    // The stored flag is the newer one, since enabled_before was read before the fetch; the latter
    // serves only when the skill has no entry.
    const bool enabled = stored != state->skills.end() ? stored->second.enabled : enabled_before;
    state->skills[target.name] = records::PersistedSkillState{
        .enabled = enabled, .trust = records::SkillTrust::NeedsReview, .reviewed_checksum = std::nullopt};
    if (auto saved = save_skill_management_state(*lock, *state); !saved) return std::unexpected(saved.error());

    // Through the locked root's descriptor, so no link on the way is followed.
    if (auto written = write_install_provenance_at(lock->dir_fd(), target.name, record); !written) {
        return std::unexpected(written.error());
    }
    (void)discover_skill_catalog(roots);
    return {};
}

}  // namespace

// Only permission errors get a kind of their own. ENOSPC or EROFS, for example, stays Io and keeps
// its errno.
GitHubInstallError installer_io_error(const platform::IoError& error) {
    if (error.code == EACCES || error.code == EPERM) return GitHubInstallError{Kind::DestinationNotWritable};
    return GitHubInstallError{Kind::Io, {}, error};
}

std::expected<records::InstallResult, SkillManagementError> install_skill_candidate(
    const SkillRoots& roots, const GitHubSkillSource& source, SkillOperationState& operation,
    records::SkillManagementScope scope, bool user_initiated, const CandidateFetch& fetch,
    const InstallPhaseSink& phases, PromotionFaults* faults) {
    if (!user_initiated) return std::unexpected(management_error(SkillManagementErrorKind::AuthorizationRequired));
    auto result = run_install(roots, source, operation, scope, fetch, phases, faults);
    if (!result) return std::unexpected(wrap_installer_error(std::move(result.error())));
    return std::move(*result);
}

std::expected<records::UpdateResult, SkillManagementError> update_skill_from_candidate(
    const SkillRoots& roots, const SkillManagementTarget& target, const GitHubSkillSource& source,
    const std::optional<std::string>& expected_commit_sha, bool user_initiated, const CandidateFetch& fetch,
    PromotionFaults* faults) {
    if (!user_initiated) return std::unexpected(management_error(SkillManagementErrorKind::AuthorizationRequired));
    auto view = get_skill_details(roots, target);
    if (!view) return std::unexpected(view.error());
    const auto& installed = view->provenance;
    // Checked ahead of the fetch to refuse early: a skill without provenance, or one from another
    // repository or path, is not this source's to replace. requested_ref is not compared, so an
    // update may follow another branch or tag.
    if (!installed || installed->owner != source.owner || installed->repository != source.repository ||
        installed->skill_path != source.path || view->manifest.name != target.name) {
        return std::unexpected(management_error(SkillManagementErrorKind::NotManaged));
    }

    auto candidate = fetch();
    if (!candidate) return std::unexpected(wrap_installer_error(std::move(candidate.error())));
    if (expected_commit_sha && *expected_commit_sha != candidate->commit_sha) {
        return std::unexpected(wrap_installer_error(GitHubInstallError{Kind::CandidateChanged}));
    }
    // An update replaces one skill by a new version of itself; a candidate
    // under another name would leave the target in place and install (or
    // replace) some other skill instead.
    if (candidate->manifest_name != target.name) {
        return std::unexpected(wrap_installer_error(
            GitHubInstallError{Kind::InvalidSkill, "candidate skill name differs from the installed skill"}));
    }

    auto swapped = swap_in_candidate(roots, target, source, *candidate, faults);
    if (!swapped) return std::unexpected(wrap_installer_error(std::move(swapped.error())));
    if (auto* same = std::get_if<UpToDate>(&*swapped)) {
        return records::UpdateResult{records::UpdateResult::AlreadyUpToDate{std::move(same->installed)}};
    }
    auto& done = std::get<Swapped>(*swapped);
    // The swap has released its lock and is final by now, so an error from here is returned with
    // the new version already in place.
    if (auto reset = reset_review_state(roots, target, view->enabled, done.provenance); !reset) {
        return std::unexpected(reset.error());
    }
    return records::UpdateResult{
        records::UpdateResult::Updated{std::move(done.previous_commit_sha), std::move(done.provenance)}};
}

}  // namespace skills
