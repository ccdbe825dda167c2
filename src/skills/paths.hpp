#pragma once
// Path questions the skill code asks again and again.

#include <filesystem>
#include <optional>

namespace skills {

// The path with every link, "." and ".." resolved, or nothing when the
// system cannot resolve it (typically because it does not exist).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Whether `inner` lies inside `outer`: outer's components are a prefix of
// inner's (equal paths count as inside).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Component-wise equality (so "a//b" equals "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace skills
