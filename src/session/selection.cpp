/*
 * Filters catalog entries and tree listings in one pass, moving matches out of lists passed by
 * value, and loads whole journals for a list of sessions. The three functions share no state, and
 * an empty input gives an empty result.
 */
#include "session/selection.hpp"

#include <string_view>
#include <utility>

#include "platform/try.hpp"

namespace session {

namespace {

constexpr std::string_view kManifestName = "SKILL.md";
constexpr std::string_view kNestedManifestSuffix = "/SKILL.md";

bool names_skill_manifest(std::string_view path) {
    // The suffix keeps its slash so that only a whole file name matches: "a/SKILL.md" passes,
    // "MYSKILL.md" does not.
    return path == kManifestName || (path.size() > kManifestName.size() && path.ends_with(kNestedManifestSuffix));
}

}  // namespace

std::vector<TargetedCatalogEntry> select_target_catalog_entries(std::vector<records::SkillCatalogEntry> entries,
                                                                const protocol::SkillManagementTarget& target) {
    std::vector<TargetedCatalogEntry> selected;
    for (records::SkillCatalogEntry& entry : entries) {
        // All three fields are compared before the moves below empty the entry's strings.
        if (entry.scope != target.scope || entry.manifest.name != target.name || entry.id != target.id) continue;
        selected.push_back(TargetedCatalogEntry{
            .id = std::move(entry.id),
            .manifest = std::move(entry.manifest),
            .skill_root = std::move(entry.skill_root),
            .version = std::move(entry.version),
            .source = std::move(entry.source),
            .scope = entry.scope,
            .enabled = entry.enabled,
            .trust = entry.trust,
        });
    }
    return selected;
}

std::vector<records::TreeEntry> select_skill_manifest_entries(std::vector<records::TreeEntry> entries) {
    std::vector<records::TreeEntry> selected;
    for (records::TreeEntry& entry : entries) {
        if (names_skill_manifest(entry.path)) selected.push_back(std::move(entry));
    }
    return selected;
}

StoreResult<std::vector<std::vector<records::SessionEvent>>> load_listed_session_journals(
    const SessionStore& store, std::vector<records::SessionMetadata> sessions) {
    std::vector<std::vector<records::SessionEvent>> journals;
    journals.reserve(sessions.size());
    for (const records::SessionMetadata& session : sessions) {
        // Only the events are kept from each load. A failure returns at once instead of skipping
        // the session, so on success journals[i] belongs to sessions[i].
        journals.push_back(VEZ_TRY(store.load_events(session.session_id)).events);
    }
    return journals;
}

}  // namespace session
