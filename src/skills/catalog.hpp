#pragma once
// Catalog discovery: the skill folders of the global and the workspace root
// turned into catalog entries, with the user's management decisions, the
// install provenance, the workspace-over-global override and the
// diagnostics of everything that was skipped.

#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "records/skill_records.hpp"
#include "skills/errors.hpp"
#include "skills/folder_at.hpp"
#include "skills/identity.hpp"

namespace skills {

inline constexpr std::size_t kDiscoveryEntryBudget = 4096;
inline constexpr std::size_t kDiscoverySkillLimit = 256;

struct SkillCatalogDiagnostic {
    std::filesystem::path path{};
    records::SkillManagementScope scope = records::SkillManagementScope::Global;
    std::vector<std::string> messages{};

    friend bool operator==(const SkillCatalogDiagnostic&, const SkillCatalogDiagnostic&) = default;
};

struct SkillCatalog {
    std::vector<records::SkillCatalogEntry> entries{};
    std::vector<SkillCatalogDiagnostic> diagnostics{};

    friend bool operator==(const SkillCatalog&, const SkillCatalog&) = default;
};

// The roots of one user of the catalog (a turn, a request) and the latest
// catalog found in them, swapped whole under a reader-writer lock.
class SkillCatalogCache {
public:
    explicit SkillCatalogCache(SkillRoots roots) : roots_(std::move(roots)) {}

    [[nodiscard]] const SkillRoots& roots() const { return roots_; }
    [[nodiscard]] SkillCatalog snapshot() const;
    void replace(SkillCatalog catalog);

private:
    SkillRoots roots_;
    mutable std::shared_mutex mutex_;
    SkillCatalog snapshot_;
};

// Walks both roots (global first). Never fails: problems become diagnostics.
SkillCatalog run_skill_discovery(SkillCatalogCache& cache);
SkillCatalog read_skill_catalog_snapshot(const SkillCatalogCache& cache);

// Discovers again and returns the entries a turn may use: active and
// enabled, in catalog order. Fails only when the roots differ from the
// cache's.
std::expected<std::vector<records::SkillCatalogEntry>, SkillError> rediscover_skill_catalog(
    SkillCatalogCache& cache, const SkillRoots& configured_roots);

// The trust the catalog shows for a loaded skill, and its provenance when
// readable, all read beneath the opened folder and its scope root. A stored
// or recorded trust whose content changed since shows as NeedsReview; with
// `reset_failed_provenance`, the provenance's trust is then lowered to
// NeedsReview too, through the provenance writer (temporary file, sync,
// rename). A workspace skill counts as trusted only when the user's own
// approval record (outside the workspace) confirms its current content.
struct DerivedTrust {
    records::SkillTrust trust = records::SkillTrust::NeedsReview;
    std::optional<records::InstallProvenance> provenance{};
};
DerivedTrust derive_skill_trust(const SkillRoots& roots, records::SkillManagementScope scope, const SkillFolder& skill,
                                const std::string& name, bool reset_failed_provenance);

}  // namespace skills
