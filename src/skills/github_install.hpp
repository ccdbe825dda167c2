#pragma once
// Installing a skill from GitHub into a skill root, and updating an installed
// one. Files are written into a staging folder inside the scope root under
// the scope's install lock, checked, and moved into place with one rename:
// nothing half-written is ever visible under the skill's name. An update
// keeps the old folder as a backup until the new one is in place.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/skill_records.hpp"
#include "skills/errors.hpp"
#include "skills/github.hpp"
#include "skills/github_repository.hpp"
#include "skills/identity.hpp"
#include "skills/management.hpp"
#include "skills/operation_state.hpp"

namespace skills {

// Where the candidate comes from. The request handler's fetch goes to
// GitHub (fetch_skill_candidate_or_cancel for an install,
// fetch_skill_candidate_with_timeout for an update); a cancellation that
// wins answers Cancelled.
using CandidateFetch = std::function<std::expected<GitHubSkillCandidate, GitHubInstallError>()>;

// Phases a background install reports: "fetching" (before the download),
// "validated", "staging", "promoting", "installed".
using InstallPhaseSink = std::function<void(std::string_view phase)>;

// Renames that tests make fail on purpose, where nothing on disk can make
// them fail (a failure between an update's backup and its promotion, which
// running as root cannot provoke through permissions): the next `count`
// promotion renames (a promotion, an update's restore of its backup) fail
// with `error_number` instead of running. Nothing but tests passes one.
struct PromotionFaults {
    int error_number = 0;
    int count = 0;
};

std::expected<records::InstallResult, SkillManagementError> install_skill_candidate(
    const SkillRoots& roots, const GitHubSkillSource& source, SkillOperationState& operation,
    records::SkillManagementScope scope, bool user_initiated, const CandidateFetch& fetch,
    const InstallPhaseSink& phases = {}, PromotionFaults* faults = nullptr);

// The same with the candidate fetched from GitHub through `client`, raced
// against the operation's cancellation.
std::expected<records::InstallResult, SkillManagementError> install_github_skill(
    const SkillRoots& roots, const GitHubSkillSource& source, SkillOperationState& operation,
    records::SkillManagementScope scope, bool user_initiated, const GitHubClient& client,
    const InstallPhaseSink& phases = {});

std::expected<records::UpdateResult, SkillManagementError> update_skill_from_candidate(
    const SkillRoots& roots, const SkillManagementTarget& target, const GitHubSkillSource& source,
    const std::optional<std::string>& expected_commit_sha, bool user_initiated, const CandidateFetch& fetch,
    PromotionFaults* faults = nullptr);

std::expected<records::UpdateResult, SkillManagementError> update_github_skill(
    const SkillRoots& roots, const SkillManagementTarget& target, const GitHubSkillSource& source,
    const std::optional<std::string>& expected_commit_sha, bool user_initiated, const GitHubClient& client);

// PermissionDenied: DestinationNotWritable; anything else: Io.
GitHubInstallError installer_io_error(const platform::IoError& error);

}  // namespace skills
