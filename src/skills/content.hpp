#pragma once
// A skill folder's content: the files it holds, their checksum, and the two
// tree walks uninstall needs.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "skills/errors.hpp"

namespace skills {

inline constexpr std::size_t kMaxSkillFiles = 256;
inline constexpr std::size_t kMaxSkillContentBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kProvenanceFileName = ".moradel-provenance.json";

struct SkillFile {
    std::string path{};      // relative to the skill folder, "/"-joined, invalid UTF-8 replaced
    std::string contents{};

    friend bool operator==(const SkillFile&, const SkillFile&) = default;
};

// Appends the regular files below `folder` (paths relative to `base`) to
// `files`, skipping every ".moradel-provenance.json" with what lies below it.
// A link, FIFO, socket or device anywhere: UnsafeEntry. More than 256 files
// or 10 MiB in all (the list's earlier files included): InvalidContent.
std::expected<void, SkillManagementError> collect_skill_files(const std::filesystem::path& base,
                                                              const std::filesystem::path& folder,
                                                              std::vector<SkillFile>& files);

// SHA-256 over the files sorted by path bytes, each fed as: path length
// (u64 big-endian), path, content length (u64 big-endian), content.
std::string checksum_of_files(std::vector<SkillFile> files);

// The checksum of a skill folder's content: 64 lowercase hex digits.
std::expected<std::string, SkillManagementError> compute_skill_checksum(const std::filesystem::path& skill_folder);

// Fails with UnsafeEntry at the first link anywhere below (or at) `path`.
std::expected<void, SkillManagementError> verify_no_symlinks(const std::filesystem::path& path);

// Removes a tree depth first, checking every folder for links again before
// it is removed.
std::expected<void, SkillManagementError> remove_skill_tree(const std::filesystem::path& path);

}  // namespace skills
