#pragma once
// run_command: the model runs one program in the workspace, and the
// supervised run behind it that git_diff and git_status share.
//
// The program runs under the process supervisor: its own process group,
// standard input on the null device, both outputs captured up to a cap, a
// time limit (120 s by default, 300 s at most, 0 times out at once) and the
// call's cancellation. One clean-up record per started run goes to the
// turn's process-output channel, whatever the outcome.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "platform/read_confinement.hpp"
#include "records/tool_inputs.hpp"
#include "tools/process_supervisor.hpp"
#include "tools/tool.hpp"

namespace tools {

inline constexpr std::uint64_t kRunCommandOutputCap = 131'072;
inline constexpr std::uint64_t kDefaultCommandTimeoutMs = 120'000;
inline constexpr std::uint64_t kLargestCommandTimeoutMs = 300'000;

// The time limit of a run: 120 s when absent, at most 300 s; 0 stays 0.
std::uint64_t effective_timeout_ms(const records::RunCommandInput& input);

// A run that got as far as an exit of its own.
struct CompletedCommand {
    SupervisedRun run;
    std::uint64_t duration_ms = 0;
};

// How a working folder that is missing, or is no folder, is reported.
enum class UnusableFolder : std::uint8_t {
    InvalidInput,  // "Working directory '{}' is not a directory"
    SpawnFailed,   // the system's error text, as a start in that folder would fail
};

struct SupervisedCommandLine {
    // What messages and the result name: the input's `command`.
    const records::RunCommandInput& input;
    // What is started; the command itself unless the caller resolved it.
    std::string_view program;
    // What it may read.
    platform::ReadConfinement confinement;
    std::uint64_t stdout_cap = kRunCommandOutputCap;
    std::uint64_t stderr_cap = kRunCommandOutputCap;
    UnusableFolder unusable_folder = UnusableFolder::InvalidInput;
};

// Checks the working folder, runs the program under supervision, sends the
// clean-up record and maps a stop that was not an exit to its error:
//   folder refused by the path guard     the guard's error
//   not an existing folder               InvalidInput "Working directory '{}' is not a directory"
//                                        (or SpawnFailed, as the line asks)
//   cannot start                         SpawnFailed {command, system error}
//   cannot be watched                    Internal "Command supervision setup failed: {}"
//   time limit                           Timeout "Command '{}' timed out after {}ms (cleanup: {})"
//   cancelled                            Cancelled "Command '{}' cancelled (cleanup: {})"
//   waiting failed                       ProcessFailed (no exit code) "Process execution failed"
// `start` is when the call began; the duration counts from there.
std::expected<CompletedCommand, ToolError> run_supervised(const SupervisedCommandLine& line,
                                                          const ToolWorkspace& workspace,
                                                          const ToolInvocationContext& context,
                                                          std::chrono::steady_clock::time_point start);

// The supervised run of a tool call's arguments (read as RunCommandInput),
// giving the eleven-key result object of a completed run.
ToolOutcome run_supervised_command(json::Value arguments, const ToolWorkspace& workspace,
                                   const ToolInvocationContext& context, std::uint64_t stdout_cap,
                                   std::uint64_t stderr_cap);

class RunCommandTool final : public ContextualTool {
public:
    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] bool is_mutating() const override { return true; }
    // Its launch intent, written before the spawn.
    [[nodiscard]] bool records_own_intent() const override { return true; }
    [[nodiscard]] json::Value input_schema() const override;
    ToolOutcome execute_in_context(const ToolWorkspace& workspace, json::Value arguments,
                                   ToolInvocationContext context) const override;
};

}  // namespace tools
