#pragma once
// The start and finish records every decided tool call leaves for the front
// end and the session's telemetry, and the argument fingerprint that lets
// telemetry recognise repeated calls without storing their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events.hpp"
#include "agent/tool_arguments.hpp"
#include "records/context_records.hpp"
#include "session/telemetry.hpp"

namespace agent {

// "siphash:" and 16 lowercase hex digits: SipHash-1-3, under a key drawn at
// random once per process, of the turn id, the tool name and the arguments
// in canonical form (compact, keys sorted at every depth; the raw text when
// it is not JSON). Fingerprints of one process and one turn compare; nothing
// else does.
std::string argument_fingerprint(std::string_view turn_id, std::string_view tool_name, std::string_view arguments);
// The same, from the call's arguments as already parsed (`raw` is their
// text, used when it is not JSON).
std::string argument_fingerprint(std::string_view turn_id, std::string_view tool_name, const ParsedArguments& parsed,
                                 std::string_view raw);

// "{invocation}:tool:{call}": pairs a call's start and finish records.
std::string tool_invocation_id(std::string_view invocation_id, std::string_view call_id);


struct ToolInvocationStart {
    std::string_view turn_id;
    const std::optional<std::string>& session_id;
    std::string_view invocation_id;
    const records::AssistantToolCall& call;
    const ParsedArguments& arguments;
    bool is_mutating = false;
    bool repeated = false;
};

session::ToolInvocationStarted tool_invocation_started_record(const ToolInvocationStart& start);

struct ToolInvocationEnd {
    std::string_view invocation_id;
    std::string_view call_id;
    std::string_view status;
    std::uint64_t duration_ms = 0;  // without the approval wait
    std::uint64_t approval_wait_ms = 0;
    session::ToolExecutionMode mode = session::ToolExecutionMode::Sequential;
};

// The finished record's duration is the call's own plus its approval wait.
session::ToolInvocationFinished tool_invocation_finished_record(const ToolInvocationEnd& end);

void emit_tool_invocation_started(AgentEventSender& events, const ToolInvocationStart& start);
void emit_tool_invocation_finished(AgentEventSender& events, const ToolInvocationEnd& end);

}  // namespace agent
