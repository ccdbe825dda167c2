#include "agent/scheduler.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "json/json.hpp"
#include "platform/scheduling.hpp"
#include "platform/try.hpp"

namespace agent {

std::vector<ToolCallBatch> batch_tool_calls(const tools::ToolRegistry& registry, std::vector<ExecutionEntry> calls) {
    std::vector<ToolCallBatch> batches;
    std::vector<IndexedToolCall> open;
    const auto close_open_group = [&] {
        if (open.empty()) return;
        batches.push_back(ToolCallBatch{.mode = session::ToolExecutionMode::Parallel, .calls = std::move(open)});
        open.clear();
    };
    std::uint64_t index = 0;
    for (auto& entry : calls) {
        const auto tool = registry.get(entry.call.name);
        IndexedToolCall indexed{.call = std::move(entry.call),
                                .arguments = std::move(entry.arguments),
                                .index = index++,
                                .mutating = tool && tool->is_mutating()};
        if (!indexed.mutating) {
            open.push_back(std::move(indexed));
            continue;
        }
        close_open_group();
        std::vector<IndexedToolCall> single;
        single.push_back(std::move(indexed));
        batches.push_back(ToolCallBatch{.mode = session::ToolExecutionMode::Sequential, .calls = std::move(single)});
    }
    close_open_group();
    return batches;
}

namespace {

// Holds one permit until the outcome is built.
class PermitGuard {
public:
    explicit PermitGuard(ToolCallPermits* permits) : permits_(permits) {
        if (permits_ != nullptr) permits_->acquire();
    }
    PermitGuard(const PermitGuard&) = delete;
    PermitGuard& operator=(const PermitGuard&) = delete;
    ~PermitGuard() {
        if (permits_ != nullptr) permits_->release();
    }

private:
    ToolCallPermits* permits_;
};

// A call that may change the workspace is journaled before it begins: its
// telemetry is written by the relay and may reach the journal only after the
// change, and a restart must not take a turn cut off in between for one that
// changed nothing. A call whose intent cannot be recorded does not run.
// Reads record nothing, and a tool that records its own intent (a command's
// launch, a file tool's first write) needs no second one.
std::optional<tools::ToolError> record_mutation_intent(const tools::Tool& tool, const std::string& name,
                                                       const tools::ToolInvocationContext& context) {
    if (!tool.is_mutating() || tool.records_own_intent()) return std::nullopt;
    auto recorded = tools::record_mutation_intent(context, name);
    if (recorded) return std::nullopt;
    return tools::ToolError::execution_failed(std::move(recorded.error()));
}

std::expected<json::Value, tools::ToolError> run_checked(const IndexedToolCall& call, const DispatchScope& scope,
                                                         tools::ToolInvocationContext context) {
    const std::string& name = call.call.name;
    if (tools::turn_cancel_requested(context)) {
        return std::unexpected(tools::ToolError::execution_failed("Turn cancelled before tool execution"));
    }
    const tools::ToolHandle tool = scope.registry.get(name);
    if (!tool) {
        return std::unexpected(
            tools::ToolError::invalid_input("Unknown tool '" + name + "'. Please choose a registered tool."));
    }
    if (!call.arguments) {
        return std::unexpected(tools::ToolError::invalid_input("Invalid JSON arguments for tool '" + name +
                                                               "': " + call.arguments.error().to_string()));
    }
    if (!scope.registry.is_allowed(name)) {
        return std::unexpected(tools::ToolError::permission_denied("benchmark tool policy denied this tool name"));
    }
    if (auto refused = record_mutation_intent(*tool, name, context)) return std::unexpected(std::move(*refused));
    return VEZ_TRY(scope.registry.execute_tool(name, scope.workspace, *call.arguments, std::move(context))).content;
}

}  // namespace

ToolCallOutcome dispatch_tool_call(const IndexedToolCall& call, const DispatchScope& scope, ToolCallPermits* permits,
                                   std::uint64_t approval_wait_ms) {
    const PermitGuard permit(permits);
    const auto start = std::chrono::steady_clock::now();
    tools::ToolInvocationContext context = scope.context_template;
    context.call_id = call.call.id;
    auto result = run_checked(call, scope, std::move(context));
    return ToolCallOutcome{
        .call_id = call.call.id,
        .tool_name = call.call.name,
        .result = std::move(result),
        .index = call.index,
        .duration_ms = tools::elapsed_ms(start),
        .approval_wait_ms = approval_wait_ms,
    };
}

std::vector<ToolCallOutcome> run_parallel_calls(const std::vector<IndexedToolCall>& calls, const DispatchScope& scope,
                                                std::uint64_t permits) {
    // A limit of 0 would never let a call start; the semaphore's own maximum
    // bounds the other end.
    const auto limit = static_cast<std::ptrdiff_t>(
        std::clamp<std::uint64_t>(permits, 1, static_cast<std::uint64_t>(ToolCallPermits::max())));
    ToolCallPermits semaphore(limit);
    std::vector<std::optional<ToolCallOutcome>> slots(calls.size());
    if (!calls.empty()) {
        // The first call runs right here, on the thread that would only
        // wait for the others: a batch of one read (the common step) then
        // starts no thread, whose start and stack cost more than the read.
        std::vector<std::jthread> threads;
        threads.reserve(calls.size() - 1);
        for (std::size_t i = 1; i < calls.size(); ++i) {
            threads.emplace_back([&, i] {
                platform::use_every_cpu();  // beside the others, not on the turn's processor
                slots[i] = dispatch_tool_call(calls[i], scope, &semaphore);
            });
        }
        slots[0] = dispatch_tool_call(calls[0], scope, &semaphore);
    }  // joins every call
    std::vector<ToolCallOutcome> outcomes;
    outcomes.reserve(calls.size());
    for (auto& slot : slots) outcomes.push_back(std::move(*slot));
    return outcomes;
}

}  // namespace agent
