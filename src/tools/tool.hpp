#pragma once
// The one interface behind every built-in tool, and what a call receives.
//
// Tools are stateless objects shared through std::shared_ptr<const Tool>.
// A call blocks the thread that runs it (the dispatcher runs calls on their
// own threads); cancellation reaches a call through the stop token in its
// invocation context.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "protocol/turn_params.hpp"
#include "records/tool_definition.hpp"
#include "records/tool_inputs.hpp"
#include "tools/mutation_intent.hpp"
#include "tools/process_launch.hpp"
#include "tools/tool_error.hpp"

namespace tools {

// The successful result of one call.
struct ToolResult {
    json::Value content;               // the result object the model reads
    std::optional<json::Value> extra;  // a second value a tool may attach
    std::uint64_t duration_ms = 0;     // from the start of the tool's own work
};

using ToolOutcome = std::expected<ToolResult, ToolError>;

// A tool as offered to the model: the shared record the providers write
// into every chat request.
using ToolDefinition = records::ToolDefinition;

// The folder the tools act on. `root` is absolute and canonical; while
// `is_open` is false the path guard refuses every path.
struct ToolWorkspace {
    std::filesystem::path root;
    bool is_open = false;
};

// The turn's cancellation signal as one call sees it: false until the turn
// is cancelled, then true. A default-made one is never cancelled.
class ToolCancellation {
public:
    ToolCancellation() = default;
    explicit ToolCancellation(std::stop_token token) : token_(std::move(token)) {}

    [[nodiscard]] bool is_cancelled() const { return token_.stop_requested(); }
    // For blocking waits that must wake on cancellation
    // (std::condition_variable_any::wait with a stop token).
    [[nodiscard]] const std::stop_token& token() const { return token_; }

private:
    std::stop_token token_;
};

// What the dispatcher hands to one invocation. A default context has empty
// ids, no cancellation and no output sender.
struct ToolInvocationContext {
    std::string turn_id;
    std::string call_id;
    std::optional<ToolCancellation> cancellation;
    std::optional<platform::Sender<protocol::ToolCallStatePayload>> process_output;
    // Where supervised commands record their launches; absent: not recorded.
    std::shared_ptr<ProcessLaunchJournal> launch_journal;
    // Where a call that may change the workspace records that it is about
    // to; absent: not recorded.
    std::shared_ptr<MutationIntentJournal> mutation_journal;
};

// Records in the context's journal, when it has one, that the call of
// `tool_name` is about to make its first change to the workspace. A tool
// calls it once every check of the call has passed, just before that
// change: a call refused by its checks then leaves no intent, and a later
// start need not take it for one that may have acted. On failure the call
// must change nothing; the error is the detail of its ExecutionFailed
// refusal ("Tool '{name}' was not run because ...").
std::expected<void, std::string> record_mutation_intent(const ToolInvocationContext& context,
                                                        std::string_view tool_name);

// The current value of the context's cancellation signal; false without one.
bool turn_cancel_requested(const ToolInvocationContext& context);

class Tool {
public:
    virtual ~Tool() = default;

    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::string_view description() const = 0;
    [[nodiscard]] virtual bool is_mutating() const = 0;
    // Whether the tool records its own intent before it changes anything (a
    // command's launch, a file tool's first write), so the dispatcher need
    // not record one for it before the call begins.
    [[nodiscard]] virtual bool records_own_intent() const { return false; }
    // Built anew on each call.
    [[nodiscard]] virtual json::Value input_schema() const = 0;

    virtual ToolOutcome execute(const ToolWorkspace& workspace, json::Value arguments) const = 0;
    // The entry the dispatcher uses.
    virtual ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                           ToolInvocationContext context) const = 0;

    [[nodiscard]] ToolDefinition definition() const;
};

// A tool that does not look at its invocation context: running it in a
// context runs execute, keeping the context alive until the result is ready.
class ContextFreeTool : public Tool {
public:
    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const final;
};

// A tool that does its work in execute_in_context; execute runs that with a
// default context (no cancellation, empty ids).
class ContextualTool : public Tool {
public:
    ToolOutcome execute(const ToolWorkspace& workspace, json::Value arguments) const final;
};

// Reads a tool's input record from its arguments; a failure is InvalidInput
// "Invalid {tool} arguments: {reader's message}".
template <records::ToolInput T>
std::expected<T, ToolError> read_arguments(json::Value arguments) {
    auto input = records::read_tool_input<T>(std::move(arguments));
    if (!input) return std::unexpected(ToolError::invalid_input(std::move(input.error())));
    return std::move(*input);
}

using platform::elapsed_ms;

}  // namespace tools
