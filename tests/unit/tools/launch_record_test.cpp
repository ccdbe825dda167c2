// What a supervised command leaves in its launch journal, and when: the
// intent before its process exists, the identity while that process is held
// and has run nothing, the end once its group is gone. An identity that
// cannot be written keeps the command from ever running. git_status and
// git_diff launch their git the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/process_identity.hpp"
#include "tools/git_cli.hpp"
#include "tools/git_diff.hpp"
#include "tools/git_status.hpp"
#include "tools/run_command.hpp"
#include "unit/tools/supervised_tool_test_support.hpp"

namespace {

std::filesystem::path executable_of(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

class RecordingLaunches final : public tools::ProcessLaunchJournal {
public:
    std::expected<std::string, std::string> intend(const tools::ProcessLaunchIntent& intent) override {
        records.push_back("intended " + intent.command);
        return "l1";
    }
    std::expected<void, std::string> launched(std::string_view launch_id,
                                              const tools::ProcessIdentity& identity) override {
        records.push_back("launched " + std::string(launch_id));
        const auto stat = platform::read_process_stat(identity.pid);
        held_when_identified = stat && identity.process_group == identity.pid &&
                               identity.start_ticks == stat->start_ticks &&
                               executable_of(identity.pid) == executable_of(::getpid());
        if (refuse_identity) return std::unexpected(std::string("disk full"));
        return {};
    }
    void ended(std::string_view launch_id) override { records.push_back("ended " + std::string(launch_id)); }

    std::vector<std::string> records;
    bool refuse_identity = false;
    bool held_when_identified = false;
};

class LaunchRecord : public tools_test::SupervisedToolTest {
protected:
    tools::ToolInvocationContext recorded_context() {
        tools::ToolInvocationContext ctx = context();
        ctx.launch_journal = journal;
        return ctx;
    }

    tools::ToolOutcome run(const tools::Tool& tool, std::string_view arguments) {
        return tool.execute_in_context(workspace, *json::parse_value(arguments), recorded_context());
    }

    std::shared_ptr<RecordingLaunches> journal = std::make_shared<RecordingLaunches>();
};

TEST_F(LaunchRecord, TheIdentityIsWrittenBeforeTheCommandRuns) {
    auto outcome = run(tools::RunCommandTool{}, R"({"command": "touch", "args": ["ran"]})");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(journal->records, (std::vector<std::string>{"intended touch ran", "launched l1", "ended l1"}));
    EXPECT_TRUE(journal->held_when_identified);
    EXPECT_TRUE(std::filesystem::exists(root() / "ran"));
}

TEST_F(LaunchRecord, ACommandWhoseIdentityCannotBeWrittenNeverRuns) {
    journal->refuse_identity = true;
    auto outcome = run(tools::RunCommandTool{}, R"({"command": "touch", "args": ["ran"]})");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(),
              "Process failed (exit code: None): Failed to spawn process 'touch': its launch could not be recorded: "
              "disk full");
    // Nothing of it is left: its end is recorded, and no clean-up record
    // is sent for a run that never started.
    EXPECT_EQ(journal->records, (std::vector<std::string>{"intended touch ran", "launched l1", "ended l1"}));
    EXPECT_FALSE(std::filesystem::exists(root() / "ran"));
    EXPECT_TRUE(sent().empty());
}

// Each git run of a tool, the configuration queries before the tool's own
// run included, is recorded as an intent, an identity and an end.
TEST_F(LaunchRecord, GitToolsLaunchThroughTheSameRecords) {
    if (!tools::git_program()) GTEST_SKIP() << "no git";
    const auto expect_recorded_git_runs = [&](std::string_view tool) {
        const std::vector<std::string>& records = journal->records;
        ASSERT_FALSE(records.empty()) << tool;
        ASSERT_EQ(records.size() % 3, 0u) << tool;
        for (std::size_t i = 0; i < records.size(); i += 3) {
            EXPECT_TRUE(records[i].starts_with("intended git ")) << tool << ": " << records[i];
            EXPECT_TRUE(records[i + 1].starts_with("launched ")) << tool << ": " << records[i + 1];
            EXPECT_TRUE(records[i + 2].starts_with("ended ")) << tool << ": " << records[i + 2];
        }
        EXPECT_TRUE(journal->held_when_identified) << tool;
    };
    (void)run(tools::GitStatusTool{}, "{}");
    expect_recorded_git_runs("git_status");
    journal->records.clear();
    (void)run(tools::GitDiffTool{}, "{}");
    expect_recorded_git_runs("git_diff");
}

}  // namespace
