#pragma once
// Skills in a turn: the catalog text the model sees, activating a skill into
// the turn's context, serving its resource files, and the skill events the
// turn records.
//
// A turn's road through here:
//   auto roots = resolve_skill_roots(workspace_root);
//   SkillCatalogCache cache(*roots);
//   auto effective = rediscover_skill_catalog(cache, *roots);
//   std::string text = render_skill_catalog_text(*effective);
//   auto active = activate_catalog_skill(cache, entry, /*agent_selected=*/true);
//   std::string block = render_active_skill_block(*active);
//   auto resource = read_skill_resource(active->entry, "references/guide.md");
//   auto event = make_skill_event_record(name, entry, turn_id, session_id);

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/skill_records.hpp"
#include "session/telemetry.hpp"
#include "skills/catalog.hpp"
#include "skills/errors.hpp"

namespace skills {

inline constexpr std::size_t kCatalogTextLimit = 8192;
inline constexpr std::size_t kSkillResourceLimit = 65'536;
inline constexpr std::string_view kCatalogOmissionLine = "[Remaining catalog entries omitted to bound context.]\n";

struct ActiveSkill {
    records::SkillCatalogEntry entry{};  // as found in the catalog at activation
    std::string instructions{};          // the body of SKILL.md after the front matter

    friend bool operator==(const ActiveSkill&, const ActiveSkill&) = default;
};

// One line "- {name}: {description}\n" per entry while the text stays within
// 8,192 bytes, then the omission line. Line breaks and control characters of
// a description are folded to spaces, so a description cannot forge lines.
std::string render_skill_catalog_text(const std::vector<records::SkillCatalogEntry>& entries);

// Rediscovers the cache and activates the entry of the same identity. A
// skill the model asked for (agent_selected) must be trusted or built in;
// the user may select any skill that is active and enabled.
std::expected<ActiveSkill, SkillError> activate_catalog_skill(SkillCatalogCache& cache,
                                                              const records::SkillCatalogEntry& entry,
                                                              bool agent_selected);

// "[Active skill: {name} ({scope} scope)]\n" + the fixed guidance line +
// the instructions.
std::string render_active_skill_block(const ActiveSkill& skill);

// Whether `text` has the form render_active_skill_block gives: its heading
// line, then the fixed guidance line.
bool is_active_skill_block(std::string_view text);

// A file below "assets", "references" or "scripts" of an activated skill,
// never leaving the skill folder, at most 64 KiB of UTF-8.
std::expected<std::string, SkillError> read_skill_resource(const records::SkillCatalogEntry& entry,
                                                           const std::filesystem::path& relative_path);

// The record of a skill event: the display form of the requested name, and
// the scope and origin of the entry when there is one.
session::SkillEventRecord make_skill_event_record(std::string_view name, const records::SkillCatalogEntry* entry,
                                                  std::string turn_id, std::optional<std::string> session_id);

}  // namespace skills
