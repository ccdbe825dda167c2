/*
 * Declares the requests and results of skill management. A caller names a skill with
 * SkillManagementTarget; reading calls answer with SkillManagementView or SkillReview, and changes
 * to the flag or trust with SkillStateChange, which repeats the target. The value functions turn
 * these results into JSON. Approving, revoking and uninstalling also take user_initiated and
 * refuse with AuthorizationRequired when it is false.
 */
#pragma once
// The management operations behind the skills methods: list, details,
// review, enable and disable, trust approval and revocation, the integrity
// check and uninstall. Each finds its skill in a freshly discovered catalog;
// every change holds the scope lock.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/skill_records.hpp"
#include "skills/catalog.hpp"
#include "skills/errors.hpp"
#include "skills/identity.hpp"

namespace skills {

// Which skill a request means: all three must match a catalog entry.
struct SkillManagementTarget {
    // Includes the skill's source, so a target kept from before a change of source or GitHub
    // revision no longer matches.
    std::string id{};
    // The manifest's name, which also keys the stored state and must equal the folder name for an
    // uninstall.
    std::string name{};
    records::SkillManagementScope scope = records::SkillManagementScope::Global;

    friend bool operator==(const SkillManagementTarget&, const SkillManagementTarget&) = default;
};

// A snapshot of one skill: catalog data joined with stored state, provenance and a checksum of the
// folder.
struct SkillManagementView {
    SkillManagementTarget identity{};
    records::SkillManifest manifest{};
    records::SkillSource source{};
    records::SkillVersion version{};
    bool enabled = true;
    // Starts as NeedsReview, so a view that was never filled in does not pass for a trusted one.
    records::SkillTrust trust = records::SkillTrust::NeedsReview;
    std::string checksum_sha256{};
    // Empty for a skill without an install record; shown as null in JSON.
    std::optional<records::InstallProvenance> provenance{};

    friend bool operator==(const SkillManagementView&, const SkillManagementView&) = default;
};

struct SkillReview {
    SkillManagementView details{};
    std::string instructions{};
    // Sorted paths of all files the checksum covers, scripts included.
    std::vector<std::string> resources{};
    // The part of resources whose path starts with "scripts/".
    std::vector<std::string> scripts{};
};

struct SkillStateChange {
    SkillManagementTarget identity{};
    bool enabled = true;
    records::SkillTrust trust = records::SkillTrust::NeedsReview;

    friend bool operator==(const SkillStateChange&, const SkillStateChange&) = default;
};

// JSON forms (generic values, keys in byte order). A local root that is not
// UTF-8 cannot be shown: PathNotUtf8.
json::Value target_value(const SkillManagementTarget& target);
// Fails only when the source has no JSON form; review_value passes the same error on.
std::expected<json::Value, records::SkillRecordError> view_value(const SkillManagementView& view);
std::expected<json::Value, records::SkillRecordError> review_value(const SkillReview& review);
json::Value state_change_value(const SkillStateChange& change);
// {"skills": [...]} of a catalog's entries.
std::expected<json::Value, records::SkillRecordError> catalog_list_value(
    const std::vector<records::SkillCatalogEntry>& entries);

SkillCatalog discover_skill_catalog(const SkillRoots& roots);
std::vector<records::SkillCatalogEntry> list_skills(const SkillRoots& roots);

// NotFound when no entry matches, Ambiguous when more than one does.
std::expected<records::SkillCatalogEntry, SkillManagementError> resolve_skill_target(const SkillRoots& roots,
                                                                                     const SkillManagementTarget& target);
std::expected<SkillManagementView, SkillManagementError> build_skill_management_view(
    const SkillRoots& roots, const records::SkillCatalogEntry& entry);

std::expected<SkillManagementView, SkillManagementError> get_skill_details(const SkillRoots& roots,
                                                                           const SkillManagementTarget& target);
std::expected<SkillReview, SkillManagementError> review_skill(const SkillRoots& roots,
                                                              const SkillManagementTarget& target);
std::expected<SkillStateChange, SkillManagementError> set_skill_enabled(const SkillRoots& roots,
                                                                        const SkillManagementTarget& target,
                                                                        bool enabled);
// Ties trust to the current checksum; ContentChanged if the folder changes between the review and
// the lock.
std::expected<SkillStateChange, SkillManagementError> approve_skill_trust(const SkillRoots& roots,
                                                                          const SkillManagementTarget& target,
                                                                          bool user_initiated);
std::expected<SkillStateChange, SkillManagementError> revoke_skill_trust(const SkillRoots& roots,
                                                                         const SkillManagementTarget& target,
                                                                         bool user_initiated);
// Returns the view when the content matches its records. Otherwise it marks the existing records
// NeedsReview and returns ContentChanged, so this check can write.
std::expected<SkillManagementView, SkillManagementError> check_skill_integrity(const SkillRoots& roots,
                                                                               const SkillManagementTarget& target);
// Removes the folder and its stored state; NotManaged when the folder is not a direct child of the
// scope root under the target's name.
std::expected<void, SkillManagementError> uninstall_skill(const SkillRoots& roots, const SkillManagementTarget& target,
                                                          bool user_initiated);

}  // namespace skills
