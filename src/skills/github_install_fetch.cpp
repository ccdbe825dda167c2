/*
 * Binds the GitHub download to the candidate-driven install and update, which then see just a
 * callable that yields a candidate or an error.
 */
#include "skills/github_install.hpp"

namespace skills {

// The request handler's entry points: the same install and update with the
// candidate downloaded from GitHub.

std::expected<records::InstallResult, SkillManagementError> install_github_skill(
    const SkillRoots& roots, const GitHubSkillSource& source, SkillOperationState& operation,
    records::SkillManagementScope scope, bool user_initiated, const GitHubClient& client,
    const InstallPhaseSink& phases) {
    // The captures are references to this call's arguments, so the callable must not be kept past
    // the return. No stop token is passed: what can end the download early is the operation's
    // cancellation or the deadline.
    const CandidateFetch fetch = [&] { return fetch_skill_candidate_or_cancel(operation, client, source); };
    return install_skill_candidate(roots, source, operation, scope, user_initiated, fetch, phases);
}

std::expected<records::UpdateResult, SkillManagementError> update_github_skill(
    const SkillRoots& roots, const SkillManagementTarget& target, const GitHubSkillSource& source,
    const std::optional<std::string>& expected_commit_sha, bool user_initiated, const GitHubClient& client) {
    // An update has no operation state to watch, so the deadline alone can cut the download short.
    const CandidateFetch fetch = [&] { return fetch_skill_candidate_with_timeout(client, source); };
    return update_skill_from_candidate(roots, target, source, expected_commit_sha, user_initiated, fetch);
}

}  // namespace skills
