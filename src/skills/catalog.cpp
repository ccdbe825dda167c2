/*
 * Builds the skill catalog by walking the global root and then the workspace root, loading each
 * skill folder and settling whether it is enabled and how far it is trusted. Problems with a root
 * or a folder become diagnostics, and the walk goes on with what remains. After both walks, global
 * entries that share a name with a workspace entry are marked overridden, the lists are sorted,
 * and the result replaces the cache's snapshot. Readers get copies of that snapshot under a shared
 * lock. Trust starts from the skill's provenance or the stored state, and workspace claims need a
 * separate confirmation.
 */
#include "skills/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "json/utf8.hpp"
#include "platform/beneath.hpp"
#include "platform/unique_fd.hpp"
#include "skills/content.hpp"
#include "skills/manifest.hpp"
#include "skills/paths.hpp"
#include "skills/store.hpp"

namespace skills {
namespace {

using records::SkillManagementScope;
using records::SkillTrust;

// Installed skills are re-checked with a tighter per-file bound than the
// management checksum uses.
constexpr std::size_t kVerifiedFileLimit = 1'048'576;

// Exact names only, passed over without a diagnostic and without using up a place in the skill
// limit.
bool is_skipped_name(std::string_view name) {
    return name == ".git" || name == "dist" || name == "target" || name == "node_modules";
}

// One Walk serves both roots, so the two counters are totals for a whole discovery. The global
// root is walked first and draws on them first.
struct Walk {
    std::size_t entries_read = 0;
    std::size_t examined = 0;
    std::vector<records::SkillCatalogEntry> entries;
    std::vector<SkillCatalogDiagnostic> diagnostics;
};

void note(Walk& walk, const std::filesystem::path& path, SkillManagementScope scope, std::string message) {
    walk.diagnostics.push_back(SkillCatalogDiagnostic{.path = path, .scope = scope, .messages = {std::move(message)}});
}

// The listing of the opened root, within the shared entry budget.
// nullopt when the folder could not be opened for listing.
std::optional<std::vector<std::string>> list_root(Walk& walk, const std::filesystem::path& configured,
                                                  const platform::BeneathRoot& root, SkillManagementScope scope) {
    auto listing = root.open("", O_RDONLY | O_DIRECTORY, platform::Links::Refuse);
    if (!listing) return std::nullopt;
    std::vector<std::string> names;
    auto listed = visit_names_at(listing->get(), [&](std::string_view name) {
        // Tested before counting, so a listing that just fills the budget gives no note; one more
        // name does. Plain files and skipped names count here as well, since their kind is not yet
        // known.
        if (walk.entries_read >= kDiscoveryEntryBudget) {
            note(walk, configured, scope, "discovery stopped at the entry limit");
            return false;
        }
        ++walk.entries_read;
        names.emplace_back(name);
        return true;
    });
    if (!listed) {
        ++walk.entries_read;
        note(walk, configured, scope, "a discovery directory entry could not be read");
    }
    // Directory order is arbitrary; sorting makes it repeatable which of the listed folders come
    // first when the skill limit is reached.
    std::sort(names.begin(), names.end());
    return names;
}

// False when the root's management file cannot be loaded; true without an
// entry for the name.
bool stored_skill_enabled(const platform::BeneathRoot& scope_root, const std::string& name) {
    auto state = load_skill_management_state(scope_root);
    if (!state) return false;
    const auto it = state->skills.find(name);
    return it == state->skills.end() || it->second.enabled;
}

// The stored trust, lowered to NeedsReview when the content no longer has the
// reviewed checksum; none without an entry, a stored trust or a loadable
// file.
std::optional<SkillTrust> stored_skill_trust(const SkillFolder& skill, const std::string& name) {
    auto state = load_skill_management_state(*skill.scope_root);
    if (!state) return std::nullopt;
    const auto it = state->skills.find(name);
    if (it == state->skills.end()) return std::nullopt;
    const records::PersistedSkillState& stored = it->second;
    // Without a reviewed checksum the stored trust is returned unchanged. With one, content that
    // cannot be hashed yields no trust at all, which derive_skill_trust turns into NeedsReview.
    if (stored.reviewed_checksum) {
        auto current = compute_skill_checksum(skill.folder);
        if (!current) return std::nullopt;
        if (*current != *stored.reviewed_checksum) return SkillTrust::NeedsReview;
    }
    return stored.trust;
}

// Whether an installed skill's content still has the checksum its provenance
// records. Without changing anything on disk.
bool installed_skill_intact(const platform::BeneathRoot& folder, const records::InstallProvenance& provenance) {
    // The files are held in memory, so the size test and the checksum see the same bytes.
    std::vector<SkillFile> files;
    if (!collect_skill_files(folder, files)) return false;
    for (const SkillFile& file : files) {
        // A file of exactly 1,048,576 bytes passes; one byte more makes the whole skill count as
        // not intact.
        if (file.contents.size() > kVerifiedFileLimit) return false;
    }
    return checksum_of_files(std::move(files)) == provenance.checksum_sha256;
}

// installed_skill_intact, and on failure the provenance's trust is lowered
// to needs_review in the skill folder's provenance file.
bool verify_installed_skill(const platform::BeneathRoot& folder, const records::InstallProvenance& provenance) {
    if (installed_skill_intact(folder, provenance)) return true;
    // Only the trust changes; the recorded checksum is kept. Once this is written, putting the
    // original files back makes the skill intact again, but its trust stays at NeedsReview.
    records::InstallProvenance lowered = provenance;
    lowered.trust = SkillTrust::NeedsReview;
    (void)write_install_provenance_at(folder.fd(), ".", lowered, ProvenanceLayout::Pretty);
    // The answer does not depend on the write, so a read-only folder still loses its trust for
    // this discovery.
    return false;
}

void apply_management(const SkillRoots& roots, records::SkillCatalogEntry& entry, const SkillFolder& skill) {
    const std::string name = entry.manifest.name;
    const bool enabled = stored_skill_enabled(*skill.scope_root, name);
    // The final true lets a failed check rewrite the provenance file, so discovery can change the
    // disk.
    DerivedTrust derived = derive_skill_trust(roots, entry.scope, skill, name, true);
    records::SkillSource source = entry.source;
    records::SkillVersion version;
    // Provenance sets the origin even when its checksum no longer matches; that mismatch shows in
    // the trust alone. Owner "a" and repository "b" become "a/b".
    if (derived.provenance) {
        const records::InstallProvenance& p = *derived.provenance;
        source = records::SkillSource{records::SkillSource::GitHub{
            .repository = p.owner + "/" + p.repository, .subdirectory = p.skill_path, .revision = p.commit_sha}};
        version.source_revision = p.commit_sha;
    }
    auto rebuilt = build_skill_catalog_entry(entry.manifest, entry.scope, std::move(source), std::move(version),
                                             derived.trust, entry.skill_root);
    if (rebuilt) entry = std::move(*rebuilt);
    // Set after the rebuilt entry is moved in, which would otherwise overwrite it.
    entry.enabled = enabled;
}

// The root is opened once, by the canonical path just checked and with no
// link allowed on the way; everything below it (the listing, each entry's
// status, each skill folder and what is read in it) is reached through that
// descriptor, so a folder swapped for a link meanwhile can neither show a
// name from elsewhere nor lend the catalog content from elsewhere.
void walk_root(Walk& walk, const SkillRoots& roots, const std::filesystem::path& configured, SkillManagementScope scope) {
    const auto base = canonical_path(approved_base(configured));
    const auto root = canonical_path(configured);
    // A root that cannot be resolved, such as one that was never created, ends the walk without a
    // diagnostic.
    if (!base || !root) return;
    // The root must lie strictly below its base: with base /w, /w/skills passes, while /w itself
    // and /x are noted and left out.
    if (!is_within(*root, *base) || same_path(*root, *base)) {
        note(walk, configured, scope, "discovery root resolves outside its approved base");
        return;
    }
    struct stat status {};
    // Looks at the configured path, not the canonical one, in which links are already resolved:
    // only here does a root that is itself a link show up.
    if (::lstat(configured.c_str(), &status) != 0) {
        if (errno != ENOENT) note(walk, configured, scope, "discovery root could not be inspected");
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        note(walk, configured, scope, "discovery root must be a regular directory");
        return;
    }
    auto opened = platform::BeneathRoot::open_recorded(*root);
    const auto names = opened ? list_root(walk, configured, *opened, scope) : std::nullopt;
    if (!names) {
        note(walk, configured, scope, "discovery root could not be read");
        return;
    }
    // Moved only after the listing is done. Ownership is shared because every skill folder is
    // opened through this root, and the management file is later read through the folder's
    // scope_root.
    const auto scope_root = std::make_shared<const platform::BeneathRoot>(std::move(*opened));
    for (const std::string& name : *names) {
        const std::filesystem::path path = *root / name;
        if (!json::is_valid_utf8(name)) {
            note(walk, path, scope, "skill directory name is not valid Unicode");
            continue;
        }
        if (is_skipped_name(name)) continue;
        struct stat entry_status {};
        // Without AT_SYMLINK_NOFOLLOW a link to a directory would look like a directory and miss
        // the branch below.
        if (::fstatat(scope_root->fd(), name.c_str(), &entry_status, AT_SYMLINK_NOFOLLOW) != 0) {
            note(walk, path, scope, "skill directory could not be inspected");
            continue;
        }
        if (S_ISLNK(entry_status.st_mode)) {
            // A link uses up a place in the skill limit, although the limit is tested only when a
            // directory comes up.
            ++walk.examined;
            note(walk, path, scope, "symlinked skill directories are not followed");
            continue;
        }
        if (!S_ISDIR(entry_status.st_mode)) continue;
        if (walk.examined >= kDiscoverySkillLimit) {
            note(walk, configured, scope, "discovery stopped at the skill limit");
            // Ends this root only. If the global root used up the limit, the workspace walk still
            // starts and stops at its first candidate directory with a note of its own.
            return;
        }
        ++walk.examined;
        auto skill = open_skill_folder_in(scope_root, *root, name);
        if (!skill) {
            walk.diagnostics.push_back(
                SkillCatalogDiagnostic{.path = path, .scope = scope, .messages = skill_folder_unavailable(skill.error())});
            continue;
        }
        auto loaded = load_skill_folder(skill->folder, skill->path, scope, false);
        if (!loaded) {
            walk.diagnostics.push_back(SkillCatalogDiagnostic{.path = path, .scope = scope, .messages = loaded.error()});
            continue;
        }
        // Done while the skill folder is still open, since enablement, provenance and checksums
        // are read through its descriptors.
        apply_management(roots, loaded->entry, *skill);
        walk.entries.push_back(std::move(loaded->entry));
    }
}

}  // namespace

SkillCatalog SkillCatalogCache::snapshot() const {
    const std::shared_lock lock(mutex_);
    return snapshot_;
}

void SkillCatalogCache::replace(SkillCatalog catalog) {
    const std::unique_lock lock(mutex_);
    snapshot_ = std::move(catalog);
}

// The walk runs without the cache's lock, which is taken only for the final swap, so readers keep
// getting the previous catalog meanwhile. If two discoveries overlap, the last to finish sets the
// snapshot.
SkillCatalog run_skill_discovery(SkillCatalogCache& cache) {
    const SkillRoots& roots = cache.roots();
    Walk walk;
    walk_root(walk, roots, roots.global, SkillManagementScope::Global);
    if (roots.workspace) walk_root(walk, roots, *roots.workspace, SkillManagementScope::Workspace);

    // All workspace names are gathered before any status is set. A disabled workspace skill is
    // among them, so it still overrides the global one of its name, and then neither is in the
    // effective list.
    std::set<std::string> workspace_names;
    for (const auto& entry : walk.entries) {
        if (entry.scope == SkillManagementScope::Workspace) workspace_names.insert(entry.manifest.name);
    }
    for (auto& entry : walk.entries) {
        const bool overridden =
            entry.scope == SkillManagementScope::Global && workspace_names.contains(entry.manifest.name);
        entry.status = overridden ? records::SkillCatalogStatus::Overridden : records::SkillCatalogStatus::Active;
    }
    std::sort(walk.entries.begin(), walk.entries.end(), [](const auto& a, const auto& b) {
        if (a.manifest.name != b.manifest.name) return a.manifest.name < b.manifest.name;
        if (a.scope != b.scope) return a.scope < b.scope;
        return a.skill_root < b.skill_root;
    });
    // Stable, so several notes on the same path and scope stay in the order in which they arose.
    std::stable_sort(walk.diagnostics.begin(), walk.diagnostics.end(), [](const auto& a, const auto& b) {
        if (a.path != b.path) return a.path < b.path;
        return a.scope < b.scope;
    });
    SkillCatalog catalog{.entries = std::move(walk.entries), .diagnostics = std::move(walk.diagnostics)};
    // Passed by copy, because the caller gets the same catalog back.
    cache.replace(catalog);
    return catalog;
}

SkillCatalog read_skill_catalog_snapshot(const SkillCatalogCache& cache) { return cache.snapshot(); }

std::expected<std::vector<records::SkillCatalogEntry>, SkillError> rediscover_skill_catalog(
    SkillCatalogCache& cache, const SkillRoots& configured_roots) {
    // Checked before the walk, so a mismatch leaves the cached snapshot as it was.
    if (!same_roots(cache.roots(), configured_roots)) {
        return std::unexpected(SkillError{SkillErrorKind::InvalidContent, "catalog roots do not match configured roots"});
    }
    SkillCatalog catalog = run_skill_discovery(cache);
    std::vector<records::SkillCatalogEntry> effective;
    for (auto& entry : catalog.entries) {
        // Moves entries out of the local catalog only; the cache holds its own copy, with
        // overridden and disabled entries still in it.
        if (entry.status == records::SkillCatalogStatus::Active && entry.enabled) effective.push_back(std::move(entry));
    }
    return effective;
}

DerivedTrust derive_skill_trust(const SkillRoots& roots, SkillManagementScope scope, const SkillFolder& skill,
                                const std::string& name, bool reset_failed_provenance) {
    DerivedTrust out;
    std::optional<std::string> intact_checksum;
    // Provenance takes precedence over the stored state, which is consulted only when no
    // provenance was read.
    if (auto read = read_install_provenance(skill.folder); read && *read) {
        out.provenance = **read;
        const bool intact = reset_failed_provenance ? verify_installed_skill(skill.folder, **read)
                                                    : installed_skill_intact(skill.folder, **read);
        out.trust = intact ? out.provenance->trust : SkillTrust::NeedsReview;
        // Intact means the recorded checksum equals the computed one, so the workspace check below
        // can use it without hashing the files again.
        if (intact) intact_checksum = out.provenance->checksum_sha256;
    } else {
        out.trust = stored_skill_trust(skill, name).value_or(SkillTrust::NeedsReview);
    }
    const bool claims_trust = out.trust == SkillTrust::Trusted || out.trust == SkillTrust::BuiltIn;
    // In a workspace, both the provenance and the stored state lie inside the workspace, so a
    // claim of trust found there does not stand alone. It must be confirmed for this path and this
    // checksum: a skill marked Trusted, intact but unconfirmed, ends as NeedsReview, and changed
    // content no longer matches an earlier confirmation. Global claims are taken as they are.
    if (scope == SkillManagementScope::Workspace && claims_trust) {
        if (!intact_checksum) {
            auto current = compute_skill_checksum(skill.folder);
            if (current) intact_checksum = std::move(*current);
        }
        // A checksum that could not be computed counts as unconfirmed.
        if (!intact_checksum || !workspace_trust_confirmed(roots, skill.path, *intact_checksum)) {
            out.trust = SkillTrust::NeedsReview;
        }
    }
    return out;
}

}  // namespace skills
