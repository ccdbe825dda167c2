/*
 * Answers the GitHub skill methods within the request itself, and cancels operations that run in
 * the background. Discover and inspect share prepare_lookup, install and update share
 * prepare_change; these helpers do the checks and build the client, and the handler then makes one
 * call into the skills library and turns its result into JSON. The order of the checks decides
 * which error a request with several faults receives. Cancel stands apart and works on the
 * operations recorded in the server state.
 */
#include "server/skills/skill_github_methods.hpp"

#include <string>
#include <utility>

#include "json/json.hpp"
#include "json/utf8.hpp"
#include "protocol/error_codes.hpp"
#include "server/server_state.hpp"
#include "server/skills/skill_methods.hpp"
#include "skills/github_install.hpp"
#include "skills/manifest.hpp"
#include "skills/operation_state.hpp"

namespace server {

namespace {

using protocol::error_code::kInternalError;
using protocol::error_code::kInvalidParams;
using protocol::error_code::kMethodNotFound;

// Discovery and inspection up to their GitHub call: the params, the user's
// origin, the source and the client.
struct InlineLookup {
    skills::GitHubSkillSource source;
    skills::GitHubClient client;
};

// Runs the checks in order and stops at the first failure. The caller supplies the refusal text
// because it is the one thing that differs between discovery and inspection.
std::expected<InlineLookup, MethodOutcome> prepare_lookup(const ServerState& state,
                                                          const protocol::SkillInspectParams& read,
                                                          std::string not_user_initiated) {
    // A request that does not come from the user is answered with the method-not-found code,
    // before its source is even looked at.
    if (!read.user_initiated) return std::unexpected(method_error(kMethodNotFound, std::move(not_user_initiated)));
    auto source = validate_source(read.source);
    if (!source) return std::unexpected(invalid_params(source.error().display()));
    auto client = state.github_client();
    // A client that cannot be built is an internal error, while a bad source is the fault of the
    // parameters.
    if (!client) return std::unexpected(method_error(kInternalError, client.error().display()));
    return InlineLookup{std::move(*source), std::move(*client)};
}

// Install and update up to their operation: roots first, then the params
// (the caller picks its record), then the source and the client.
struct InlineChange {
    skills::SkillRoots roots;
    skills::GitHubSkillSource source;
    skills::GitHubClient client;
};

// Failures of install and update share the internal error code; only the text tells them apart.
MethodOutcome change_failure(const skills::SkillManagementError& error) {
    return method_error(kInternalError, error.display());
}

// Params cannot be deduced by name from a lambda, so the callers spell it out. `check` returns an
// answer to refuse the request, or nothing to let it go on, and it runs before the source is
// validated.
template <class Params, class Check>
std::expected<InlineChange, MethodOutcome> prepare_change(const ServerState& state,
                                                          const std::expected<Params, std::string>& params,
                                                          Check check) {
    auto roots = resolve_skill_directories(state);
    if (!roots) return std::unexpected(invalid_params(std::move(roots.error())));
    // The params arrive as a result that may hold a read error, so that a failure to resolve the
    // roots can be reported first. Reading them earlier would change which error wins.
    if (!params) return std::unexpected(invalid_params(params.error()));
    const Params& read = *params;
    if (auto refused = check(read)) return std::unexpected(std::move(*refused));
    auto source = validate_source(read.source);
    if (!source) return std::unexpected(invalid_params(source.error().display()));
    auto client = state.github_client();
    // As the installer itself would report a client it could not build.
    if (!client) return std::unexpected(change_failure(skills::wrap_installer_error(std::move(client.error()))));
    return InlineChange{std::move(*roots), std::move(*source), std::move(*client)};
}

}  // namespace

// Passes the four fields on unchanged; the rules for them live in the skills library. The callers
// choose how to report a failure.
std::expected<skills::GitHubSkillSource, skills::GitHubInstallError> validate_source(
    const protocol::GitHubSkillSourceParams& source) {
    return skills::validate_github_skill_source(source.owner, source.repository, source.requested_ref, source.path);
}

// Lists the path of each candidate file in the candidate's order and picks up the manifest text on
// the way.
json::Value build_skill_inspect_result(const skills::GitHubSkillCandidate& candidate) {
    json::Array files;
    std::string markdown;
    for (const skills::SkillFile& file : candidate.files) {
        files.emplace_back(file.path);
        // The whole path is compared, not its last part. With the files "SKILL.md" and
        // "docs/SKILL.md", both paths are listed but only the first one supplies the markdown.
        if (file.path == skills::kManifestFileName) {
            // The text goes into a JSON string, so contents that are not valid UTF-8 are converted
            // with loss instead of failing the request.
            markdown = json::is_valid_utf8(file.contents) ? file.contents : json::to_utf8_lossy(file.contents);
        }
    }
    return json::Value(json::Object{{"candidate", skills::candidate_value(candidate)},
                                    {"files", json::Value(std::move(files))},
                                    {"skill_markdown", json::Value(std::move(markdown))}});
}

// The answer covers the skills found in the repository, whereas inspect fetches a single candidate
// with its files.
MethodOutcome handle_skills_discover(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                   const protocol::SkillInspectParams& params) {
    auto lookup = prepare_lookup(state, params, "User-originated skill discovery is required");
    // The error is moved out of the local result, which is not used again.
    if (!lookup) return std::move(lookup.error());
    auto found = skills::discover_repository_skills_with_timeout(lookup->client, lookup->source);
    if (!found) return method_error(kInternalError, found.error().display());
    return skills::discovery_result_value(*found);
}

MethodOutcome handle_skills_inspect(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                   const protocol::SkillInspectParams& params) {
    auto lookup = prepare_lookup(state, params, "User-originated skill inspection is required");
    if (!lookup) return std::move(lookup.error());
    // Reported as an internal error even when the cause lies in the requested source, since the
    // source has already passed validation by now.
    auto candidate = skills::fetch_skill_candidate_with_timeout(lookup->client, lookup->source);
    if (!candidate) return method_error(kInternalError, candidate.error().display());
    return build_skill_inspect_result(*candidate);
}

MethodOutcome handle_skills_install(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                   const std::expected<protocol::SkillInstallParams, std::string>& params) {
    // Install has no check of its own between reading the params and validating the source, so
    // this one lets every request pass.
    auto change = prepare_change<protocol::SkillInstallParams>(
        state, params,
        [](const protocol::SkillInstallParams&) -> std::optional<MethodOutcome> { return std::nullopt; });
    if (!change) return std::move(change.error());
    // Safe to dereference only after the test above: prepare_change fails whenever the params hold
    // an error.
    const protocol::SkillInstallParams& read = *params;
    // Registered nowhere: an inline install cannot be cancelled.
    auto operation = skills::new_skill_operation_state();
    // Unlike discover and inspect, install does not test user_initiated here but hands it to the
    // installer.
    auto installed = skills::install_github_skill(change->roots, change->source, *operation, read.scope,
                                                  read.user_initiated, change->client);
    if (!installed) return change_failure(installed.error());
    return json::to_value(*installed);
}

// Differs from install in naming an existing skill as the target and in passing the commit the
// client expects.
MethodOutcome handle_skills_update(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                  const std::expected<protocol::SkillUpdateParams, std::string>& params) {
    auto change = prepare_change<protocol::SkillUpdateParams>(
        state, params, [](const protocol::SkillUpdateParams& read) -> std::optional<MethodOutcome> {
            // The id is checked before the source, so a request with both wrong is told about the
            // id.
            if (skills::is_valid_identity_text(read.target.id)) return std::nullopt;
            return untraced_error(kInvalidParams, invalid_skill_id_message());
        });
    if (!change) return std::move(change.error());
    const protocol::SkillUpdateParams& read = *params;
    const skills::SkillManagementTarget target{
        .id = read.target.id, .name = read.target.name, .scope = read.target.scope};
    // No operation state is passed, in contrast to install.
    auto updated = skills::update_github_skill(change->roots, target, change->source, read.expected_commit_sha,
                                               read.user_initiated, change->client);
    if (!updated) return change_failure(updated.error());
    return json::to_value(*updated);
}

MethodOutcome handle_skills_cancel(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                  const protocol::SkillCancelParams& params) {
    // The reference points into params, which outlives the call, so the id can be copied into the
    // answer at the end.
    const std::string& id = params.operation_id;
    if (json::trim_unicode_space(id).empty()) return invalid_params("A skills operation_id is required");

    // Stays in place when neither lookup finds the id; the request still succeeds.
    std::string status = "not_found";
    if (const auto active = state.active_skill_operations.find(id); active != state.active_skill_operations.end()) {
        // Waits while the operation promotes: that rename cannot be undone,
        // so the answer is how it ended.
        const SkillOperation& operation = *active->second;
        status = skills::to_string(skills::request_install_cancellation(*operation.state));
    } else if (const FinishedSkillOperation* finished = find_finished_skill_operation(state, id)) {
        // The history stores the end as a plain flag, which is turned back into the enum to get
        // the same status words as for an active operation.
        status = skills::to_string(static_cast<skills::SkillOperationStatus>(finished->end_flag));
    }
    return json::Value(json::Object{{"operation_id", json::Value(id)}, {"status", json::Value(std::move(status))}});
}

}  // namespace server
