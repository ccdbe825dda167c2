/*
 * Turns a tool call's arguments into one supervised process, and the way that process ended into a
 * result object or a ToolError. run_supervised_command starts the clock and reads the arguments;
 * run_supervised then works in a fixed order: open the folder, journal the intent, run the
 * process, close the journal entry, send the clean-up record, map the cause. A run that completed
 * gives a result whatever its exit code, and other ends become errors.
 */
#include "tools/run_command.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "json/enum.hpp"
#include "platform/try.hpp"
#include "tools/input_schema.hpp"
#include "tools/path_guard.hpp"
#include "tools/workspace_root.hpp"

namespace tools {
namespace {

using records::ProcessCleanupState;
using records::ProcessEndCause;

// Put before the journal's own error in both places it can refuse: at the intent, and when the
// held process is to be identified.
constexpr std::string_view kUnrecorded = "its launch could not be recorded: ";

void send_process_output_event(const ToolInvocationContext& context, protocol::ToolCallStatePayload payload) {
    // Unbounded, so this never waits; a closed channel drops the record.
    if (context.process_output) (void)context.process_output->send(std::move(payload));
}

protocol::ToolCallStatePayload payload(const ToolInvocationContext& context, ProcessCleanupState state,
                                       ProcessEndCause cause, std::string detail) {
    return protocol::ToolCallStatePayload{context.turn_id, context.call_id, state, cause, std::move(detail)};
}

// Joins with single spaces and no quoting, so it serves as a description in the journal and cannot
// be split back: the arguments {"a b"} and {"a", "b"} give the same text.
std::string command_text(const records::RunCommandInput& input) {
    std::string text = input.command;
    for (const std::string& arg : input.args.value_or(std::vector<std::string>{})) text += " " + arg;
    return text;
}

// The two fixed false values hold because a cancelled or timed-out run has already returned as an
// error. A run without an exit code shows null, and one truncated flag covers both streams.
json::Value result_object(const records::RunCommandInput& input, const CompletedCommand& done) {
    const auto& run = done.run;
    return json::Object{
        {"cancelled", false},
        {"cleanup_state", json::Value(json::enum_name(run.state))},
        {"command", input.command},
        {"duration_ms", done.duration_ms},
        {"exit_code", run.exit_code ? json::Value(*run.exit_code) : json::Value(nullptr)},
        {"original_stderr_bytes", run.stderr_text.original_bytes},
        {"original_stdout_bytes", run.stdout_text.original_bytes},
        {"stderr", run.stderr_text.text},
        {"stdout", run.stdout_text.text},
        {"timed_out", false},
        {"truncated", run.stdout_text.truncated || run.stderr_text.truncated},
    };
}

}  // namespace

std::uint64_t effective_timeout_ms(const records::RunCommandInput& input) {
    if (!input.timeout_ms) return kDefaultCommandTimeoutMs;
    // There is no lower bound: 600000 becomes 300000, 5000 stays, and 0 passes through.
    return std::min(*input.timeout_ms, kLargestCommandTimeoutMs);
}

std::expected<CompletedCommand, ToolError> run_supervised(const SupervisedCommandLine& line,
                                                          const ToolWorkspace& workspace,
                                                          const ToolInvocationContext& context,
                                                          std::chrono::steady_clock::time_point start) {
    const auto& input = line.input;
    std::filesystem::path cwd = workspace.root;
    if (input.cwd) {
        // A refused path returns from here, before anything is journalled or started.
        cwd = VEZ_TRY(resolve_workspace_path(workspace, *input.cwd));
    }
    // The program starts in the folder opened here, beneath the root, not
    // in whatever the path names by the time it starts.
    auto folder = open_in_workspace(open_workspace_root(workspace), beneath_workspace_root(workspace, cwd),
                                    O_PATH | O_DIRECTORY);
    if (!folder) {
        // Denied only when the call named a folder, since the message quotes that name. Without
        // one, the same failure falls through to the two reports below.
        if (input.cwd && leads_outside(folder.error())) return std::unexpected(ToolError::access_denied(*input.cwd));
        if (line.unusable_folder == UnusableFolder::SpawnFailed) {
            return std::unexpected(ToolError::spawn_failed(input.command, folder.error().to_string()));
        }
        return std::unexpected(ToolError::invalid_input("Working directory '" + cwd.string() + "' is not a directory"));
    }
    // Kept in a variable because the supervisor and the timeout message must agree: a request for
    // 600000 is reported as timed out after 300000ms.
    const std::uint64_t timeout_ms = effective_timeout_ms(input);

    // Filled by position, so the order here must follow the struct's fields. The folder's
    // descriptor is only lent: `folder` owns it and has to stay open until supervise_process
    // returns.
    SupervisedCommand command{std::string(line.program),
                              input.args.value_or(std::vector<std::string>{}),
                              cwd,
                              input.env.value_or(std::map<std::string, std::string>{}),
                              std::chrono::milliseconds(timeout_ms),
                              line.stdout_cap,
                              line.stderr_cap,
                              folder->get(),
                              {},
                              line.confinement};
    // A command whose launch cannot be recorded is not started: after a
    // crash nothing could tell whether it still runs. Its process is held
    // until its identity is recorded too, so a kill in between leaves an
    // intent whose command provably never ran.
    ProcessLaunchJournal* journal = context.launch_journal.get();
    // Declared outside the block because the callback below refers to it and ended() needs it
    // after the run.
    std::string launch_id;
    if (journal != nullptr) {
        // Comes before any process exists, so a refusal returns with nothing to stop and no
        // clean-up record to send.
        auto intended = journal->intend(ProcessLaunchIntent{command_text(input), cwd.string()});
        if (!intended) {
            return std::unexpected(ToolError::spawn_failed(input.command, std::string(kUnrecorded) + intended.error()));
        }
        launch_id = std::move(*intended);
        // Captures by reference, which holds only because supervise_process is called within this
        // function, while journal and launch_id are still alive.
        command.before_start = [&](pid_t pid) -> std::expected<void, std::string> {
            auto recorded = journal->launched(launch_id, identify_started_process(pid));
            if (!recorded) return std::unexpected(std::string(kUnrecorded) + recorded.error());
            return {};
        };
    }
    // Without a cancellation source the default token is never signalled, so no cancel request can
    // reach the run.
    std::stop_token cancel = context.cancellation ? context.cancellation->token() : std::stop_token{};
    auto supervised = supervise_process(command, std::move(cancel));
    // The journal entry is closed only when no process can remain: clean-up was verified, or none
    // was started. A timed-out run with verified clean-up is closed, while a completed run in
    // another state stays open, as something of it may still be running.
    const bool nothing_left = supervised ? supervised->state == ProcessCleanupState::Verified
                                         : supervised.error().kind == SupervisionErrorKind::SpawnFailed;
    if (journal != nullptr && nothing_left) journal->ended(launch_id);
    if (!supervised) {
        auto& error = supervised.error();
        // No run began, so this path sends no clean-up record.
        if (error.kind == SupervisionErrorKind::SpawnFailed) {
            return std::unexpected(ToolError::spawn_failed(input.command, std::move(error.detail)));
        }
        // Here a process may exist, so the state is reported as Unknown. The detail is used again
        // in the error below and is therefore not moved.
        send_process_output_event(context, payload(context, ProcessCleanupState::Unknown, ProcessEndCause::Failed,
                                                   "Could not establish process supervision: " + error.detail));
        return std::unexpected(ToolError::internal("Command supervision setup failed: " + error.detail));
    }

    auto& run = *supervised;
    // Sent before the switch, so that the returns for timeout, cancellation and failure cannot
    // skip it.
    send_process_output_event(context, payload(context, run.state, run.cause, std::string(cleanup_state_detail(run.state))));
    const std::string cleanup = "(cleanup: " + std::string(cleanup_state_text(run.state)) + ")";
    // There is no default case: a cause added without its own case would fall out of the switch
    // and be returned as a completed run.
    switch (run.cause) {
        case ProcessEndCause::Completed: break;
        case ProcessEndCause::Timeout:
            return std::unexpected(ToolError::timeout("Command '" + input.command + "' timed out after " +
                                                      std::to_string(timeout_ms) + "ms " + cleanup));
        case ProcessEndCause::Cancelled:
            return std::unexpected(ToolError::cancelled("Command '" + input.command + "' cancelled " + cleanup));
        case ProcessEndCause::Failed:
            return std::unexpected(ToolError::process_failed("Process execution failed", std::nullopt));
    }
    // The run is moved only now, after its state and cause have been read. The duration includes
    // the folder checks and the journal writes, because `start` comes from the caller.
    return CompletedCommand{std::move(run), elapsed_ms(start)};
}

ToolOutcome run_supervised_command(json::Value arguments, const ToolWorkspace& workspace,
                                   const ToolInvocationContext& context, std::uint64_t stdout_cap,
                                   std::uint64_t stderr_cap) {
    const auto start = std::chrono::steady_clock::now();
    // The line built below holds a reference and a view into this object, so it must stay alive
    // until the run has ended.
    const auto input = VEZ_TRY(read_arguments<records::RunCommandInput>(std::move(arguments)));
    // A command is approved as it is and then reads what the user may read:
    // only the git the git tools start unasked is confined.
    const SupervisedCommandLine line{input, input.command, platform::ReadConfinement::unconfined(), stdout_cap, stderr_cap};
    auto done = VEZ_TRY(run_supervised(line, workspace, context, start));
    // The same duration goes into the object and the ToolResult, so the two cannot differ.
    return ToolResult{result_object(input, done), std::nullopt, done.duration_ms};
}

std::string_view RunCommandTool::name() const { return "run_command"; }

std::string_view RunCommandTool::description() const {
    return "Executes a local command process safely within the workspace boundary with execution timeouts and "
           "bounded output capture.";
}

// The limits in the timeout text are written by hand and must be changed together with
// kDefaultCommandTimeoutMs and kLargestCommandTimeoutMs. Only the command is required;
// run_supervised supplies the defaults for the rest.
json::Value RunCommandTool::input_schema() const {
    return schema::object(
        {
            {"command", schema::property("string", "Executable program or command name")},
            {"args", schema::array_of(schema::property("string"), "Optional list of command line arguments")},
            {"cwd", schema::property("string", "Working directory relative to workspace root (defaults to workspace root)")},
            {"timeout_ms", schema::property("integer", "Execution timeout in milliseconds (default: 120000ms, max: 300000ms)")},
            {"env", schema::property("object", "Optional key-value environment variable overrides")},
        },
        {"command"});
}

ToolOutcome RunCommandTool::execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                               ToolInvocationContext context) const {
    // The cap applies to each stream separately, so one call can capture up to 262144 bytes.
    return run_supervised_command(std::move(arguments), workspace, context, kRunCommandOutputCap, kRunCommandOutputCap);
}

}  // namespace tools
