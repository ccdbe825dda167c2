#pragma once
// The two skill roots and the identity that names one skill.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "records/skill_records.hpp"
#include "skills/errors.hpp"

namespace skills {

struct SkillRoots {
    std::filesystem::path global{};                    // HOME/.moradel-zaver/skills
    std::optional<std::filesystem::path> workspace{};  // WORKSPACE/.agents/skills

    friend bool operator==(const SkillRoots&, const SkillRoots&) = default;
};

// Both roots from HOME and the optional workspace root; nothing is created
// or tested. No HOME: Io "home directory is unavailable".
std::expected<SkillRoots, SkillError> resolve_skill_roots(const std::optional<std::filesystem::path>& workspace_root);

// Component-wise equality of both roots.
bool same_roots(const SkillRoots& a, const SkillRoots& b);

// The folder a root belongs to: its parent's parent (the home folder or the
// workspace), or the root itself when it has no grandparent.
std::filesystem::path approved_base(const std::filesystem::path& root);

std::string_view scope_label(records::SkillManagementScope scope);

// "{scope}:{name}:{source text}", or InvalidIdentity when the text is empty,
// longer than 256 bytes or holds a control character.
std::expected<std::string, SkillError> skill_identity(records::SkillManagementScope scope, std::string_view name,
                                                      const records::SkillSource& source);

// Whether an identity text (as given by a client) has the form an identity
// may have: 1 to 256 bytes, no control characters.
bool is_valid_identity_text(std::string_view id);

// Validates the manifest, forms the identity and builds an enabled, active
// entry.
std::expected<records::SkillCatalogEntry, SkillError> build_skill_catalog_entry(
    records::SkillManifest manifest, records::SkillManagementScope scope, records::SkillSource source,
    records::SkillVersion version, records::SkillTrust trust, std::filesystem::path skill_root);

}  // namespace skills
