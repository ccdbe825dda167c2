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
#include "protocol/message.hpp"
#include "protocol/other_params.hpp"
#include "protocol/session_params.hpp"
#include "protocol/turn_params.hpp"
#include "server/server_state.hpp"

namespace server {

// A method's error, and whether its answer gets the response trace line.
// A few refusals are answered without it (the request line is traced
// anyway).
struct MethodError {
    MethodError(protocol::ProtocolError e, bool with_trace = true)  // NOLINT: implicit on purpose
        : error(std::move(e)), traced(with_trace) {}

    protocol::ProtocolError error;
    bool traced = true;
};

// What a method produces: a result, or an error.
using MethodOutcome = std::expected<json::Value, MethodError>;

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

// A method's body. It receives the outcome of reading rather than a record:
// some methods must report a missing session store or unresolvable skill
// roots ahead of bad parameters, so each decides when to look at a refusal
// (and answers it with invalid_params).
using MethodHandler = MethodOutcome (*)(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);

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
};

// Every method name of the protocol, each once.
std::span<const MethodEntry> method_table();

// The entry whose name equals `method` byte for byte, if any.
const MethodEntry* find_method(std::string_view method);

// Answers one request. Every failure becomes an error response; no line to
// write is reported as std::nullopt.
std::optional<protocol::ProtocolMessage> handle_request(ServerState& state, protocol::ProtocolRequest request);

// The request trace line, and the response trace lines of a successful
// answer and of a failure (none for a failure answered without it). The
// request line is held back to go out with the response line in one write
// (any other line on standard error sends it first); end_request_trace, at
// the end of a request's handling, sends it alone when no response line
// came.
void trace_request(const protocol::ProtocolRequest& request);
void end_request_trace();
void trace_success(const protocol::ProtocolRequest& request);
void trace_failure(const protocol::ProtocolRequest& request, const MethodError& failure);

// The answer to a method nobody serves: the request trace, then -32601
// "Method not found: {}" with its response trace.
protocol::ProtocolMessage answer_unknown_method(const protocol::ProtocolRequest& request);

// A refusal of parameters: -32602 with the given message and no data.
MethodOutcome invalid_params(std::string message);

// An error with the given code, message and optional data.
MethodOutcome method_error(std::int32_t code, std::string message, std::optional<json::Value> data = std::nullopt);

// The same, answered without the response trace line.
MethodOutcome untraced_error(std::int32_t code, std::string message,
                             std::optional<json::Value> data = std::nullopt);

}  // namespace server
