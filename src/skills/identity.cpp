/*
 * Works out where skills live and forms the text that tells one skill from another. skill_identity
 * joins scope, name and source and passes the result through is_valid_identity_text, the same test
 * offered for ids that a client sends. build_skill_catalog_entry checks the manifest first, then
 * asks for the identity, and moves its arguments into the entry once both succeed. No state is
 * kept between calls; HOME is read again each time the roots are resolved.
 */
#include "skills/identity.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

#include "json/utf8.hpp"
#include "skills/manifest_rules.hpp"
#include "skills/paths.hpp"

namespace skills {
namespace {

constexpr std::size_t kMaxIdentityBytes = 256;

// The GitHub form carries the revision, so the same skill at another revision has another
// identity: repository o/r, subdirectory s and revision v1 give "github:o/r:s@v1".
std::string source_text(const records::SkillSource& source) {
    if (const auto* local = std::get_if<records::SkillSource::Local>(&source.kind)) {
        return "local:" + json::to_utf8_lossy(local->root.native());
    }
    if (const auto* github = std::get_if<records::SkillSource::GitHub>(&source.kind)) {
        return "github:" + github->repository + ":" + github->subdirectory + "@" + github->revision;
    }
    return "builtin:" + std::get<records::SkillSource::BuiltIn>(source.kind).package;
}

// Covers everything below 0x20 and the range 0x7F to 0x9F, so a newline is refused while 0xA0
// passes.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::expected<SkillRoots, SkillError> resolve_skill_roots(const std::optional<std::filesystem::path>& workspace_root) {
    const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read only
    if (home == nullptr) return std::unexpected(SkillError{SkillErrorKind::Io, "home directory is unavailable"});
    SkillRoots roots{.global = std::filesystem::path(home) / ".moradel-zaver" / "skills"};
    if (workspace_root) roots.workspace = *workspace_root / ".agents" / "skills";
    return roots;
}

bool same_roots(const SkillRoots& a, const SkillRoots& b) {
    if (!same_path(a.global, b.global)) return false;
    if (a.workspace.has_value() != b.workspace.has_value()) return false;
    // After the has_value test above, b has a workspace whenever a does, so both can be
    // dereferenced; two absent workspaces count as equal.
    return !a.workspace || same_path(*a.workspace, *b.workspace);
}

std::filesystem::path approved_base(const std::filesystem::path& root) {
    const std::filesystem::path parent = root.parent_path();
    if (parent.empty() || parent == root) return root;
    const std::filesystem::path grandparent = parent.parent_path();
    // "/home/u/.agents/skills" gives "/home/u". For "/skills" the parent "/" is its own parent, so
    // the root itself is returned, as it is for the relative "a/b", whose grandparent is empty.
    if (grandparent.empty() || grandparent == parent) return root;
    return grandparent;
}

std::string_view scope_label(records::SkillManagementScope scope) {
    return scope == records::SkillManagementScope::Global ? "global" : "workspace";
}

bool is_valid_identity_text(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdentityBytes) return false;
    for (const char32_t c : json::to_code_points(id)) {
        if (is_control(c)) return false;
    }
    return true;
}

std::expected<std::string, SkillError> skill_identity(records::SkillManagementScope scope, std::string_view name,
                                                      const records::SkillSource& source) {
    std::string id = std::string(scope_label(scope)) + ":" + std::string(name) + ":" + source_text(source);
    if (!is_valid_identity_text(id)) return std::unexpected(SkillError{SkillErrorKind::InvalidIdentity});
    return id;
}

std::expected<records::SkillCatalogEntry, SkillError> build_skill_catalog_entry(
    records::SkillManifest manifest, records::SkillManagementScope scope, records::SkillSource source,
    records::SkillVersion version, records::SkillTrust trust, std::filesystem::path skill_root) {
    if (auto valid = validate_skill_manifest(manifest); !valid) return std::unexpected(valid.error());
    // The identity reads manifest.name and source, so it must be formed before both are moved into
    // the entry.
    auto id = skill_identity(scope, manifest.name, source);
    if (!id) return std::unexpected(id.error());
    return records::SkillCatalogEntry{
        .id = std::move(*id),
        .manifest = std::move(manifest),
        .skill_root = std::move(skill_root),
        .version = std::move(version),
        .source = std::move(source),
        .scope = scope,
        .enabled = true,
        .trust = trust,
        .status = records::SkillCatalogStatus::Active,
    };
}

}  // namespace skills
