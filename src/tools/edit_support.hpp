#pragma once
// What edit_file and apply_edits share: the edit engine bound to the
// workspace guard, the mapping of its failures onto tool errors, and the
// steps of one call.

#include <chrono>
#include <optional>
#include <utility>

#include "editing/apply.hpp"
#include "editing/edit_error.hpp"
#include "platform/try.hpp"
#include "tools/tool.hpp"
#include "tools/tool_error.hpp"

namespace tools {

// The engine's environment for one call: paths go through the workspace
// guard (any refusal becomes the engine's outside-workspace error) and are
// then reached beneath the workspace root, opened once for the call; files
// are replaced with the engine's own atomic writer.
editing::EditEnvironment workspace_edit_environment(const ToolWorkspace& workspace);

// The edit failure's display text as the tool error's detail: commit,
// rollback and I/O failures become EditCommitFailed, every refusal before a
// write (an intent that could not be recorded included) ExecutionFailed
// (both display as "Execution failed: {}"), and a file over the size limit
// ResourceLimitExceeded.
ToolError from_edit_error(const editing::EditError& error);

// One call of the edit tool `name`: read the request, run the engine
// operation on it, answer with the result's JSON. The engine writes only
// once every file passed its checks, so the call's intent is recorded at its
// first write. The edit runs to its end once started; it does not watch for
// cancellation.
template <records::ToolInput Request, class Operation>
ToolOutcome run_edit_tool(std::string_view name, const ToolWorkspace& workspace, json::Value arguments,
                          const ToolInvocationContext& context, Operation operation) {
    const auto start = std::chrono::steady_clock::now();
    const Request request = VEZ_TRY(read_arguments<Request>(std::move(arguments)));
    editing::EditEnvironment environment = workspace_edit_environment(workspace);
    environment.before_first_write = [&] { return record_mutation_intent(context, name); };
    auto result = operation(environment, request);
    if (!result) return std::unexpected(from_edit_error(result.error()));
    const std::uint64_t duration_ms = elapsed_ms(start);
    return ToolResult{result->serialize(), std::nullopt, duration_ms};
}

}  // namespace tools
