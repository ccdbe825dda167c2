#include "server/dispatcher.hpp"

#include <array>
#include <utility>

#include "platform/stderr_lines.hpp"
#include "protocol/error_codes.hpp"
#include "server/initialize.hpp"
#include "server/output.hpp"
#include "server/provider_methods.hpp"
#include "server/queue_methods.hpp"
#include "server/queue_steer.hpp"
#include "server/qa_budget_methods.hpp"
#include "server/session_compaction.hpp"
#include "server/session_methods.hpp"
#include "server/turn_admission.hpp"
#include "server/turn_control.hpp"
#include "server/user_requests.hpp"
#include "server/skill_github_methods.hpp"
#include "server/skill_methods.hpp"

namespace server {

namespace {

// Reads P with the refusal of Read (by default the record's own message)
// and hands it on as the method's parameters.
template <class P, std::expected<P, std::string> (*Read)(const json::Value&) = &protocol::read_params<P>>
ParamsRead read_as(const json::Value& params) {
    auto read = Read(params);
    if (!read) return std::unexpected(std::move(read.error()));
    return MethodParams(std::in_place_type<P>, std::move(*read));
}

// A queued prompt comes back through "turn/start" wrapped: its record is the
// member "request", beside the queue's own control members. A front end's
// request is the record itself.
std::expected<protocol::TurnStartParams, std::string> read_turn_start(const json::Value& params) {
    const json::Value* wrapped = params.find("request");
    return protocol::read_params<protocol::TurnStartParams>(wrapped != nullptr ? *wrapped : params);
}

// "session/list", "skills/refresh" and "qa_budget/status" never look at
// their params; "turn/cancel" picks a member out of them without a record
// (protocol::cancel_target_turn_id), so it has no refusal either.
constexpr std::array<MethodEntry, 40> kMethods{{
    {"initialize", &read_as<protocol::InitializeParams>, &handle_initialize},
    {"session/list", nullptr, &handle_session_list, true, true},
    {"session/open", &read_as<protocol::SessionOpenParams>, &handle_session_open},
    {"session/create", &read_as<protocol::SessionCreateParams>, &handle_session_create},
    {"session/rename", &read_as<protocol::SessionRenameParams>, &handle_session_rename},
    {"session/delete", &read_as<protocol::SessionDeleteParams>, &handle_session_delete},
    {"session/context_budget", &read_as<protocol::SessionContextBudgetParams>, &handle_session_context_budget},
    {"session/compact", &read_as<protocol::SessionCompactParams>, &handle_session_compact},
    {"provider/models", &read_as<protocol::ProviderModelsParams>, &handle_provider_models},
    {"provider/configure", &read_as<protocol::ProviderConfigureParams>, &handle_provider_configure},
    {"turn/start", &read_as<protocol::TurnStartParams, &read_turn_start>, &handle_turn_start, false},
    {"turn/steer", &read_as<protocol::TurnSteerParams>, &handle_turn_steer},
    {"turn/cancel", nullptr, &handle_turn_cancel},
    {"approval/respond", &read_as<protocol::ApprovalRespondParams>, &handle_approval_respond},
    {"user/input/respond", &read_as<protocol::UserInputRespondParams>, &handle_user_input_respond},
    {"queue/list", &read_as<protocol::QueueListParams>, &handle_queue_list, true, true},
    {"queue/edit", &read_as<protocol::QueueEditParams>, &handle_queue_edit},
    {"queue/remove", &read_as<protocol::QueueRemoveParams>, &handle_queue_remove},
    {"queue/reorder", &read_as<protocol::QueueReorderParams>, &handle_queue_reorder},
    {"queue/retry", &read_as<protocol::QueueRetryParams>, &handle_queue_retry},
    {"queue/steer", &read_as<protocol::QueueSteerParams>, &handle_queue_steer, false},
    {"skills/list", &read_as<protocol::SkillListParams>, &handle_skills_list},
    {"skills/refresh", nullptr, &handle_skills_refresh},
    {"skills/discover", &read_as<protocol::SkillInspectParams, &protocol::read_skill_discovery_params>,
     &handle_skills_discover},
    {"skills/inspect", &read_as<protocol::SkillInspectParams>, &handle_skills_inspect},
    {"skills/install", &read_as<protocol::SkillInstallParams>, &handle_skills_install},
    {"skills/update", &read_as<protocol::SkillUpdateParams>, &handle_skills_update},
    {"skills/cancel", &read_as<protocol::SkillCancelParams>, &handle_skills_cancel},
    {"skills/details", &read_as<protocol::SkillManagementParams>, &handle_skills_details},
    {"skills/enable", &read_as<protocol::SkillManagementParams>, &handle_skills_enable},
    {"skills/disable", &read_as<protocol::SkillManagementParams>, &handle_skills_disable},
    {"skills/review", &read_as<protocol::SkillManagementParams>, &handle_skills_review},
    {"skills/uninstall", &read_as<protocol::SkillManagementParams>, &handle_skills_uninstall},
    {"skills/integrity/check", &read_as<protocol::SkillManagementParams>, &handle_skills_integrity_check},
    {"skills/trust/approve", &read_as<protocol::SkillManagementParams>, &handle_skills_trust_approve},
    {"skills/trust/revoke", &read_as<protocol::SkillManagementParams>, &handle_skills_trust_revoke},
    {"qa_budget/enable", &read_as<protocol::QaBudgetEnableParams>, &handle_qa_budget_enable},
    {"qa_budget/status", nullptr, &handle_qa_budget_status},
    {"qa_budget/disable", &read_as<protocol::QaBudgetAuthorizationParams>, &handle_qa_budget_disable},
    {"qa_budget/reset_unused", &read_as<protocol::QaBudgetScopeParams>, &handle_qa_budget_reset_unused},
}};

// The common end of a method: the response trace and the response itself.
protocol::ProtocolMessage answer(const protocol::ProtocolRequest& request, MethodOutcome outcome,
                                 bool trace_result = true) {
    if (outcome) {
        if (trace_result) trace_success(request);
        return make_protocol_response(request.id, std::move(*outcome), std::nullopt);
    }
    MethodError& failure = outcome.error();
    trace_failure(request, failure);
    return make_protocol_response(request.id, std::nullopt, std::move(failure.error));
}

MethodOutcome method_not_found(const protocol::ProtocolRequest& request) {
    return std::unexpected(protocol::ProtocolError{protocol::error_code::kMethodNotFound,
                                                   "Method not found: " + request.method, std::nullopt});
}

}  // namespace

std::span<const MethodEntry> method_table() { return kMethods; }

const MethodEntry* find_method(std::string_view method) {
    for (const MethodEntry& entry : kMethods) {
        if (entry.name == method) return &entry;
    }
    return nullptr;
}

std::optional<protocol::ProtocolMessage> handle_request(ServerState& state, protocol::ProtocolRequest request) {
    trace_request(request);
    const MethodEntry* entry = find_method(request.method);
    if (entry == nullptr || entry->handler == nullptr) {
        auto reply = answer(request, method_not_found(request));
        end_request_trace();
        return reply;
    }
    // Read from a copy: the request keeps its params for the method.
    ParamsRead params = entry->read_params != nullptr ? entry->read_params(request.params) : ParamsRead(std::monostate{});
    MethodOutcome outcome = entry->handler(state, request, std::move(params));
    auto reply = answer(request, std::move(outcome), entry->traces_results);
    end_request_trace();
    return reply;
}

void trace_request(const protocol::ProtocolRequest& request) {
    platform::hold_stderr_line("[IPC] request " + request.id + " method=" + request.method);
}

void end_request_trace() { platform::release_held_stderr_line(); }

void trace_failure(const protocol::ProtocolRequest& request, const MethodError& failure) {
    if (!failure.traced) return;
    write_diagnostic_line("[IPC] response " + request.id + " method=" + request.method +
                          " status=error error=" + failure.error.message);
}

void trace_success(const protocol::ProtocolRequest& request) {
    write_diagnostic_line("[IPC] response " + request.id + " method=" + request.method + " status=ok");
}

MethodOutcome invalid_params(std::string message) {
    return method_error(protocol::error_code::kInvalidParams, std::move(message));
}

MethodOutcome method_error(std::int32_t code, std::string message, std::optional<json::Value> data) {
    return std::unexpected(MethodError(protocol::ProtocolError{code, std::move(message), std::move(data)}));
}

MethodOutcome untraced_error(std::int32_t code, std::string message, std::optional<json::Value> data) {
    return std::unexpected(MethodError(protocol::ProtocolError{code, std::move(message), std::move(data)}, false));
}

protocol::ProtocolMessage answer_unknown_method(const protocol::ProtocolRequest& request) {
    trace_request(request);
    auto reply = answer(request, method_not_found(request));
    end_request_trace();
    return reply;
}

}  // namespace server
