/*
 * Answers the methods that list the skill catalog or manage one skill. List and refresh read the
 * catalog from the resolved roots. The management handlers go through run_management, which
 * resolves the roots, checks the params and then calls the handler's own lambda with the checked
 * request; small helpers turn the library's result into an answer. Nothing is kept between calls:
 * the roots are resolved afresh for each request.
 */
#include "server/skills/skill_methods.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "protocol/error_codes.hpp"
#include "server/server_state.hpp"
#include "skills/management.hpp"

namespace server {
namespace {

using protocol::error_code::kInternalError;
using protocol::error_code::kInvalidParams;

// The one mapping for errors of the management library: the internal error code with the error's
// own text.
MethodOutcome management_failure(const skills::SkillManagementError& error) {
    return method_error(kInternalError, error.display());
}

// Building the JSON can fail too, so the value arrives as a result and a record error becomes an
// internal error.
MethodOutcome json_or_failure(std::expected<json::Value, records::SkillRecordError> value) {
    if (!value) return method_error(kInternalError, std::string(records::to_string(value.error())));
    return std::move(*value);
}

MethodOutcome list_catalog(const ServerState& state) {
    auto roots = resolve_skill_directories(state);
    // Here unresolved roots are an internal error, while the management methods report the same
    // failure as invalid params.
    if (!roots) return method_error(kInternalError, roots.error());
    return json_or_failure(skills::catalog_list_value(skills::list_skills(*roots)));
}

// What every method of the management group reads before it acts.
struct ManagementRequest {
    // The request holds its own roots and target, so the lambdas depend neither on the params nor
    // on the server state.
    skills::SkillRoots roots;
    skills::SkillManagementTarget target;
    bool user_initiated = false;
};

// Stops at the first failure, in the order roots, params, skill id. A request with unreadable
// params and unresolvable roots therefore hears about the roots.
std::expected<ManagementRequest, MethodOutcome> read_management_request(const ServerState& state,
                                                                        const protocol::ProtocolRequest& request,
                                                                        const ManagementParams& params) {
    auto roots = resolve_skill_directories(state);
    if (!roots) return std::unexpected(invalid_params(roots.error()));
    if (!params) return std::unexpected(invalid_params(params.error()));
    const protocol::SkillManagementParams& read = *params;
    // Only the id is checked here; the name and scope go to the library as they were read.
    if (!skills::is_valid_identity_text(read.target.id)) {
        return std::unexpected(invalid_params(invalid_skill_id_message()));
    }
    // The flag comes from the raw request and not from the parsed params, which is why the request
    // is passed all the way down to here.
    return ManagementRequest{
        .roots = std::move(*roots),
        .target = skills::SkillManagementTarget{.id = read.target.id, .name = read.target.name, .scope = read.target.scope},
        .user_initiated = request.params.member_is_true("user_initiated"),
    };
}

// Reads the request, runs `operation` and turns its result into the answer.
template <class Operation>
MethodOutcome run_management(const ServerState& state, const protocol::ProtocolRequest& request,
                             const ManagementParams& params, Operation operation) {
    // `operation` runs only when every check has passed, so a handler's lambda needs no checks of
    // its own.
    auto read = read_management_request(state, request, params);
    if (!read) return std::move(read.error());
    return operation(*read);
}

// Shared by enable, disable and the two trust methods, which all yield a state change.
MethodOutcome state_change_answer(std::expected<skills::SkillStateChange, skills::SkillManagementError> change) {
    if (!change) return management_failure(change.error());
    return skills::state_change_value(*change);
}

// Two steps can fail: getting the view, and then turning it into JSON. Both end as internal
// errors.
MethodOutcome view_answer(std::expected<skills::SkillManagementView, skills::SkillManagementError> view) {
    if (!view) return management_failure(view.error());
    return json_or_failure(skills::view_value(*view));
}

}  // namespace

std::expected<skills::SkillRoots, std::string> resolve_skill_directories(const ServerState& state) {
    // Stays empty when no workspace root is set; the roots are then resolved without a workspace,
    // which is not in itself an error here.
    std::optional<std::filesystem::path> workspace;
    if (state.workspace_root) workspace = std::filesystem::path(*state.workspace_root);
    auto roots = skills::resolve_skill_roots(workspace);
    if (!roots) return std::unexpected("Could not resolve skill directories: " + roots.error().display());
    return std::move(*roots);
}

// Takes its ending from the library's own InvalidIdentity text, so the wording stays the same as
// elsewhere. Skill update in the GitHub methods uses this message as well.
std::string invalid_skill_id_message() {
    return "Invalid skill ID: " + skills::SkillError{skills::SkillErrorKind::InvalidIdentity}.display();
}

// The params have no effect on the result: the whole catalog is returned.
MethodOutcome handle_skills_list(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                 const protocol::SkillListParams& /*params*/) {
    return list_catalog(state);
}

// Does the same work as list, because no catalog is cached here that would have to be dropped
// first.
MethodOutcome handle_skills_refresh(ServerState& state, protocol::ProtocolRequest& /*request*/) {
    return list_catalog(state);
}

MethodOutcome handle_skills_details(ServerState& state, protocol::ProtocolRequest& request,
                                    const ManagementParams& params) {
    return run_management(state, request, params, [](const ManagementRequest& r) {
        return view_answer(skills::get_skill_details(r.roots, r.target));
    });
}

// Answers with the same kind of view as details, but gets it from the integrity check.
MethodOutcome handle_skills_integrity_check(ServerState& state, protocol::ProtocolRequest& request,
                                            const ManagementParams& params) {
    return run_management(state, request, params, [](const ManagementRequest& r) {
        return view_answer(skills::check_skill_integrity(r.roots, r.target));
    });
}

// The return type is spelled out because the two returns could otherwise deduce different types if
// a helper changed.
MethodOutcome handle_skills_review(ServerState& state, protocol::ProtocolRequest& request,
                                   const ManagementParams& params) {
    return run_management(state, request, params, [](const ManagementRequest& r) -> MethodOutcome {
        auto review = skills::review_skill(r.roots, r.target);
        if (!review) return management_failure(review.error());
        return json_or_failure(skills::review_value(*review));
    });
}

// Enable and disable are one library call with opposite flags.
MethodOutcome handle_skills_enable(ServerState& state, protocol::ProtocolRequest& request,
                                   const ManagementParams& params) {
    return run_management(state, request, params, [](const ManagementRequest& r) {
        return state_change_answer(skills::set_skill_enabled(r.roots, r.target, true));
    });
}

MethodOutcome handle_skills_disable(ServerState& state, protocol::ProtocolRequest& request,
                                    const ManagementParams& params) {
    return run_management(state, request, params, [](const ManagementRequest& r) {
        return state_change_answer(skills::set_skill_enabled(r.roots, r.target, false));
    });
}

// Passes on whether the user started the request, as revoke and uninstall do; the other management
// handlers do not use that flag. The decision about it is left to the library.
MethodOutcome handle_skills_trust_approve(ServerState& state, protocol::ProtocolRequest& request,
                                          const ManagementParams& params) {
    return run_management(state, request, params, [](const ManagementRequest& r) {
        return state_change_answer(skills::approve_skill_trust(r.roots, r.target, r.user_initiated));
    });
}

MethodOutcome handle_skills_trust_revoke(ServerState& state, protocol::ProtocolRequest& request,
                                         const ManagementParams& params) {
    return run_management(state, request, params, [](const ManagementRequest& r) {
        return state_change_answer(skills::revoke_skill_trust(r.roots, r.target, r.user_initiated));
    });
}

// The library returns nothing that the answer needs, so success is a fixed status object.
MethodOutcome handle_skills_uninstall(ServerState& state, protocol::ProtocolRequest& request,
                                      const ManagementParams& params) {
    return run_management(state, request, params, [](const ManagementRequest& r) -> MethodOutcome {
        auto removed = skills::uninstall_skill(r.roots, r.target, r.user_initiated);
        if (!removed) return management_failure(removed.error());
        return json::Value(json::Object{{"status", json::Value("uninstalled")}});
    });
}

}  // namespace server
