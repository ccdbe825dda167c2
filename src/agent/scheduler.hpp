#pragma once
// Batching and dispatch of the tool calls that passed the gates. Consecutive
// calls of tools that do not change the workspace run together, each on a
// thread of its own, under a permit limit; every call of a mutating tool
// runs alone, in its place, on the turn's thread. Outcomes always come back
// in call order, whatever order the calls finish in.

#include <chrono>
#include <cstdint>
#include <expected>
#include <semaphore>
#include <string>
#include <vector>

#include "agent/tool_arguments.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "records/context_records.hpp"
#include "session/telemetry.hpp"
#include "tools/registry.hpp"
#include "tools/tool.hpp"

namespace agent {

struct IndexedToolCall {
    records::AssistantToolCall call;
    ParsedArguments arguments;
    std::uint64_t index = 0;  // position in the execution list
    bool mutating = false;    // false for names the registry does not know
};

struct ToolCallBatch {
    // Sequential: exactly one call, of a mutating tool. Parallel: a run of
    // one or more consecutive calls of read-only or unknown tools.
    session::ToolExecutionMode mode = session::ToolExecutionMode::Parallel;
    std::vector<IndexedToolCall> calls;
};

struct ToolCallOutcome {
    std::string call_id;
    std::string tool_name;
    std::expected<json::Value, tools::ToolError> result;
    std::uint64_t index = 0;
    std::uint64_t duration_ms = 0;       // from the dispatch start, permit and approval waits excluded
    std::uint64_t approval_wait_ms = 0;  // 0 unless the call waited for the user
};

// The execution list, with its parsed arguments, in call order.
struct ExecutionEntry {
    records::AssistantToolCall call;
    ParsedArguments arguments;
};

std::vector<ToolCallBatch> batch_tool_calls(const tools::ToolRegistry& registry, std::vector<ExecutionEntry> calls);

// What every dispatch of a turn shares.
struct DispatchScope {
    const tools::ToolRegistry& registry;
    const tools::ToolWorkspace& workspace;
    // Turn id, cancellation and process-output sender; the call id is filled
    // in per call.
    const tools::ToolInvocationContext& context_template;
};

using ToolCallPermits = std::counting_semaphore<>;

// Runs one call through the fixed checks (permit, cancellation, known name,
// JSON arguments, allow-list), records the intent of a call that may change
// the workspace (the context's mutation journal), and then runs the tool.
// Never fails: a refusal is the outcome's error. Blocks the calling thread
// for the tool's duration.
ToolCallOutcome dispatch_tool_call(const IndexedToolCall& call, const DispatchScope& scope, ToolCallPermits* permits,
                                   std::uint64_t approval_wait_ms = 0);

// Runs the calls of a Parallel batch side by side, the first on the calling
// thread and every other on its own, at most `permits` (at least 1) holding
// a permit at once, and returns when all have ended, with the outcomes in
// batch order.
std::vector<ToolCallOutcome> run_parallel_calls(const std::vector<IndexedToolCall>& calls, const DispatchScope& scope,
                                                std::uint64_t permits);

}  // namespace agent
