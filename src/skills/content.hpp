#pragma once
// A skill folder's content: the files it holds, their checksum, and the two
// tree walks uninstall needs.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/beneath.hpp"
#include "skills/errors.hpp"
#include "skills/folder_at.hpp"

namespace skills {

inline constexpr std::size_t kMaxSkillFiles = 256;
inline constexpr std::size_t kMaxSkillContentBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kProvenanceFileName = ".moradel-provenance.json";

struct SkillFile {
    std::string path{};      // relative to the skill folder, "/"-joined, invalid UTF-8 replaced
    std::string contents{};

    friend bool operator==(const SkillFile&, const SkillFile&) = default;
};

// Appends the regular files beneath the opened skill folder (paths
// relative to it) to `files`, skipping every ".moradel-provenance.json"
// with what lies below it. Everything is listed, looked at and read through
// descriptors beneath the folder, never following a link. A link, FIFO,
// socket or device anywhere: UnsafeEntry. More than 256 files or 10 MiB in
// all (the list's earlier files included): InvalidContent.
std::expected<void, SkillManagementError> collect_skill_files(const platform::BeneathRoot& folder,
                                                              std::vector<SkillFile>& files);

// The skill folder at a path that held no link when discovery recorded it,
// and its scope root, opened once (open_recorded_skill_folder); a link met
// on the way now, swapped in since: UnsafeEntry.
std::expected<SkillFolder, SkillManagementError> open_recorded_skill(const std::filesystem::path& skill_folder);

// SHA-256 over the files sorted by path bytes, each fed as: path length
// (u64 big-endian), path, content length (u64 big-endian), content.
std::string checksum_of_files(std::vector<SkillFile> files);

// The checksum of a skill folder's content: 64 lowercase hex digits.
std::expected<std::string, SkillManagementError> compute_skill_checksum(const platform::BeneathRoot& folder);
// The same for the folder at a path, opened with open_recorded_skill.
std::expected<std::string, SkillManagementError> compute_skill_checksum(const std::filesystem::path& skill_folder);

// Fails with UnsafeEntry at the first link anywhere below (or at) `path`.
std::expected<void, SkillManagementError> verify_no_symlinks(const std::filesystem::path& path);

// Removes a tree depth first, checking every folder for links again before
// it is removed.
std::expected<void, SkillManagementError> remove_skill_tree(const std::filesystem::path& path);

}  // namespace skills
