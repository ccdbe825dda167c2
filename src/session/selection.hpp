#pragma once
// Small one-pass selections that other subsystems run over lists they
// already hold. Each takes its list over and keeps the order; none writes.
//
//   auto matches   = session::select_target_catalog_entries(std::move(catalog), target);
//   auto manifests = session::select_skill_manifest_entries(std::move(tree));
//   auto journals  = session::load_listed_session_journals(store, *store.list_sessions());

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/skill_params.hpp"
#include "records/enums.hpp"
#include "records/session_records.hpp"
#include "records/skill_records.hpp"
#include "records/tree_entry.hpp"
#include "session/store.hpp"

namespace session {

// A catalog entry that a management target names, without its catalog
// status: once the target has picked it, whether it was active or
// overridden no longer decides anything, so it is not carried along.
struct TargetedCatalogEntry {
    std::string id{};
    records::SkillManifest manifest{};
    std::filesystem::path skill_root{};
    records::SkillVersion version{};
    records::SkillSource source{};
    records::SkillManagementScope scope = records::SkillManagementScope::Global;
    bool enabled = true;
    records::SkillTrust trust = records::SkillTrust::NeedsReview;

    friend bool operator==(const TargetedCatalogEntry&, const TargetedCatalogEntry&) = default;
};

// The entries whose scope, name (the manifest's) and id all equal the
// target's, compared byte for byte, in catalog order. Active and overridden
// entries are both candidates. The caller judges zero or several matches.
std::vector<TargetedCatalogEntry> select_target_catalog_entries(std::vector<records::SkillCatalogEntry> entries,
                                                                const protocol::SkillManagementTarget& target);

// The entries of a repository tree listing whose path is "SKILL.md" or ends
// with "/SKILL.md" (letter case matters), in listing order, whatever their
// type.
std::vector<records::TreeEntry> select_skill_manifest_entries(std::vector<records::TreeEntry> entries);

// The journal of each listed session, read leniently (damaged lines skipped
// with their warning on standard error), in the order of `sessions`. The
// first session that cannot be read ends the walk with its error, and
// nothing read before it is returned.
StoreResult<std::vector<std::vector<records::SessionEvent>>> load_listed_session_journals(
    const SessionStore& store, std::vector<records::SessionMetadata> sessions);

}  // namespace session
