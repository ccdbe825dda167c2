#pragma once
// The rules a skill manifest obeys: the name rule, its display form and the
// checks of a whole manifest.

#include <expected>
#include <string>
#include <string_view>

#include "records/skill_records.hpp"
#include "skills/errors.hpp"

namespace skills {

// 1 to 64 characters, no edge hyphen, no "--"; each character a hyphen, a
// lowercase alphabetic character, or a numeric one that is not alphabetic.
bool is_valid_skill_name(std::string_view name);

// The name itself when it obeys the rule, else "(invalid)".
std::string display_skill_name(std::string_view name);

// Name rule, then description (non-blank, at most 1024 characters), then
// compatibility (non-blank, at most 500 characters) when present.
std::expected<void, SkillError> validate_skill_manifest(const records::SkillManifest& manifest);

}  // namespace skills
