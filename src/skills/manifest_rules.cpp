/*
 * Checks a manifest's name, description and compatibility text, using ICU character properties and
 * counting lengths in code points, not bytes. validate_skill_manifest applies the name rule first
 * and returns the first failure, while display_skill_name uses the same name rule to choose what
 * may be shown.
 */
#include "skills/manifest_rules.hpp"

#include <unicode/uchar.h>

#include "json/code_points.hpp"
#include "json/utf8.hpp"

namespace skills {
namespace {

constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxDescriptionChars = 1024;
constexpr std::size_t kMaxCompatibilityChars = 500;

// An alphabetic character is settled by its lowercase property alone, so "é" passes while "A" and
// letters without case fail. The number categories are reached only by characters that are not
// alphabetic, such as "5" or "½".
bool is_name_char(char32_t c) {
    if (c == U'-') return true;
    const auto cp = static_cast<UChar32>(c);
    const bool alphabetic = u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0;
    if (alphabetic) return u_hasBinaryProperty(cp, UCHAR_LOWERCASE) != 0;
    const auto category = u_charType(cp);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Empty text is blank too.
bool is_blank(std::string_view text) { return json::trim_unicode_space(text).empty(); }

}  // namespace

bool is_valid_skill_name(std::string_view name) {
    // Must precede the conversion to code points, which the later tests rely on.
    if (!json::is_valid_utf8(name)) return false;
    const std::u32string chars = json::to_code_points(name);
    if (chars.empty() || chars.size() > kMaxNameChars) return false;
    if (chars.front() == U'-' || chars.back() == U'-') return false;
    // Searching bytes is enough, as a hyphen byte never occurs inside a longer UTF-8 sequence.
    if (name.find("--") != std::string_view::npos) return false;
    for (const char32_t c : chars) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

std::string display_skill_name(std::string_view name) {
    return is_valid_skill_name(name) ? std::string(name) : std::string("(invalid)");
}

std::expected<void, SkillError> validate_skill_manifest(const records::SkillManifest& manifest) {
    if (!is_valid_skill_name(manifest.name)) return std::unexpected(SkillError{SkillErrorKind::InvalidName});
    if (is_blank(manifest.description) || json::count_code_points(manifest.description) > kMaxDescriptionChars) {
        return std::unexpected(SkillError{SkillErrorKind::InvalidDescription});
    }
    // An absent value passes, but one that is present and blank fails.
    if (manifest.compatibility &&
        (is_blank(*manifest.compatibility) || json::count_code_points(*manifest.compatibility) > kMaxCompatibilityChars)) {
        return std::unexpected(
            SkillError{SkillErrorKind::InvalidContent, "optional metadata value is outside the allowed limits"});
    }
    return {};
}

}  // namespace skills
