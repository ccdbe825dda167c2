/*
 * Supplies the shared behaviour of the tool base classes, plus two helpers that read optional
 * parts of the invocation context. The two execute overrides adapt in opposite directions, so a
 * concrete tool implements just the one its base leaves open.
 */
#include "tools/tool.hpp"

namespace tools {

bool turn_cancel_requested(const ToolInvocationContext& context) {
    return context.cancellation && context.cancellation->is_cancelled();
}

std::expected<void, std::string> record_mutation_intent(const ToolInvocationContext& context,
                                                        std::string_view tool_name) {
    // No journal counts as success, so a caller cannot tell "recorded" from "nothing to record
    // in".
    if (!context.mutation_journal) return {};
    auto recorded = context.mutation_journal->intend(context.call_id, tool_name);
    if (recorded) return {};
    return std::unexpected("Tool '" + std::string(tool_name) +
                           "' was not run because its intent to change the workspace could not be recorded: " +
                           recorded.error());
}

ToolDefinition Tool::definition() const {
    return ToolDefinition{std::string(name()), std::string(description()), input_schema()};
}

ToolOutcome ContextFreeTool::execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                                ToolInvocationContext context) const {
    // execute receives no context, so cancelling the turn cannot reach the work through it.
    auto outcome = execute(workspace, std::move(arguments));
    // The context (its cancellation receiver and its report sender) is
    // released only now that the result is ready.
    { [[maybe_unused]] auto released = std::move(context); }
    return outcome;
}

ToolOutcome ContextualTool::execute(const ToolWorkspace& workspace, json::Value arguments) const {
    // The empty context has no journals either, so record_mutation_intent succeeds here without
    // writing anything.
    return execute_in_context(workspace, std::move(arguments), ToolInvocationContext{});
}

}  // namespace tools
