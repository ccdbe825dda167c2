// The thin process layer: what it refuses, the environment it hands on, and
// that a child handle never leaves its child behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/read_all.hpp"
#include "platform/scheduling.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"

namespace {

const auto kUnconfined = platform::ReadConfinement::unconfined();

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

// The child reports why it could not start the program: the error of the
// exec (or of entering its folder) reaches the caller as it is.
TEST(PlatformProcess, SpawnFailuresCarryTheSystemError) {
    test_support::TempDir dir("vez-process");
    const auto folder = dir.path();
    std::ofstream(folder / "not-executable") << "#!/bin/sh\n";
    std::filesystem::permissions(folder / "not-executable", std::filesystem::perms::owner_read);
    std::ofstream(folder / "not-a-program") << "garbage";
    std::filesystem::permissions(folder / "not-a-program", std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        platform::SpawnRequest request;
        int error;
    };
    const Case cases[] = {
        {"missing program", {"vez-no-such-program", {}, folder, {}, kUnconfined}, ENOENT},
        // A NUL byte would cut the argument short; it is refused instead.
        {"NUL byte", {"echo", {std::string("a\0b", 3)}, folder, {}, kUnconfined}, EINVAL},
        {"vanished folder", {"true", {}, folder / "gone", {"PATH=/usr/bin:/bin"}, kUnconfined}, ENOENT},
        {"no permission", {(folder / "not-executable").string(), {}, folder, {}, kUnconfined}, EACCES},
        {"a folder", {folder.string(), {}, folder, {}, kUnconfined}, EACCES},
        {"no executable format", {(folder / "not-a-program").string(), {}, folder, {}, kUnconfined}, ENOEXEC},
    };
    for (const Case& c : cases) {
        auto child = platform::spawn_in_new_group(c.request);
        ASSERT_FALSE(child.has_value()) << c.name;
        EXPECT_EQ(child.error().code, c.error) << c.name << ": " << child.error().to_string();
    }
    EXPECT_TRUE(test_support::child_processes().empty());
}

// A held child exists in its own group, already final in its identity, but
// runs nothing until it is released; let go unreleased (as when this
// process dies), it ends without running anything.
TEST(PlatformProcess, AHeldChildRunsNothingUntilReleased) {
    test_support::TempDir dir("vez-process");
    const auto marker = dir.path() / "ran";
    const platform::SpawnRequest touch{"touch", {marker.string()}, dir.path(), platform::environment_with({}), kUnconfined};
    const auto executable = [](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    };

    auto let_go = platform::spawn_held_in_new_group(touch);
    ASSERT_TRUE(let_go.has_value()) << let_go.error().to_string();
    EXPECT_TRUE(let_go->held());
    const auto stat = platform::read_process_stat(let_go->pid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->process_group, let_go->pid());
    EXPECT_EQ(executable(let_go->pid()), executable(::getpid()));
    let_go->abandon_hold();
    auto status = let_go->reap_within(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_NE((*status)->code.value_or(0), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));

    auto released = platform::spawn_held_in_new_group(touch);
    ASSERT_TRUE(released.has_value()) << released.error().to_string();
    const auto while_held = platform::read_process_stat(released->pid());
    ASSERT_TRUE(released->release().has_value());
    EXPECT_FALSE(released->held());
    // Read while it was held, the identity is the program's own (until it
    // is reaped, its stat stays readable).
    const auto once_running = platform::read_process_stat(released->pid());
    ASSERT_TRUE(while_held && once_running);
    EXPECT_EQ(while_held->start_ticks, once_running->start_ticks);
    EXPECT_EQ(while_held->process_group, once_running->process_group);
    status = released->reap_within(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_EQ(**status, (platform::ExitStatus{0, std::nullopt}));
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(test_support::child_processes().empty());
}

TEST(PlatformProcess, AnUnreapedChildIsKilledWithItsHandle) {
    test_support::TempDir dir("vez-process");
    pid_t pid = -1;
    {
        auto child = platform::spawn_in_new_group({"sleep", {"30"}, dir.path(), platform::environment_with({}), kUnconfined});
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
    platform::SpawnRequest request{"pwd", {"-P"}, folder / "gone", platform::environment_with({}), kUnconfined};
    request.cwd_fd = opened.get();
    auto child = platform::spawn_in_new_group(request);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    std::string out;
    ASSERT_TRUE(platform::read_up_to(child->stdout_pipe().get(), out, 4096, 512).has_value());
    ASSERT_TRUE(child->reap_within(std::chrono::seconds(5)).has_value());
    EXPECT_EQ(out, (folder / "opened").string() + "\n");
}

// The agent runs as batch work, a turn's threads kept on one processor; a
// program it starts, even from such a thread, runs under the ordinary
// policy and may use every processor the agent may, as from a terminal.
TEST(PlatformProcess, AChildRunsAsFromATerminal) {
    ASSERT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    const auto field = [](const std::string& status, std::string_view key) {
        const auto at = status.find(key);
        return at == std::string::npos ? std::string() : status.substr(at + key.size(), status.find('\n', at) - at - key.size());
    };
    std::string status;
    {
        std::ifstream in("/proc/self/status");
        status.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string every = field(status, "Cpus_allowed_list:\t");
    ASSERT_FALSE(every.empty());

    test_support::TempDir dir("vez-process");
    std::string out;
    std::string spawned;
    int kept_on = 0;
    std::thread([&] {
        platform::schedule_as_batch();
        platform::keep_on_current_cpu();
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) kept_on = CPU_COUNT(&set);
        // The shell reads its own status: the 41st field of its stat line is
        // its policy.
        auto child = platform::spawn_in_new_group(
            {"sh",
             {"-c",
              "read -r line < /proc/self/stat; set -- $line; shift 40; echo $1; "
              "while read -r key value; do [ \"$key\" = Cpus_allowed_list: ] && echo \"$value\"; done < /proc/self/status"},
             dir.path(),
             platform::environment_with({}),
             kUnconfined});
        if (!child) {
            spawned = child.error().to_string();
            return;
        }
        if (!platform::read_up_to(child->stdout_pipe().get(), out, 4096, 512)) spawned = "output not read";
        if (!child->reap_within(std::chrono::seconds(5))) spawned = "not reaped";
        const sched_param none{};
        ::sched_setscheduler(0, SCHED_OTHER, &none);
    }).join();
    ASSERT_TRUE(spawned.empty()) << spawned;
    EXPECT_EQ(kept_on, 1);
    EXPECT_EQ(out, std::to_string(SCHED_OTHER) + "\n" + every + "\n");
}

// Children that someone waits for keep their status however often the
// reaper of orphans looks; an ended child that nobody registered is
// collected by it.
TEST(PlatformProcess, TheReaperCollectsOnlyChildrenNobodyWaitsFor) {
    test_support::TempDir dir("vez-process");
    auto owned = platform::spawn_in_new_group({"sh", {"-c", "exit 7"}, dir.path(), platform::environment_with({}), kUnconfined});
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
