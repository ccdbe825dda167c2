// Which commands of an earlier run may still be running: the launches the
// journals leave without an end, judged against a made-up system (its boot,
// boot time and process table), so each rule shows on its own.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/launch_audit.hpp"
#include "support/json_fixtures.hpp"

namespace {

using records::SessionEvent;
using session::LaunchVerdict;

SessionEvent ev(std::string_view kind, std::string_view payload = "{}", std::uint64_t at = 5'000'000) {
    return test_support::session_event(kind, "t", payload, at);
}

SessionEvent tracked_start() {
    return ev("turn_started", R"({"process_launch_tracking_version":1,"tool_execution_tracking_version":1})");
}
SessionEvent legacy_start() { return ev("turn_started", R"({"tool_execution_tracking_version":1})"); }
SessionEvent intended(std::string_view id, std::uint64_t at = 5'000'000) {
    return ev("process_launch_intended", R"({"command":"sleep 100","cwd":"/w","launch_id":")" + std::string(id) + "\"}",
              at);
}
SessionEvent launched(std::string_view id, std::string_view boot, int group, std::uint64_t ticks) {
    return ev("process_launched", R"({"boot_id":")" + std::string(boot) + R"(","launch_id":")" + std::string(id) +
                                      R"(","pid":)" + std::to_string(group) + R"(,"process_group":)" +
                                      std::to_string(group) + R"(,"start_ticks":)" + std::to_string(ticks) + "}");
}
SessionEvent ended(std::string_view kind, std::string_view id) {
    return ev(kind, R"({"launch_id":")" + std::string(id) + "\"}");
}
SessionEvent tool_start(std::string_view id, std::string_view tool) {
    return ev("tool_invocation_started",
              R"({"tool_invocation_id":")" + std::string(id) + R"(","tool_name":")" + std::string(tool) + "\"}");
}

// Boot "b1" at 10,000 s; process group 40 has a member started at tick 700.
session::SystemView system() {
    return session::SystemView{"b1", 10'000, [](pid_t group, std::uint64_t since) {
                                   std::vector<pid_t> live;
                                   if (group == 40 && since <= 700) live.push_back(41);
                                   return live;
                               }};
}

struct Row {
    std::string_view name;
    std::vector<SessionEvent> journal;
    // Launch id → verdict, for every launch left without an end.
    std::map<std::string, LaunchVerdict> expected;
};

TEST(SessionLaunchAudit, UnendedLaunchesAndTheirVerdicts) {
    const std::uint64_t before_boot = 9'000'000;
    const std::uint64_t this_boot = 11'000'000;
    const std::vector<Row> table = {
        {"no launches", {tracked_start()}, {}},
        {"ended", {tracked_start(), intended("l1"), launched("l1", "b1", 40, 700), ended("process_launch_ended", "l1")}, {}},
        {"resolved at an earlier start",
         {tracked_start(), intended("l1"), launched("l1", "b1", 40, 700), ended("process_launch_resolved", "l1")},
         {}},
        {"its group lives", {tracked_start(), intended("l1"), launched("l1", "b1", 40, 700)},
         {{"l1", LaunchVerdict::MayBeRunning}}},
        // Group 40 is alive, but only with a process older than this leader.
        {"a later leader of a reused group id", {tracked_start(), intended("l1"), launched("l1", "b1", 40, 900)},
         {{"l1", LaunchVerdict::Gone}}},
        {"its group is gone", {tracked_start(), intended("l1"), launched("l1", "b1", 50, 700)},
         {{"l1", LaunchVerdict::Gone}}},
        {"another boot", {tracked_start(), intended("l1"), launched("l1", "b0", 40, 700)},
         {{"l1", LaunchVerdict::OtherBoot}}},
        {"an unread boot id falls back to the process table",
         {tracked_start(), intended("l1"), launched("l1", "", 40, 700)}, {{"l1", LaunchVerdict::MayBeRunning}}},
        {"killed between intent and identity, before the boot", {tracked_start(), intended("l1", before_boot)},
         {{"l1", LaunchVerdict::OtherBoot}}},
        {"killed between intent and identity, this boot", {tracked_start(), intended("l1", this_boot)},
         {{"l1", LaunchVerdict::Unidentified}}},
        // Journals from before launches were recorded.
        {"legacy command never finished", {legacy_start(), tool_start("c1", "run_command")},
         {{"invocation:c1", LaunchVerdict::OtherBoot}}},
        {"legacy command finished",
         {legacy_start(), tool_start("c1", "git_diff"),
          ev("tool_invocation_finished", R"({"status":"failed","tool_invocation_id":"c1"})")},
         {}},
        {"legacy read never finished is no command", {legacy_start(), tool_start("c1", "read_file")}, {}},
        {"legacy turn ended with its clean-up known",
         {legacy_start(), tool_start("c1", "run_command"), ev("turn_completed", R"({"cleanup_state":"verified"})")}, {}},
        {"legacy turn ended with its clean-up unknown",
         {legacy_start(), tool_start("c1", "run_command"), ev("turn_cancelled", R"({"cleanup_state":"unknown"})")},
         {{"invocation:c1", LaunchVerdict::OtherBoot}}},
        // In a tracked turn only launch records count.
        {"tracked command tool without an intent started nothing", {tracked_start(), tool_start("c1", "run_command")},
         {}},
    };
    for (const Row& row : table) {
        std::vector<session::SessionJournal> journals{{"s1", row.journal}};
        std::map<std::string, LaunchVerdict> seen;
        for (session::UnendedLaunch& launch : session::unended_launches(journals)) {
            EXPECT_EQ(launch.session_id, "s1") << row.name;
            EXPECT_EQ(launch.turn_id, "t") << row.name;
            const std::string id = launch.launch_id;
            seen[id] = session::check_launch(std::move(launch), system()).verdict;
        }
        EXPECT_EQ(seen, row.expected) << row.name;
    }
}

TEST(SessionLaunchAudit, LaunchesAreKeyedByTheirSessionAndTurn) {
    // An end in another session, or for another turn, closes nothing.
    std::vector<session::SessionJournal> journals{
        {"s1", {tracked_start(), intended("l1")}},
        {"s2", {ended("process_launch_ended", "l1")}},
        {"s1", {test_support::session_event("process_launch_ended", "other", R"({"launch_id":"l1"})")}},
    };
    const auto unended = session::unended_launches(journals);
    ASSERT_EQ(unended.size(), 1u);
    EXPECT_EQ(unended[0].command, "sleep 100");
    EXPECT_EQ(unended[0].recorded_at_ms, 5'000'000u);
}

}  // namespace
