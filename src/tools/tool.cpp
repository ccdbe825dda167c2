#include "tools/tool.hpp"

namespace tools {

bool turn_cancel_requested(const ToolInvocationContext& context) {
    return context.cancellation && context.cancellation->is_cancelled();
}

ToolDefinition Tool::definition() const {
    return ToolDefinition{std::string(name()), std::string(description()), input_schema()};
}

ToolOutcome ContextFreeTool::execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                                ToolInvocationContext context) const {
    auto outcome = execute(workspace, std::move(arguments));
    // The context (its cancellation receiver and its report sender) is
    // released only now that the result is ready.
    { [[maybe_unused]] auto released = std::move(context); }
    return outcome;
}

ToolOutcome ContextualTool::execute(const ToolWorkspace& workspace, json::Value arguments) const {
    return execute_in_context(workspace, std::move(arguments), ToolInvocationContext{});
}

}  // namespace tools
