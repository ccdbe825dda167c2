#pragma once
// Reading skills out of a public repository without touching the disk:
// discovery of every SKILL.md at the resolved commit, and the download of one
// skill folder as a checked candidate. Both run under a whole-operation
// deadline and within fixed size limits; the cancellable forms also stop at
// once when the operation's cancellation is requested.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "skills/content.hpp"
#include "skills/errors.hpp"
#include "skills/github.hpp"
#include "skills/operation_state.hpp"

namespace skills {

inline constexpr std::uint64_t kMaxTreeBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxDiscoveredManifests = 64;
inline constexpr std::uint64_t kMaxDownloadedFileBytes = 1024 * 1024;
// A candidate within these is one the catalog can load once installed.
inline constexpr std::size_t kMaxCandidateFiles = kMaxSkillFiles;
inline constexpr std::uint64_t kMaxCandidateBytes = kMaxSkillContentBytes;

struct TreeEntry {
    std::string path;
    std::string mode;
    std::string type;
    std::optional<std::uint64_t> size;
    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct TreeResponse {
    std::vector<TreeEntry> tree;
    bool truncated = false;
    friend bool operator==(const TreeResponse&, const TreeResponse&) = default;
};

struct DiscoveredSkill {
    std::string path;  // the folder holding SKILL.md; "" at the root
    std::string name;
    std::string description;
    friend bool operator==(const DiscoveredSkill&, const DiscoveredSkill&) = default;
};

struct SkillDiscoveryResult {
    std::string commit_sha;
    std::vector<DiscoveredSkill> skills;  // in byte order of their SKILL.md paths; never empty
    friend bool operator==(const SkillDiscoveryResult&, const SkillDiscoveryResult&) = default;
};

struct GitHubSkillCandidate {
    std::string manifest_name;
    std::string description;
    std::string commit_sha;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    std::string checksum_sha256;
    std::vector<SkillFile> files;  // sorted by path bytes; not part of the JSON form
    friend bool operator==(const GitHubSkillCandidate&, const GitHubSkillCandidate&) = default;
};

// {"commit_sha", "skills": [{"description", "name", "path"}, ...]}
json::Value discovery_result_value(const SkillDiscoveryResult& result);
// {"checksum_sha256", "commit_sha", "description", "file_count", "manifest_name", "total_bytes"}
json::Value candidate_value(const GitHubSkillCandidate& candidate);

// The stop token abandons the operation (its request in flight with it);
// what it then returns is the caller's to replace.
std::expected<SkillDiscoveryResult, GitHubInstallError> discover_repository_skills(const GitHubClient& client,
                                                                                   const GitHubSkillSource& source,
                                                                                   std::stop_token stop = {});
std::expected<GitHubSkillCandidate, GitHubInstallError> fetch_skill_candidate(const GitHubClient& client,
                                                                              const GitHubSkillSource& source,
                                                                              std::stop_token stop = {});

// Under the client's operation deadline (120 s): past it, TimedOut.
std::expected<SkillDiscoveryResult, GitHubInstallError> discover_repository_skills_with_timeout(
    const GitHubClient& client, const GitHubSkillSource& source, std::stop_token stop = {});
std::expected<GitHubSkillCandidate, GitHubInstallError> fetch_skill_candidate_with_timeout(
    const GitHubClient& client, const GitHubSkillSource& source, std::stop_token stop = {});

// The timed forms raced against the operation's cancellation request: once
// cancellation is requested the work is dropped at once and the answer is
// Cancelled. The stop token (shutdown) ends the work the same way.
std::expected<SkillDiscoveryResult, GitHubInstallError> discover_repository_skills_or_cancel(
    SkillOperationState& operation, const GitHubClient& client, const GitHubSkillSource& source,
    std::stop_token stop = {});
std::expected<GitHubSkillCandidate, GitHubInstallError> fetch_skill_candidate_or_cancel(
    SkillOperationState& operation, const GitHubClient& client, const GitHubSkillSource& source,
    std::stop_token stop = {});

// Relative paths valid and unique (the provenance file's name is refused in
// any component), each file at most 1 MiB, SKILL.md present, 10 MiB in all.
std::expected<void, GitHubInstallError> validate_candidate_files(const std::vector<SkillFile>& files);
std::string compute_candidate_checksum(const std::vector<SkillFile>& files);

}  // namespace skills
