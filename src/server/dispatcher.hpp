#pragma once
// The request dispatcher: traces each request on standard error, selects the
// method by its exact name, reads the method's parameters and turns the
// method's outcome into the one response. Methods plug into the method table
// (dispatcher.cpp); until a method's body exists it answers exactly as an
// unknown method does, whatever its parameters.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "protocol/initialize_params.hpp"
#include "protocol/message.hpp"
#include "protocol/provider_params.hpp"
#include "protocol/qa_budget_params.hpp"
#include "protocol/session_params.hpp"
#include "protocol/skill_params.hpp"
#include "protocol/turn_params.hpp"
#include "server/method_outcome.hpp"
#include "server/request_trace.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

// A method's parameters once read: its own record, or nothing for a method
// that reads none.
using MethodParams =
    std::variant<std::monostate, protocol::InitializeParams, protocol::SessionOpenParams, protocol::SessionCreateParams,
                 protocol::SessionRenameParams, protocol::SessionDeleteParams, protocol::SessionContextBudgetParams,
                 protocol::SessionCompactParams, protocol::ProviderModelsParams, protocol::ProviderConfigureParams,
                 protocol::TurnStartParams, protocol::TurnSteerParams, protocol::ApprovalRespondParams,
                 protocol::UserInputRespondParams, protocol::QueueListParams, protocol::QueueEditParams,
                 protocol::QueueRemoveParams, protocol::QueueReorderParams, protocol::QueueRetryParams,
                 protocol::QueueSteerParams, protocol::SkillListParams, protocol::SkillInspectParams,
                 protocol::SkillInstallParams, protocol::SkillUpdateParams, protocol::SkillCancelParams,
                 protocol::SkillManagementParams, protocol::QaBudgetEnableParams,
                 protocol::QaBudgetAuthorizationParams, protocol::QaBudgetScopeParams>;

// The record, or the whole -32602 message in the method's own words.
using ParamsRead = std::expected<MethodParams, std::string>;

// Reads a method's record from the request's params, which stay untouched
// (some methods look at them again).
using ParamsReader = ParamsRead (*)(const json::Value& params);

// What the table's handler of a method gives back: the outcome to answer,
// or word that the body wrote its answer line itself (StreamedOutcome).
using HandlerOutcome = std::variant<MethodOutcome, AnswerWritten>;

// A method as the table calls it: the outcome of reading in, the answer
// out. Bodies are registered typed (dispatcher.cpp): one adapter takes the
// record out of the variant and answers a refusal with invalid_params, so a
// body receives its own record; a body that must report something else
// ahead of bad parameters (a missing session store, unresolvable skill
// roots) receives the reading as std::expected and decides itself. A body
// that returns a StreamedOutcome writes its own answer line.
using MethodHandler = HandlerOutcome (*)(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);

struct MethodEntry {
    std::string_view name;
    ParamsReader read_params = nullptr;  // none: the method reads no record
    MethodHandler handler = nullptr;     // none yet: answered as an unknown method
    // Off for a method whose results are answered without the response
    // trace line; a result that needs it writes it with trace_success.
    bool traces_results = true;
    // On for a method answered from what the server holds in memory,
    // without waiting on anything: the main loop may batch its answers.
    bool answered_from_memory = false;
    // On for a method whose result is a text value holding the answer
    // already written as compact JSON (written_result): the text is the
    // "result" member as it is.
    bool result_written = false;
};

// Every method name of the protocol, each once.
std::span<const MethodEntry> method_table();

// The entry whose name equals `method` byte for byte, if any.
const MethodEntry* find_method(std::string_view method);

// Answers one request. Every failure becomes an error response; no line to
// write is reported as std::nullopt.
std::optional<protocol::ProtocolMessage> handle_request(ServerState& state, protocol::ProtocolRequest request);

// The answer to a method nobody serves: the request trace, then -32601
// "Method not found: {}" with its response trace.
protocol::ProtocolMessage answer_unknown_method(const protocol::ProtocolRequest& request);

}  // namespace server
