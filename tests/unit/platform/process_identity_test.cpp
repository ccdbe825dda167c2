// Naming a process so that a later run can tell whether it still lives: the
// /proc/<pid>/stat fields, and a group's live members against a real child.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(PlatformProcessIdentity, StatFieldsAreCountedAfterTheLastParenthesis) {
    // A command name may hold spaces and parentheses of its own.
    const std::string text =
        "4242 (we ird) (name) S 1 4240 4240 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    const auto stat = platform::parse_process_stat(text);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->process_group, 4240);
    EXPECT_EQ(stat->start_ticks, 987654u);

    for (const std::string bad : {"", "4242 (x", "4242 (x) S 1 2", "4242 (x) S 1 notanumber 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20"}) {
        EXPECT_FALSE(platform::parse_process_stat(bad)) << bad;
    }
}

TEST(PlatformProcessIdentity, ThisSystemAnswers) {
    const auto boot = platform::current_boot_id();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->size(), 36u) << *boot;
    EXPECT_GT(platform::boot_time_unix_seconds().value_or(0), 1'000'000'000u);
    const auto self = platform::read_process_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->process_group, ::getpgrp());
}

TEST(PlatformProcessIdentity, LiveGroupMembersOfARealChild) {
    auto child = platform::spawn_in_new_group(
        platform::SpawnRequest{"sleep", {"30"}, ".", platform::environment_with({}),
                               platform::ReadConfinement::unconfined()});
    ASSERT_TRUE(child) << child.error().to_string();
    const pid_t group = child->pid();
    const auto stat = platform::read_process_stat(group);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->process_group, group);

    EXPECT_EQ(platform::live_group_members_since(group, stat->start_ticks), std::vector<pid_t>{group});
    // A leader recorded as starting later is another process: nothing of it lives.
    EXPECT_TRUE(platform::live_group_members_since(group, stat->start_ticks + 1).empty());

    // A killed child that is not reaped yet is a zombie, which can do
    // nothing any more; reaped, it is not there at all.
    child->kill();
    for (int i = 0; i < 200 && platform::read_process_stat(group).value_or(platform::ProcessStat{}).state != 'Z'; ++i) {
        ::usleep(5000);
    }
    EXPECT_TRUE(platform::live_group_members_since(group, stat->start_ticks).empty());
    ASSERT_TRUE(child->reap_within(std::chrono::seconds(5)));
    EXPECT_TRUE(platform::live_group_members_since(group, stat->start_ticks).empty());
}

// What may be at work in a folder: a child started there is found by that
// folder, or below a folder that holds it, only when it started at or after
// the time asked about; once its folder is deleted, by the folder's path,
// with its links resolved. This process itself never counts.
TEST(PlatformProcessIdentity, ProcessesWorkingInAFolder) {
    test_support::TempDir dir("vez-scan");
    const auto root = std::filesystem::canonical(dir.path());
    const auto sub = root / "ws" / "sub";
    std::filesystem::create_directories(sub);
    std::filesystem::create_directories(root / "ws2");
    std::filesystem::create_directory_symlink("ws", root / "alias");
    const std::uint64_t before = platform::unix_millis_now();
    auto child = platform::spawn_in_new_group(platform::SpawnRequest{
        "sleep", {"30"}, sub, platform::environment_with({}), platform::ReadConfinement::unconfined()});
    ASSERT_TRUE(child) << child.error().to_string();
    const auto found = [&](std::string folder, bool and_below, std::uint64_t since = 0) {
        const auto pids = platform::processes_working_in(platform::FolderScope{std::move(folder), and_below}, since);
        return std::ranges::find(pids, child->pid()) != pids.end();
    };
    EXPECT_TRUE(found(sub.string(), false, before));
    EXPECT_TRUE(found((root / "ws").string(), true, before));
    EXPECT_TRUE(found((root / "ws/").string(), true, before));
    EXPECT_FALSE(found((root / "ws").string(), false));
    EXPECT_FALSE(found((root / "elsewhere").string(), true));
    EXPECT_TRUE(found("", false, before));
    EXPECT_FALSE(found(sub.string(), false, platform::unix_millis_now() + 60'000));

    const auto own = platform::processes_working_in(
        platform::FolderScope{std::filesystem::current_path().string(), true}, 0);
    EXPECT_EQ(std::ranges::find(own, ::getpid()), own.end());

    std::filesystem::remove(sub);
    EXPECT_TRUE(found(sub.string(), false));
    EXPECT_TRUE(found((root / "ws").string(), true));
    EXPECT_TRUE(found((root / "alias" / "sub").string(), false)) << "a gone folder named through a link";
    EXPECT_FALSE(found((root / "ws2").string(), true));
    EXPECT_FALSE(found((root / "elsewhere").string(), true));

    child->kill();
    ASSERT_TRUE(child->reap_within(std::chrono::seconds(5)));
    EXPECT_FALSE(found("", false));
}

}  // namespace
