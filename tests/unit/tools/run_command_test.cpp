// run_command end to end with real programs: the result object, the error
// texts the model reads, the working folder, the environment, and one
// clean-up record per started run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "json/json.hpp"
#include "tools/registry.hpp"
#include "tools/run_command.hpp"
#include "unit/tools/supervised_tool_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using records::ProcessCleanupState;
using records::ProcessEndCause;

class RunCommand : public tools_test::SupervisedToolTest {
protected:
    // Takes the arguments as JSON text and calls the tool directly, without a registry. The text
    // must be valid JSON, since the parsed value is dereferenced right after the check.
    tools::ToolOutcome run(std::string_view arguments) {
        auto args = json::parse_value(arguments);
        EXPECT_TRUE(args.has_value());
        return tools::RunCommandTool{}.execute_in_context(workspace, std::move(*args), context());
    }

    // Turns success into a fixed text, so tests that expect an error can compare one string and
    // still get a clear mismatch when the call succeeds.
    static std::string error_text(const tools::ToolOutcome& outcome) {
        return outcome.has_value() ? "(succeeded)" : outcome.error().to_string();
    }
};

TEST_F(RunCommand, ReturnsTheResultObjectAndSendsOneRecord) {
    auto outcome = run(R"({"command": "echo", "args": ["a b"]})");
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    auto content = outcome->content;
    ASSERT_TRUE(content.is_object());
    const auto duration = content.find("duration_ms");
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(outcome->duration_ms, duration->as_u64());
    EXPECT_FALSE(outcome->extra.has_value());
    // The measured time differs from run to run, so it is set to 0 in this copy once it has been
    // checked against the outcome's own field. The rest can then be compared as exact text; the 4
    // stdout bytes are "a b" plus the newline.
    content.as_object().set("duration_ms", 0);
    EXPECT_EQ(json::write_compact(content),
              R"({"cancelled":false,"cleanup_state":"verified","command":"echo","duration_ms":0,"exit_code":0,)"
              R"("original_stderr_bytes":0,"original_stdout_bytes":4,"stderr":"","stdout":"a b\n",)"
              R"("timed_out":false,"truncated":false})");
    EXPECT_EQ(sent(), (std::vector<protocol::ToolCallStatePayload>{{"turn-1", "call-1", ProcessCleanupState::Verified,
                                                                     ProcessEndCause::Completed,
                                                                     "supervised process boundary exited"}}));
}

// A program that fails is still a successful tool call; the model reads the exit code from the
// result. Both runs started, so both send a record.
TEST_F(RunCommand, ANonZeroExitIsStillAResult) {
    auto outcome = run(R"({"command": "sh", "args": ["-c", "exit 3"]})");
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    EXPECT_EQ(outcome->content.find("exit_code")->as_u64(), 3U);
    // The shell kills itself through its own pid. A process ended by a signal has no exit code,
    // hence null rather than a number.
    outcome = run(R"({"command": "sh", "args": ["-c", "kill -9 $$"]})");
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    EXPECT_TRUE(outcome->content.find("exit_code")->is_null());
    EXPECT_EQ(sent().size(), 2U);
}

TEST_F(RunCommand, FailuresTheModelReads) {
    std::ofstream(root() / "file.txt") << "x";
    std::filesystem::create_directory(root() / "src");
    const std::string r = root().string();
    struct Case {
        const char* arguments;
        std::string display;
    };
    // The first two fail at spawn: "ls -la" is taken whole as a program name because no shell
    // splits it, and an argument holding a NUL byte cannot be passed on. The next three fail on
    // the working folder: a file, a missing path, and one outside the root. The last two start and
    // hit their limit; 0 is a real limit that expires at once, not a way to switch it off.
    const Case cases[] = {
        {R"({"command": "ls -la"})",
         "Process failed (exit code: None): Failed to spawn process 'ls -la': No such file or directory (os error 2)"},
        {R"({"command": "echo", "args": ["a\u0000b"]})",
         "Process failed (exit code: None): Failed to spawn process 'echo': Invalid argument (os error 22)"},
        {R"({"command": "pwd", "cwd": "file.txt"})",
         "Invalid input: Working directory '" + r + "/file.txt' is not a directory"},
        {R"({"command": "pwd", "cwd": "missing"})",
         "Invalid input: Working directory '" + r + "/missing' is not a directory"},
        {R"({"command": "pwd", "cwd": "../"})",
         "Access denied: path '../' is outside the workspace root boundary"},
        {R"({"command": "sleep", "args": ["10"], "timeout_ms": 100})",
         "Execution timed out: Command 'sleep' timed out after 100ms (cleanup: Verified)"},
        {R"({"command": "sleep", "args": ["10"], "timeout_ms": 0})",
         "Execution timed out: Command 'sleep' timed out after 0ms (cleanup: Verified)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(error_text(run(c.arguments)), c.display);
    }
    // Only the two runs that started sent a record.
    const auto records = sent();
    ASSERT_EQ(records.size(), 2U);
    // Cases run in table order, so this is the one with the 100 ms limit.
    EXPECT_EQ(records[0].cause, ProcessEndCause::Timeout);
    EXPECT_EQ(records[0].state, ProcessCleanupState::Verified);
}

// Decoding fails before a process is started, so there is nothing to clean up and no record. A
// number in env is refused, not converted to a string.
TEST_F(RunCommand, UnreadableArguments) {
    EXPECT_THAT(error_text(run(R"({"command": "env", "env": {"FOO": 1}})")),
                HasSubstr("Invalid input: Invalid run_command arguments: invalid type: integer `1`, expected a string"));
    EXPECT_EQ(error_text(run(R"({"args": []})")), "Invalid input: Invalid run_command arguments: missing field `command`");
    EXPECT_TRUE(sent().empty());
}

TEST_F(RunCommand, RunsInTheRequestedFolderWithTheEnvironmentAdded) {
    std::filesystem::create_directory(root() / "src");
    auto outcome = run(R"({"command": "pwd", "cwd": "src"})");
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    EXPECT_EQ(outcome->content.find("stdout")->as_string(), (root() / "src").string() + "\n");

    // FOO is new and PATH replaces an inherited value, while HOME is not passed at all. The test
    // therefore needs HOME set in its own environment.
    outcome = run(R"({"command": "env", "env": {"FOO": "bar", "PATH": "/usr/bin:/bin"}})");
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    // Refers into outcome, so outcome must not be reassigned while it is in use.
    const auto& out = outcome->content.find("stdout")->as_string();
    EXPECT_THAT(out, HasSubstr("\nFOO=bar\n"));
    EXPECT_THAT(out, HasSubstr("PATH=/usr/bin:/bin\n"));
    EXPECT_THAT(out, HasSubstr("HOME="));  // the agent's own variables stay
}

// Writes 300000 bytes to stderr only. The first and last 65536 are kept, so 300000 - 131072 =
// 168928 are reported as omitted, while the byte count still gives the full size. One cut stream
// is enough to set truncated.
TEST_F(RunCommand, CapsEachStreamAtItsHeadAndTail) {
    auto outcome = run(R"({"command": "sh", "args": ["-c", "head -c 300000 /dev/zero | tr '\\0' e >&2"]})");
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    const auto& c = outcome->content;
    EXPECT_TRUE(c.find("truncated")->as_bool());
    EXPECT_EQ(c.find("original_stderr_bytes")->as_u64(), 300'000U);
    EXPECT_EQ(c.find("stderr")->as_string(), std::string(65'536, 'e') + "\n\n... [omitted 168928 bytes of output] ...\n\n" +
                                                 std::string(65'536, 'e'));
    EXPECT_EQ(c.find("stdout")->as_string(), "");
}

TEST_F(RunCommand, CancellationEndsTheCallAndItsGroup) {
    // The call blocks until the command ends, so it runs on another thread while this one cancels
    // it.
    auto running = std::async(std::launch::async, [&] {
        return run(R"({"command": "sh", "args": ["-c", "echo $$ > group; sleep 30 & sleep 30"]})");
    });
    // The shell writes its pid before it sleeps, so waiting for the file makes sure that the stop
    // reaches a running command and not one still to be started.
    auto group = test_support::wait_for_pid_file(root() / "group");
    ASSERT_TRUE(group.has_value());
    stop.request_stop();
    // 20 seconds is shorter than the 30 second sleeps, so finishing in time cannot come from the
    // sleeps running out.
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(error_text(running.get()), "Execution cancelled: Command 'sh' cancelled (cleanup: Verified)");
    // A negative pid addresses the whole process group and signal 0 only probes it. The -1 shows
    // that no member is left, the background sleep included.
    EXPECT_EQ(::kill(-*group, 0), -1);
    const auto records = sent();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].cause, ProcessEndCause::Cancelled);
}

// The limit comes from the arguments, not from the context, so the plain execute() path enforces
// it as well.
TEST_F(RunCommand, WithoutAContextNothingIsSentAndTheTimeLimitStillHolds) {
    auto args = json::parse_value(R"({"command": "sleep", "args": ["10"], "timeout_ms": 50})");
    ASSERT_TRUE(args.has_value());
    auto outcome = tools::RunCommandTool{}.execute(workspace, std::move(*args));
    EXPECT_EQ(error_text(outcome), "Execution timed out: Command 'sleep' timed out after 50ms (cleanup: Verified)");
    EXPECT_TRUE(sent().empty());
}

// No value gives 120000 ms. Requests up to 300000 stand as they are, 0 included, and larger ones
// are cut to that ceiling: 600000 becomes 300000.
TEST(RunCommandTimeout, DefaultsAndCeiling) {
    const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
        {std::nullopt, 120'000}, {0, 0}, {100, 100}, {300'000, 300'000}, {600'000, 300'000}, {999'999, 300'000}};
    for (const auto& [requested, effective] : cases) {
        // Fields are set by position, the timeout being the fourth, so reordering the record
        // breaks this line.
        records::RunCommandInput input{"x", {}, {}, requested, {}};
        EXPECT_EQ(tools::effective_timeout_ms(input), effective);
    }
}

// The mutating flag is what makes the read-only filter leave this tool out. Only command is
// mandatory; the schema must not demand the other arguments.
TEST(RunCommandTool, IsRegisteredAsAMutatingTool) {
    const auto registry = tools::ToolRegistry::with_builtin_tools();
    const auto tool = registry.get("run_command");
    ASSERT_NE(tool, nullptr);
    EXPECT_TRUE(tool->is_mutating());
    const auto schema = tool->input_schema();
    const auto* required = schema.find("required");
    ASSERT_NE(required, nullptr);
    EXPECT_EQ(json::write_compact(*required), R"(["command"])");
}

}  // namespace
