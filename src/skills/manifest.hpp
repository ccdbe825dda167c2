#pragma once
// SKILL.md: its YAML front matter parsed into a SkillManifest, and a skill
// folder loaded safely from disk.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/io_error.hpp"
#include "records/skill_records.hpp"

namespace skills {

// SKILL.md is never read or parsed beyond this many bytes.
inline constexpr std::size_t kSkillMarkdownLimit = 1'048'576;

// The manifest file at the top of every skill folder.
inline constexpr std::string_view kManifestFileName = "SKILL.md";

enum class SkillResourceKind : std::uint8_t { Scripts, References, Assets };

struct SkillResourceDirectory {
    SkillResourceKind kind = SkillResourceKind::Scripts;
    std::filesystem::path path{};

    friend bool operator==(const SkillResourceDirectory&, const SkillResourceDirectory&) = default;
};

struct SkillDocument {
    records::SkillManifest manifest{};
    std::array<SkillResourceDirectory, 3> resource_directories{};  // scripts, references, assets
    std::filesystem::path skill_directory{};
    std::filesystem::path skill_markdown_path{};
    std::optional<std::string> instructions{};  // only when asked for

    friend bool operator==(const SkillDocument&, const SkillDocument&) = default;
};

struct LoadedSkill {
    records::SkillCatalogEntry entry{};
    SkillDocument document{};
};

// A failed parse or load: its messages (in practice exactly one).
using SkillDiagnostics = std::vector<std::string>;

// Splits the text into front matter and instructions and validates the
// manifest. Reads no file.
std::expected<SkillDocument, SkillDiagnostics> parse_skill_markdown(std::string_view text,
                                                                    const std::filesystem::path& skill_directory,
                                                                    const std::filesystem::path& skill_markdown_path,
                                                                    bool keep_instructions);

// Reads an open file up to and including the closing "---" line (or until
// the first line when that is no delimiter), never beyond 1 MiB plus one
// byte.
std::expected<std::string, platform::IoError> read_front_matter_lines(int fd);

// Loads SKILL.md of a skill folder that must lie strictly inside
// approved_root, refusing links in the file's place.
std::expected<LoadedSkill, SkillDiagnostics> load_skill_directory(const std::filesystem::path& approved_root,
                                                                  const std::filesystem::path& skill_directory,
                                                                  records::SkillManagementScope scope,
                                                                  bool load_instructions);

// Loads SKILL.md of an opened skill folder, refusing links in the file's
// place; `path` is the folder's path as the caller named it when opening it.
std::expected<LoadedSkill, SkillDiagnostics> load_skill_folder(const platform::BeneathRoot& folder,
                                                               const std::filesystem::path& path,
                                                               records::SkillManagementScope scope,
                                                               bool load_instructions);

// Why a skill folder could not be opened beneath its root.
SkillDiagnostics skill_folder_unavailable(const platform::IoError& error);

// Parses downloaded SKILL.md bytes: the manifest or the first message.
std::expected<records::SkillManifest, std::string> parse_skill_manifest_text(std::string_view bytes);

}  // namespace skills
