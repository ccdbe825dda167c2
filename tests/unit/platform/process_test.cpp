// The thin process layer: what it refuses, the environment it hands on, and
// that a child handle never leaves its child behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(PlatformProcess, NeverSignalsEveryProcessOrItsOwnGroup) {
    // kill(-1) would reach every process we may signal, kill(0) our own group.
    for (const pid_t group : {-1, 0, 1}) {
        EXPECT_EQ(platform::signal_group(group, 0), EINVAL) << group;
        EXPECT_FALSE(platform::group_has_members(group)) << group;
    }
}

TEST(PlatformProcess, EnvironmentOverridesReplaceOrAdd) {
    ::setenv("VEZ_PROCESS_TEST_A", "old", 1);
    const auto env = platform::environment_with({{"VEZ_PROCESS_TEST_A", "new"}, {"VEZ_PROCESS_TEST_B", "b"}});
    ::unsetenv("VEZ_PROCESS_TEST_A");
    const auto count = [&](std::string_view prefix) {
        return std::ranges::count_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_EQ(count("VEZ_PROCESS_TEST_A="), 1);
    EXPECT_NE(std::ranges::find(env, "VEZ_PROCESS_TEST_A=new"), env.end());
    EXPECT_NE(std::ranges::find(env, "VEZ_PROCESS_TEST_B=b"), env.end());
    EXPECT_EQ(count("PATH="), 1);
}

TEST(PlatformProcess, SpawnFailuresCarryTheSystemError) {
    test_support::TempDir dir("vez-process");
    auto missing = platform::spawn_in_new_group({"vez-no-such-program", {}, dir.path(), {}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    // A NUL byte would cut the argument short; it is refused instead.
    auto nul = platform::spawn_in_new_group({"echo", {std::string("a\0b", 3)}, dir.path(), {}});
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().code, EINVAL);
    auto no_folder = platform::spawn_in_new_group({"true", {}, dir.path() / "gone", {"PATH=/usr/bin:/bin"}});
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().code, ENOENT);
}

TEST(PlatformProcess, AnUnreapedChildIsKilledWithItsHandle) {
    test_support::TempDir dir("vez-process");
    pid_t pid = -1;
    {
        auto child = platform::spawn_in_new_group({"sleep", {"30"}, dir.path(), platform::environment_with({})});
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(test_support::child_processes().empty());
}

// Started in an opened folder, the child is there whatever the path text
// names meanwhile.
TEST(PlatformProcess, AnOpenedWorkingFolderWinsOverThePath) {
    test_support::TempDir dir("vez-process");
    const auto folder = std::filesystem::canonical(dir.path());
    std::filesystem::create_directory(folder / "opened");
    const platform::UniqueFd opened(::open((folder / "opened").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    platform::SpawnRequest request{"pwd", {"-P"}, folder / "gone", platform::environment_with({})};
    request.cwd_fd = opened.get();
    auto child = platform::spawn_in_new_group(request);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    std::string out;
    char buffer[512];
    for (ssize_t got; (got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_TRUE(child->reap_within(std::chrono::seconds(5)).has_value());
    EXPECT_EQ(out, (folder / "opened").string() + "\n");
}

// Children that someone waits for keep their status however often the
// reaper of orphans looks; an ended child that nobody registered is
// collected by it.
TEST(PlatformProcess, TheReaperCollectsOnlyChildrenNobodyWaitsFor) {
    test_support::TempDir dir("vez-process");
    auto owned = platform::spawn_in_new_group({"sh", {"-c", "exit 7"}, dir.path(), platform::environment_with({})});
    ASSERT_TRUE(owned.has_value());
    char* argv[] = {const_cast<char*>("true"), nullptr};
    pid_t unowned = -1;
    ASSERT_EQ(::posix_spawn(&unowned, "/bin/true", nullptr, nullptr, argv, environ), 0);

    const auto state = [](pid_t pid) {
        const auto stat = test_support::read_proc_stat(pid);
        return stat && stat->second == ::getpid() ? stat->first.state : '-';
    };
    // Both end at once; the unowned one may be gone already, collected by
    // the reaper's own round.
    const auto ended = [&](pid_t pid) { return state(pid) == 'Z' || state(pid) == '-'; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(ended(owned->pid()) && ended(unowned)) && std::chrono::steady_clock::now() < deadline) ::usleep(5000);
    ASSERT_EQ(state(owned->pid()), 'Z');

    platform::reap_unowned_children();
    EXPECT_EQ(state(unowned), '-');
    EXPECT_EQ(state(owned->pid()), 'Z');
    auto status = owned->try_reap();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (platform::ExitStatus{7, std::nullopt}));
    EXPECT_TRUE(test_support::child_processes().empty()) << test_support::describe(test_support::child_processes());
}

}  // namespace
