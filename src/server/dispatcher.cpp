/*
 * Binds the protocol's method names to typed bodies and carries one request from lookup to
 * response. The templates build table rows of plain function pointers at compile time: a reader
 * that turns JSON into a record inside the MethodParams variant, and an adapter that takes that
 * record out again and calls the body. Control runs from find_method through the row's reader and
 * handler to answer, which traces the outcome and builds the message, unless the body wrote its
 * own line. The table is constant, so requests share only the ServerState handed to the bodies. A
 * request trace opened by trace_request is closed by end_request_trace on each return path.
 */
#include "server/dispatcher.hpp"

#include <array>
#include <utility>

#include "platform/try.hpp"
#include "protocol/error_codes.hpp"
#include "server/initialize.hpp"
#include "server/output.hpp"
#include "server/configuration/provider_methods.hpp"
#include "server/queue/queue_methods.hpp"
#include "server/queue/queue_steer.hpp"
#include "server/configuration/qa_budget_methods.hpp"
#include "server/server_state.hpp"
#include "server/sessions/session_compaction.hpp"
#include "server/sessions/session_methods.hpp"
#include "server/turn/turn_start.hpp"
#include "server/turn/steer_and_cancel.hpp"
#include "server/frontend/approvals_and_user_input.hpp"
#include "server/skills/skill_github_methods.hpp"
#include "server/skills/skill_methods.hpp"

namespace server {

namespace {

// Reads P with the refusal of Read (by default the record's own message)
// and hands it on as the method's parameters.
template <class P, auto Read>
ParamsRead read_as(const json::Value& params) {
    // A failed read leaves the function here with its message as the error, so the variant below
    // is built only from a complete record.
    auto read = VEZ_TRY(Read(params));
    // The alternative is chosen by type, so P must occur exactly once in MethodParams or this does
    // not compile. Several methods may share a record, as the skill management ones do, because
    // the alternative tells the record and not the method.
    return MethodParams(std::in_place_type<P>, std::move(read));
}

// A check that wins over bad parameters: its refusal, or nothing.
using Gate = std::optional<MethodOutcome> (*)(const ServerState& state);

// Stands in for a missing gate, so call_typed can call Check without testing for null.
std::optional<MethodOutcome> no_gate(const ServerState& /*state*/) { return std::nullopt; }

// A body's outcome as the table's handler gives it back.
HandlerOutcome handler_outcome(MethodOutcome outcome) { return outcome; }
// The overload is picked by the body's return type. A failed streamed body has written no answer
// yet, so its error goes back as an ordinary outcome for the dispatcher to answer; only success
// becomes AnswerWritten.
HandlerOutcome handler_outcome(StreamedOutcome outcome) {
    if (!outcome) return MethodOutcome(std::unexpected(std::move(outcome.error())));
    return AnswerWritten{};
}

// The one adapter of a typed body: the gate (if any), then the refusal of
// bad parameters, then the body with its own record.
template <class P, auto Body, Gate Check>
HandlerOutcome call_typed(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params) {
    // The parameters were already read by the caller, but their refusal is not looked at until the
    // gate has passed. A "session/open" with bad parameters and no session store therefore reports
    // the missing store.
    if (auto refused = Check(state)) return std::move(*refused);
    if (!params) return invalid_params(std::move(params.error()));
    // std::get throws if the variant holds another record. The row builders pass the same P to
    // read_as and to this adapter, which keeps the two in step.
    return handler_outcome(Body(state, request, std::get<P>(std::move(*params))));
}

// A body that looks at a refusal itself gets the reading as its own type.
template <class P, auto Body>
HandlerOutcome call_lenient(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params) {
    // Rebuilds the reading with P in place of the variant. The error is constructed through
    // std::unexpect, so a message can't be mistaken for a value even for a P that could be made
    // from a string.
    const std::expected<P, std::string> read =
        params ? std::expected<P, std::string>(std::get<P>(std::move(*params)))
               : std::expected<P, std::string>(std::unexpect, std::move(params.error()));
    return handler_outcome(Body(state, request, read));
}

// Serves rows without a reader: the params argument holds only std::monostate, and a body that
// wants something from the JSON takes it from request.params itself.
template <auto Body>
HandlerOutcome call_readless(ServerState& state, protocol::ProtocolRequest& request, ParamsRead /*params*/) {
    return handler_outcome(Body(state, request));
}

// The flags of a row, with the same defaults as MethodEntry, so a registration names a set of
// flags only where it differs from a traced, ordinary answer.
struct Answering {
    bool traces_results = true;
    bool answered_from_memory = false;
    bool result_written = false;
};

// Each combination of arguments instantiates its own reader and adapter, which is how a body with
// its own parameter type fits the table's uniform signatures. The initializers follow the member
// order of MethodEntry, so reordering those members means changing this too.
template <class P, auto Body, auto Read = &protocol::read_params<P>, Gate Check = &no_gate>
constexpr MethodEntry typed(std::string_view name, Answering answering = {}) {
    return MethodEntry{name,
                       &read_as<P, Read>,
                       &call_typed<P, Body, Check>,
                       answering.traces_results,
                       answering.answered_from_memory,
                       answering.result_written};
}

// Template arguments are positional, so a gate can be given only after a reader; this names the
// default reader for it.
template <class P, auto Body, Gate Check>
constexpr MethodEntry gated(std::string_view name, Answering answering = {}) {
    return typed<P, Body, &protocol::read_params<P>, Check>(name, answering);
}

// Takes no flags: these rows keep the defaults of MethodEntry, and their refusals reach the body
// instead of becoming invalid_params here.
template <class P, auto Body, auto Read = &protocol::read_params<P>>
constexpr MethodEntry lenient(std::string_view name) {
    return MethodEntry{name, &read_as<P, Read>, &call_lenient<P, Body>};
}

// The null reader makes handle_request pass an empty reading, so such a method can't fail on its
// parameters before its body runs.
template <auto Body>
constexpr MethodEntry readless(std::string_view name, Answering answering = {}) {
    return MethodEntry{name, nullptr, &call_readless<Body>, answering.traces_results, answering.answered_from_memory};
}

// A queued prompt comes back through "turn/start" wrapped: its record is the
// member "request", beside the queue's own control members. A front end's
// request is the record itself.
std::expected<protocol::TurnStartParams, std::string> read_turn_start(const json::Value& params) {
    // The mere presence of "request" decides, whatever its type: {"request": X, ...} is read from
    // X, and a record without that member is read whole. A "request" of the wrong shape is thus
    // refused by the record's own reader.
    const json::Value* wrapped = params.find("request");
    return protocol::read_params<protocol::TurnStartParams>(wrapped != nullptr ? *wrapped : params);
}

using namespace protocol;

constexpr Answering kFromMemory{.traces_results = true, .answered_from_memory = true};
constexpr Answering kWrittenFromMemory{.traces_results = true, .answered_from_memory = true, .result_written = true};
// Turns off only the success trace made here. Failures still go to trace_failure, since answer
// does not consult the flag for them.
constexpr Answering kTracedByBody{.traces_results = false, .answered_from_memory = false};

// "session/list", "skills/refresh" and "qa_budget/status" never look at
// their params; "turn/cancel" picks a member out of them without a record
// (protocol::cancel_target_turn_id), so it has no refusal either.
constexpr std::array<MethodEntry, 40> kMethods{{
    typed<InitializeParams, &handle_initialize>("initialize"),
    readless<&handle_session_list>("session/list", kFromMemory),
    gated<SessionOpenParams, &handle_session_open, &session_store_missing>("session/open"),
    gated<SessionCreateParams, &handle_session_create, &session_store_missing>("session/create"),
    gated<SessionRenameParams, &handle_session_rename, &session_store_missing>("session/rename"),
    gated<SessionDeleteParams, &handle_session_delete, &session_store_missing>("session/delete"),
    gated<SessionContextBudgetParams, &handle_session_context_budget, &session_store_missing>(
        "session/context_budget"),
    gated<SessionCompactParams, &handle_session_compact, &session_store_missing>("session/compact"),
    typed<ProviderModelsParams, &handle_provider_models>("provider/models"),
    typed<ProviderConfigureParams, &handle_provider_configure>("provider/configure"),
    typed<TurnStartParams, &handle_turn_start, &read_turn_start>("turn/start", kTracedByBody),
    typed<TurnSteerParams, &handle_turn_steer>("turn/steer"),
    readless<&handle_turn_cancel>("turn/cancel"),
    typed<ApprovalRespondParams, &handle_approval_respond>("approval/respond"),
    typed<UserInputRespondParams, &handle_user_input_respond>("user/input/respond"),
    typed<QueueListParams, &handle_queue_list>("queue/list", kWrittenFromMemory),
    typed<QueueEditParams, &handle_queue_edit>("queue/edit"),
    typed<QueueRemoveParams, &handle_queue_remove>("queue/remove"),
    typed<QueueReorderParams, &handle_queue_reorder>("queue/reorder"),
    typed<QueueRetryParams, &handle_queue_retry>("queue/retry"),
    typed<QueueSteerParams, &handle_queue_steer>("queue/steer", kTracedByBody),
    typed<SkillListParams, &handle_skills_list>("skills/list"),
    readless<&handle_skills_refresh>("skills/refresh"),
    typed<SkillInspectParams, &handle_skills_discover, &read_skill_discovery_params>("skills/discover"),
    typed<SkillInspectParams, &handle_skills_inspect>("skills/inspect"),
    lenient<SkillInstallParams, &handle_skills_install>("skills/install"),
    lenient<SkillUpdateParams, &handle_skills_update>("skills/update"),
    typed<SkillCancelParams, &handle_skills_cancel>("skills/cancel"),
    lenient<SkillManagementParams, &handle_skills_details>("skills/details"),
    lenient<SkillManagementParams, &handle_skills_enable>("skills/enable"),
    lenient<SkillManagementParams, &handle_skills_disable>("skills/disable"),
    lenient<SkillManagementParams, &handle_skills_review>("skills/review"),
    lenient<SkillManagementParams, &handle_skills_uninstall>("skills/uninstall"),
    lenient<SkillManagementParams, &handle_skills_integrity_check>("skills/integrity/check"),
    lenient<SkillManagementParams, &handle_skills_trust_approve>("skills/trust/approve"),
    lenient<SkillManagementParams, &handle_skills_trust_revoke>("skills/trust/revoke"),
    typed<QaBudgetEnableParams, &handle_qa_budget_enable>("qa_budget/enable"),
    readless<&handle_qa_budget_status>("qa_budget/status"),
    typed<QaBudgetAuthorizationParams, &handle_qa_budget_disable>("qa_budget/disable"),
    typed<QaBudgetScopeParams, &handle_qa_budget_reset_unused>("qa_budget/reset_unused"),
}};

// The common end of a method: the response trace and the response itself.
protocol::ProtocolMessage answer(const protocol::ProtocolRequest& request, MethodOutcome outcome,
                                 bool trace_result = true, bool result_written = false) {
    if (outcome) {
        if (trace_result) trace_success(request);
        // Text is spliced in as finished JSON only when the result really is a string; any other
        // value takes the ordinary path below and is serialized as usual.
        if (result_written && outcome->is_string()) {
            return protocol::make_written_response(request.id, std::move(outcome->as_string()));
        }
        return make_protocol_response(request.id, std::move(*outcome), std::nullopt);
    }
    // A reference, because the trace must read the error before the return statement moves it into
    // the response.
    MethodError& failure = outcome.error();
    trace_failure(request, failure);
    return make_protocol_response(request.id, std::nullopt, std::move(failure.error));
}

// Returned as an outcome rather than a message, so an unknown method passes through answer and
// gets the same failure trace as any other error. For "foo/bar" the text is "Method not found:
// foo/bar".
MethodOutcome method_not_found(const protocol::ProtocolRequest& request) {
    return std::unexpected(protocol::ProtocolError{protocol::error_code::kMethodNotFound,
                                                   "Method not found: " + request.method, std::nullopt});
}

}  // namespace

std::span<const MethodEntry> method_table() { return kMethods; }

// Scans the rows in order and returns a pointer into the constant table, so the result stays valid
// for the life of the program.
const MethodEntry* find_method(std::string_view method) {
    for (const MethodEntry& entry : kMethods) {
        if (entry.name == method) return &entry;
    }
    return nullptr;
}

std::optional<protocol::ProtocolMessage> handle_request(ServerState& state, protocol::ProtocolRequest request) {
    trace_request(request);
    const MethodEntry* entry = find_method(request.method);
    // A row without a handler is treated like no row at all, before its parameters are read, so
    // bad parameters can't change the reply.
    if (entry == nullptr || entry->handler == nullptr) {
        auto reply = answer(request, method_not_found(request));
        end_request_trace();
        return reply;
    }
    // Read from a copy: the request keeps its params for the method.
    ParamsRead params = entry->read_params != nullptr ? entry->read_params(request.params) : ParamsRead(std::monostate{});
    // The body gets the request by mutable reference, yet the traces and the response still use it
    // afterwards, so a body must leave the id intact.
    HandlerOutcome outcome = entry->handler(state, request, std::move(params));
    // Reached only by a streamed body that succeeded, since handler_outcome turns its failures
    // into a MethodOutcome. That is why success can be traced without looking further.
    if (std::holds_alternative<AnswerWritten>(outcome)) {
        if (entry->traces_results) trace_success(request);
        end_request_trace();
        return std::nullopt;
    }
    auto reply = answer(request, std::get<MethodOutcome>(std::move(outcome)), entry->traces_results,
                        entry->result_written);
    // Closed only after the reply is built, because answer writes its trace lines while building
    // it.
    end_request_trace();
    return reply;
}

// Gives the same reply as the unknown branch of handle_request, but needs neither a ServerState
// nor a table lookup.
protocol::ProtocolMessage answer_unknown_method(const protocol::ProtocolRequest& request) {
    trace_request(request);
    auto reply = answer(request, method_not_found(request));
    end_request_trace();
    return reply;
}

}  // namespace server
