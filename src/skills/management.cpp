/*
 * Carries out the management operations on skill folders and on the records kept about them. A
 * target is matched against a catalog discovered for that call; reading operations then build a
 * view from the opened folder, while changing ones go through lock_and_resolve. The enabled flag
 * and trust are stored per scope root, keyed by skill name; a workspace approval and the install
 * provenance are separate records. Trust changes write the state first, then the workspace record,
 * then the provenance, and an error at a later step leaves the earlier writes in place.
 */
#include "skills/management.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "skills/content.hpp"
#include "skills/manifest.hpp"
#include "skills/paths.hpp"
#include "skills/store.hpp"
#include "skills/temporary_name.hpp"

namespace skills {
namespace {

using ManagementKind = SkillManagementErrorKind;
using records::SkillTrust;
// A valid name has at most 64 characters of up to four bytes each; a
// longer target names no skill.
constexpr std::size_t kMaxTargetNameBytes = 64 * 4;

using failures::failure;

// Names the entry by the same three fields that resolve_skill_target compares, so the result can
// be sent back as a target while the catalog still lists that skill.
SkillManagementTarget target_of(const records::SkillCatalogEntry& entry) {
    return SkillManagementTarget{.id = entry.id, .name = entry.manifest.name, .scope = entry.scope};
}

bool is_workspace(const SkillManagementTarget& target) {
    return target.scope == records::SkillManagementScope::Workspace;
}

// Resolve, then build the view: the first steps of several operations.
struct ResolvedView {
    records::SkillCatalogEntry entry;
    SkillManagementView view;
};
std::expected<ResolvedView, SkillManagementError> resolve_and_view(const SkillRoots& roots,
                                                                   const SkillManagementTarget& target) {
    auto entry = resolve_skill_target(roots, target);
    if (!entry) return std::unexpected(entry.error());
    auto view = build_skill_management_view(roots, *entry);
    if (!view) return std::unexpected(view.error());
    return ResolvedView{std::move(*entry), std::move(*view)};
}

// The view of a skill whose folder and scope root are open, with the
// checksum of the folder's content: everything else is read beneath them.
std::expected<SkillManagementView, SkillManagementError> view_of(const SkillRoots& roots,
                                                                 const records::SkillCatalogEntry& entry,
                                                                 const SkillFolder& skill, std::string checksum) {
    // The enabled flag and trust copied from the entry are only starting values: the stored state
    // and derive_skill_trust replace them below.
    SkillManagementView view{
        .identity = target_of(entry),
        .manifest = entry.manifest,
        .source = entry.source,
        .version = entry.version,
        .enabled = entry.enabled,
        .trust = entry.trust,
        .checksum_sha256 = std::move(checksum),
    };
    // Provenance is read through the opened folder, not by path, so it belongs to the same folder
    // the checksum was taken from.
    auto provenance = read_install_provenance(skill.folder);
    if (!provenance) return std::unexpected(wrap_installer_error(provenance.error()));
    view.provenance = std::move(*provenance);
    auto state = load_skill_management_state(*skill.scope_root);
    if (!state) return std::unexpected(state.error());
    // A skill without a stored record keeps the enabled flag of its catalog entry.
    if (auto it = state->skills.find(entry.manifest.name); it != state->skills.end()) view.enabled = it->second.enabled;
    // The same rule as the catalog's: a stored or recorded trust whose
    // content changed since shows as needing review, and a workspace skill's
    // trust needs the user's own approval record.
    view.trust = derive_skill_trust(roots, entry.scope, skill, entry.manifest.name, false).trust;
    return view;
}

std::expected<records::SkillManagementState, SkillManagementError> load_state(const std::filesystem::path& root) {
    return load_skill_management_state(root);
}

// The scope root and its lock, with the target resolved again under it.
struct LockedTarget {
    // Moved into the result so that the lock lives as long as the caller's LockedTarget, through
    // its last read and write.
    ScopeLock lock;
    records::SkillCatalogEntry entry;
};
// The order matters: the target is resolved only once the lock is held, because whatever an
// earlier, unlocked look found may have been changed by another holder in between. Callers should
// use the entry returned here, not an earlier one.
std::expected<LockedTarget, SkillManagementError> lock_and_resolve(const SkillRoots& roots,
                                                                   const SkillManagementTarget& target) {
    auto root = select_scope_root(roots, target.scope);
    if (!root) return std::unexpected(root.error());
    auto lock = acquire_scope_install_lock(*root);
    if (!lock) return std::unexpected(lock.error());
    auto entry = resolve_skill_target(roots, target);
    if (!entry) return std::unexpected(entry.error());
    return LockedTarget{std::move(*lock), std::move(*entry)};
}

// The record is taken by value and only its trust is changed. The recorded checksum is written
// back as it was, so check_skill_integrity goes on comparing the folder with the content first
// recorded.
std::expected<void, SkillManagementError> rewrite_provenance_trust(const std::filesystem::path& skill_folder,
                                                                   records::InstallProvenance record, SkillTrust trust) {
    record.trust = trust;
    return write_install_provenance(skill_folder, record, ProvenanceLayout::Compact);
}

// Removes a folder and everything in it when the guard ends.
class TempFolderGuard {
public:
    explicit TempFolderGuard(std::filesystem::path path) : path_(std::move(path)) {}
    // Not copyable: a copy that ended early would remove the folder while the other guard's owner
    // still uses it.
    TempFolderGuard(const TempFolderGuard&) = delete;
    TempFolderGuard& operator=(const TempFolderGuard&) = delete;
    ~TempFolderGuard() {
        // The error_code overload keeps file system errors from being thrown out of the
        // destructor; a folder that is already gone is no error for remove_all.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    std::filesystem::path path_;
};

}  // namespace

json::Value target_value(const SkillManagementTarget& target) {
    return json::Value(json::Object{{"id", json::Value(target.id)},
                                    {"name", json::Value(target.name)},
                                    {"scope", json::to_value(target.scope)}});
}

std::expected<json::Value, records::SkillRecordError> view_value(const SkillManagementView& view) {
    // The source is converted first because it is the one part whose conversion can fail; the rest
    // is then built in one expression.
    auto source = records::source_value(view.source);
    if (!source) return std::unexpected(source.error());
    return json::Value(json::Object{
        {"identity", target_value(view.identity)},
        {"manifest", json::to_value(view.manifest)},
        {"source", std::move(*source)},
        {"version", json::to_value(view.version)},
        {"enabled", json::Value(view.enabled)},
        {"trust", json::to_value(view.trust)},
        {"checksum_sha256", json::Value(view.checksum_sha256)},
        {"provenance", view.provenance ? json::to_value(*view.provenance) : json::Value(nullptr)},
    });
}

std::expected<json::Value, records::SkillRecordError> review_value(const SkillReview& review) {
    auto details = view_value(review.details);
    if (!details) return std::unexpected(details.error());
    // Turns a list of paths into a JSON array; an empty list gives an empty array, not null.
    auto strings = [](const std::vector<std::string>& items) {
        json::Array out;
        for (const auto& item : items) out.emplace_back(item);
        return json::Value(std::move(out));
    };
    return json::Value(json::Object{{"details", std::move(*details)},
                                    {"instructions", json::Value(review.instructions)},
                                    {"resources", strings(review.resources)},
                                    {"scripts", strings(review.scripts)}});
}

json::Value state_change_value(const SkillStateChange& change) {
    return json::Value(json::Object{{"identity", target_value(change.identity)},
                                    {"enabled", json::Value(change.enabled)},
                                    {"trust", json::to_value(change.trust)}});
}

std::expected<json::Value, records::SkillRecordError> catalog_list_value(
    const std::vector<records::SkillCatalogEntry>& entries) {
    json::Array items;
    for (const auto& entry : entries) {
        auto item = records::list_view_value(entry);
        // One entry that cannot be shown fails the whole list, so a caller never gets a list with
        // entries silently left out.
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return json::Value(json::Object{{"skills", json::Value(std::move(items))}});
}

SkillCatalog discover_skill_catalog(const SkillRoots& roots) {
    // The cache is built for this call alone and dropped at its end, so two calls do not share
    // one.
    SkillCatalogCache cache(roots);
    return run_skill_discovery(cache);
}

std::vector<records::SkillCatalogEntry> list_skills(const SkillRoots& roots) {
    return discover_skill_catalog(roots).entries;
}

std::expected<records::SkillCatalogEntry, SkillManagementError> resolve_skill_target(const SkillRoots& roots,
                                                                                     const SkillManagementTarget& target) {
    // Names that cannot match are turned away before the cost of a discovery: 256 bytes still
    // pass, 257 do not. Refusing both slashes also matters later, since the name is joined to the
    // scope root as a single path component.
    if (target.name.empty() || target.name.size() > kMaxTargetNameBytes ||
        target.name.find_first_of("/\\") != std::string::npos) {
        return failure(ManagementKind::NotFound);
    }
    SkillCatalog catalog = discover_skill_catalog(roots);
    std::optional<records::SkillCatalogEntry> found;
    for (auto& entry : catalog.entries) {
        if (entry.scope != target.scope || entry.manifest.name != target.name || entry.id != target.id) continue;
        // A second match is an error rather than a choice of the first, so no operation acts on a
        // skill picked by catalog order. This is why the loop runs on after a match.
        if (found) return failure(ManagementKind::Ambiguous);
        found = std::move(entry);
    }
    if (!found) return failure(ManagementKind::NotFound);
    return std::move(*found);
}

std::expected<SkillManagementView, SkillManagementError> build_skill_management_view(
    const SkillRoots& roots, const records::SkillCatalogEntry& entry) {
    // Only the failure matters here: a scope whose root cannot be selected ends the call before
    // any folder is opened.
    if (auto root = select_scope_root(roots, entry.scope); !root) return std::unexpected(root.error());
    auto skill = open_recorded_skill(entry.skill_root);
    if (!skill) return std::unexpected(skill.error());
    // Taken from the folder just opened, which view_of then reads as well, so checksum and
    // provenance describe one folder.
    auto checksum = compute_skill_checksum(skill->folder);
    if (!checksum) return std::unexpected(checksum.error());
    return view_of(roots, entry, *skill, std::move(*checksum));
}

std::expected<SkillManagementView, SkillManagementError> get_skill_details(const SkillRoots& roots,
                                                                           const SkillManagementTarget& target) {
    auto resolved = resolve_and_view(roots, target);
    // Takes no lock, so set_skill_enabled can call this while it holds one.
    if (!resolved) return std::unexpected(resolved.error());
    return std::move(resolved->view);
}

std::expected<SkillReview, SkillManagementError> review_skill(const SkillRoots& roots,
                                                              const SkillManagementTarget& target) {
    auto entry = resolve_skill_target(roots, target);
    if (!entry) return std::unexpected(entry.error());
    if (auto root = select_scope_root(roots, target.scope); !root) return std::unexpected(root.error());
    // The folder is opened once and the review told from that one look: the
    // files listed are those the checksum covers, and the instructions come
    // from the same folder. A folder swapped for a link at any moment makes
    // the review fail rather than show or sum what lies elsewhere.
    auto skill = open_recorded_skill(entry->skill_root);
    if (!skill) return std::unexpected(skill.error());
    std::vector<SkillFile> files;
    if (auto collected = collect_skill_files(skill->folder, files); !collected) {
        return std::unexpected(collected.error());
    }
    std::vector<std::string> resources;
    // The paths are copied out before the files are moved into the checksum; afterwards the vector
    // can no longer be relied on.
    for (const auto& file : files) resources.push_back(file.path);
    auto view = view_of(roots, *entry, *skill, checksum_of_files(std::move(files)));
    if (!view) return std::unexpected(view.error());
    auto loaded = load_skill_folder(skill->folder, skill->path, target.scope, true);
    // The loader's own reason is dropped: whatever stopped it, the caller sees InvalidContent.
    if (!loaded) return failure(ManagementKind::InvalidContent);
    // A document without instructions is shown with an empty text instead of failing the review.
    SkillReview review{.details = std::move(*view),
                       .instructions = loaded->document.instructions.value_or(std::string()),
                       .resources = std::move(resources)};
    // Sorting comes before the scripts are picked, so both lists are in byte order and do not
    // depend on the order of collection.
    std::sort(review.resources.begin(), review.resources.end());
    for (const auto& path : review.resources) {
        // Scripts stay in the resources too: "scripts/run.sh" is in both lists, while
        // "docs/scripts/run.sh" is a resource only because the prefix must start the path.
        if (path.starts_with("scripts/")) review.scripts.push_back(path);
    }
    return review;
}

std::expected<SkillStateChange, SkillManagementError> set_skill_enabled(const SkillRoots& roots,
                                                                        const SkillManagementTarget& target,
                                                                        bool enabled) {
    // An unlocked first look, so that an unknown target fails without the lock being taken. Its
    // result is not used; the entry that counts comes from lock_and_resolve.
    if (auto first = resolve_skill_target(roots, target); !first) return std::unexpected(first.error());
    auto locked = lock_and_resolve(roots, target);
    if (!locked) return std::unexpected(locked.error());
    auto state = load_state(locked->lock.root());
    if (!state) return std::unexpected(state.error());
    // An existing record keeps its trust and reviewed checksum and only has its flag changed; a
    // skill without a record gets one with just the flag set.
    auto [it, inserted] = state->skills.try_emplace(target.name, records::PersistedSkillState{.enabled = enabled});
    if (!inserted) it->second.enabled = enabled;
    if (auto saved = save_skill_management_state(locked->lock, *state); !saved) return std::unexpected(saved.error());
    (void)discover_skill_catalog(roots);
    // Read back for the trust, which is derived and not simply the stored value. The flag is
    // already saved at this point, so an error here does not undo it.
    auto view = get_skill_details(roots, target);
    if (!view) return std::unexpected(view.error());
    return SkillStateChange{.identity = target, .enabled = enabled, .trust = view->trust};
}

std::expected<SkillStateChange, SkillManagementError> approve_skill_trust(const SkillRoots& roots,
                                                                          const SkillManagementTarget& target,
                                                                          bool user_initiated) {
    // Tested before anything is read or locked; a call not started by the user gets
    // AuthorizationRequired whether or not the skill exists.
    if (!user_initiated) return failure(ManagementKind::AuthorizationRequired);
    // The review runs before the lock is taken, and its checksum is the one the approval will be
    // tied to.
    auto review = review_skill(roots, target);
    if (!review) return std::unexpected(review.error());
    const SkillManagementView& viewed = review->details;
    auto locked = lock_and_resolve(roots, target);
    if (!locked) return std::unexpected(locked.error());
    auto now = compute_skill_checksum(locked->entry.skill_root);
    if (!now) return std::unexpected(now.error());
    // Summed again under the lock, so trust is given only to the content that was reviewed. If the
    // review saw checksum A and a file changed before the lock was held, the sum is now B and the
    // call ends with nothing written.
    if (*now != viewed.checksum_sha256) return failure(ManagementKind::ContentChanged);
    auto state = load_state(locked->lock.root());
    if (!state) return std::unexpected(state.error());
    // Replaces the whole record, unlike set_skill_enabled, so an earlier revocation or an older
    // reviewed checksum does not survive the approval.
    state->skills[target.name] = records::PersistedSkillState{
        .enabled = viewed.enabled, .trust = SkillTrust::Trusted, .reviewed_checksum = viewed.checksum_sha256};
    if (auto saved = save_skill_management_state(locked->lock, *state); !saved) return std::unexpected(saved.error());
    // The state in the workspace is not enough for a workspace skill: its trust is derived with
    // the user's own approval record, which must hold the same checksum.
    if (is_workspace(target)) {
        auto recorded = record_workspace_trust(roots, locked->entry.skill_root, viewed.checksum_sha256);
        if (!recorded) return std::unexpected(recorded.error());
    }
    // A skill without install provenance has no such record to update, and none is created for it.
    if (viewed.provenance) {
        auto written = rewrite_provenance_trust(locked->lock.root() / target.name, *viewed.provenance, SkillTrust::Trusted);
        if (!written) return std::unexpected(written.error());
    }
    (void)discover_skill_catalog(roots);
    return SkillStateChange{.identity = target, .enabled = viewed.enabled, .trust = SkillTrust::Trusted};
}

std::expected<SkillStateChange, SkillManagementError> revoke_skill_trust(const SkillRoots& roots,
                                                                         const SkillManagementTarget& target,
                                                                         bool user_initiated) {
    if (!user_initiated) return failure(ManagementKind::AuthorizationRequired);
    // Builds the full view without the lock, so a missing skill or unreadable folder is reported
    // before the lock is asked for. The view is then built again under the lock, and that second
    // one is used.
    if (auto first = resolve_and_view(roots, target); !first) return std::unexpected(first.error());
    auto locked = lock_and_resolve(roots, target);
    if (!locked) return std::unexpected(locked.error());
    auto view = build_skill_management_view(roots, locked->entry);
    if (!view) return std::unexpected(view.error());
    auto now = compute_skill_checksum(locked->entry.skill_root);
    if (!now) return std::unexpected(now.error());
    auto state = load_state(locked->lock.root());
    if (!state) return std::unexpected(state.error());
    // The current checksum is stored with the revocation, so a later integrity check of unchanged
    // content finds the state intact and leaves the skill Revoked instead of turning it to
    // NeedsReview.
    state->skills[target.name] =
        records::PersistedSkillState{.enabled = view->enabled, .trust = SkillTrust::Revoked, .reviewed_checksum = *now};
    if (auto saved = save_skill_management_state(locked->lock, *state); !saved) return std::unexpected(saved.error());
    if (is_workspace(target)) {
        // No checksum means withdrawal: the approval record must go too, since it is kept apart
        // from the state saved above.
        auto withdrawn = record_workspace_trust(roots, locked->entry.skill_root, std::nullopt);
        if (!withdrawn) return std::unexpected(withdrawn.error());
    }
    if (view->provenance) {
        auto written = rewrite_provenance_trust(locked->lock.root() / target.name, *view->provenance, SkillTrust::Revoked);
        if (!written) return std::unexpected(written.error());
    }
    (void)discover_skill_catalog(roots);
    return SkillStateChange{.identity = target, .enabled = view->enabled, .trust = SkillTrust::Revoked};
}

std::expected<SkillManagementView, SkillManagementError> check_skill_integrity(const SkillRoots& roots,
                                                                               const SkillManagementTarget& target) {
    if (auto first = resolve_skill_target(roots, target); !first) return std::unexpected(first.error());
    auto locked = lock_and_resolve(roots, target);
    if (!locked) return std::unexpected(locked.error());
    const std::filesystem::path folder = locked->entry.skill_root;
    // One checksum taken under the lock serves both comparisons below, so state and provenance are
    // judged against the same content.
    auto now = compute_skill_checksum(folder);
    if (!now) return std::unexpected(now.error());
    auto state = load_state(locked->lock.root());
    if (!state) return std::unexpected(state.error());
    auto provenance = read_install_provenance(locked->lock.root(), target.name);
    if (!provenance) return std::unexpected(wrap_installer_error(provenance.error()));
    auto it = state->skills.find(target.name);
    // Nothing to compare counts as intact: no record, or a record without a reviewed checksum.
    // With a reviewed checksum A and current content B the state is not intact.
    const bool state_intact =
        it == state->skills.end() || !it->second.reviewed_checksum || *it->second.reviewed_checksum == *now;
    // The outer * reaches an optional: a skill that was installed without provenance passes,
    // otherwise the recorded checksum must equal the current one.
    const bool provenance_intact = !*provenance || (*provenance)->checksum_sha256 == *now;
    if (state_intact && provenance_intact) return build_skill_management_view(roots, locked->entry);

    // A record is changed only where there is one. Clearing the checksum takes away the content
    // the old trust was tied to, so the state alone no longer fails the next check; a provenance
    // mismatch is found again, as its checksum is kept.
    if (it != state->skills.end()) {
        it->second.trust = SkillTrust::NeedsReview;
        it->second.reviewed_checksum.reset();
    }
    if (auto saved = save_skill_management_state(locked->lock, *state); !saved) return std::unexpected(saved.error());
    if (is_workspace(target)) {
        auto withdrawn = record_workspace_trust(roots, folder, std::nullopt);
        if (!withdrawn) return std::unexpected(withdrawn.error());
    }
    if (*provenance) {
        auto written = rewrite_provenance_trust(folder, **provenance, SkillTrust::NeedsReview);
        if (!written) return std::unexpected(written.error());
    }
    (void)discover_skill_catalog(roots);
    // Reached when all the records were written: ContentChanged is the finding of the check, not a
    // sign that marking the skill failed.
    return failure(ManagementKind::ContentChanged);
}

std::expected<void, SkillManagementError> uninstall_skill(const SkillRoots& roots, const SkillManagementTarget& target,
                                                          bool user_initiated) {
    if (!user_initiated) return failure(ManagementKind::AuthorizationRequired);
    auto locked = lock_and_resolve(roots, target);
    if (!locked) return std::unexpected(locked.error());
    const std::filesystem::path scope_root = locked->lock.root();
    const std::filesystem::path folder = locked->entry.skill_root;
    // Runs before anything is moved, so a refused folder stays where it is.
    if (auto checked = verify_no_symlinks(folder); !checked) return std::unexpected(checked.error());
    const auto canonical_root = canonical_path(scope_root);
    const auto canonical_folder = canonical_path(folder);
    if (!canonical_root || !canonical_folder) return std::unexpected(management_io_error(platform::IoError{ENOENT}));
    const std::string last = canonical_folder->filename().native();
    // The canonical folder must sit directly in the scope root and bear the target's name, because
    // the rename below goes by that name alone. For root /w/.agents/skills and target demo,
    // /w/.agents/skills/demo passes and /w/.agents/skills/group/demo is NotManaged.
    if (!canonical_folder->has_parent_path() || !same_path(canonical_folder->parent_path(), *canonical_root) ||
        !json::is_valid_utf8(last) || last != target.name) {
        return failure(ManagementKind::NotManaged);
    }
    auto provenance = read_install_provenance(scope_root, target.name);
    if (!provenance) return std::unexpected(wrap_installer_error(provenance.error()));
    // A provenance record that names another scope or skill means the folder is not the one asked
    // for. A folder without provenance may still be uninstalled.
    if (*provenance && ((*provenance)->scope != target.scope || (*provenance)->skill_name != target.name)) {
        return failure(ManagementKind::NotManaged);
    }

    const int dir = locked->lock.dir_fd();
    std::string temp;
    // mkdirat both picks and claims the name, so a taken name shows as EEXIST and another suffix
    // is tried, up to 100 times. Clearing temp marks the failed attempt: it is empty after the
    // loop only if every name was taken.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = ".moradel-remove-" + random_name_suffix();
        if (::mkdirat(dir, temp.c_str(), 0700) == 0) break;
        if (errno != EEXIST) return std::unexpected(management_io_error(platform::last_io_error()));
        temp.clear();
    }
    if (temp.empty()) return std::unexpected(management_io_error(platform::IoError{EEXIST}));
    // Set up once the folder exists and before the skill is moved in, so each return from here on
    // also removes the temporary folder.
    const TempFolderGuard guard(scope_root / temp);
    const std::string moved = temp + "/" + target.name;
    // One rename within the scope root takes the whole skill away from its name at once, so a
    // half-deleted folder is not seen under that name while the files are being removed.
    if (::renameat(dir, target.name.c_str(), dir, moved.c_str()) != 0) {
        return std::unexpected(management_io_error(platform::last_io_error()));
    }
    // On failure the remains are moved back under the old name as far as possible, and the error
    // returned is that of the removal, not of the move.
    if (auto removed = remove_skill_tree(scope_root / moved); !removed) {
        (void)::renameat(dir, moved.c_str(), dir, target.name.c_str());
        return std::unexpected(removed.error());
    }
    auto state = load_state(scope_root);
    if (!state) return std::unexpected(state.error());
    // Without this a skill installed later under the same name would take over the old enabled
    // flag and trust. Erasing a name that has no record does nothing.
    state->skills.erase(target.name);
    if (auto saved = save_skill_management_state(locked->lock, *state); !saved) return std::unexpected(saved.error());
    // Uses the canonical path found before the removal, since a folder that is gone can no longer
    // be resolved. The result is ignored: the skill is already uninstalled.
    if (is_workspace(target)) (void)record_workspace_trust(roots, *canonical_folder, std::nullopt);
    (void)discover_skill_catalog(roots);
    return {};
}

}  // namespace skills
