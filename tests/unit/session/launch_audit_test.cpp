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

SessionEvent tracked_start(std::uint64_t at = 5'000'000) {
    return ev("turn_started", R"({"process_launch_tracking_version":1,"tool_execution_tracking_version":1})", at);
}
SessionEvent legacy_start(std::uint64_t at = 5'000'000) {
    return ev("turn_started", R"({"tool_execution_tracking_version":1})", at);
}
// An intent as the agent writes it ("gated": its process is held until the
// identity is written), or as a build that did not hold its processes did.
SessionEvent intended(std::string_view id, std::uint64_t at = 5'000'000, bool gated = true) {
    return ev("process_launch_intended",
              R"({"command":"sleep 100","cwd":"/w",)" + std::string(gated ? R"("gated":true,)" : "") +
                  R"("launch_id":")" + std::string(id) + "\"}",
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
SessionEvent tool_start(std::string_view id, std::string_view tool, std::uint64_t at = 5'000'000) {
    return ev("tool_invocation_started",
              R"({"tool_invocation_id":")" + std::string(id) + R"(","tool_name":")" + std::string(tool) + "\"}", at);
}
SessionEvent queued_with_root(std::string_view root) {
    return ev("prompt_queued", R"({"queue_id":"q1","record":{"request":{"workspace_root":")" + std::string(root) +
                                   R"("}}})");
}

// A process of this user that some check may find at work in a folder.
struct FakeProcess {
    pid_t pid;
    std::string folder;
    std::uint64_t started_ms;
};

// Boot "b1" at 10,000 s; process group 40 has a member started at tick
// 700. Of this user's processes, pid 77 started at 12,000 s in /w, pid 78
// at 12,000 s in /ws/sub, pid 79 at 13,000 s in /elsewhere.
session::SystemView system() {
    static const std::vector<FakeProcess> processes = {
        {77, "/w", 12'000'000}, {78, "/ws/sub", 12'000'000}, {79, "/elsewhere", 13'000'000}};
    return session::SystemView{
        "b1", 10'000,
        [](pid_t group, std::uint64_t since) {
            std::vector<pid_t> live;
            if (group == 40 && since <= 700) live.push_back(41);
            return live;
        },
        [](const platform::FolderScope& scope, std::uint64_t since) {
            std::vector<pid_t> found;
            for (const FakeProcess& p : processes) {
                const bool here = scope.folder.empty() || p.folder == scope.folder ||
                                  (scope.and_below && p.folder.starts_with(scope.folder + "/"));
                if (here && p.started_ms >= since) found.push_back(p.pid);
            }
            return found;
        }};
}

struct Row {
    std::string_view name;
    std::vector<SessionEvent> journal;
    // Launch id → verdict, for every launch left without an end.
    std::map<std::string, LaunchVerdict> expected;
    std::string default_workspace = {};
};

TEST(SessionLaunchAudit, UnendedLaunchesAndTheirVerdicts) {
    const std::uint64_t before_boot = 9'000'000;
    const std::uint64_t this_boot = 11'000'000;
    const std::uint64_t later = 12'500'000;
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
        // Its process was held for the identity, so it never ran, whatever
        // else works in its folder.
        {"killed between a gated intent and its identity", {tracked_start(), intended("l1", this_boot)},
         {{"l1", LaunchVerdict::NeverStarted}}},
        // Intents of a build that did not hold its processes.
        {"ungated intent without identity, before the boot",
         {tracked_start(), intended("l1", before_boot, false)}, {{"l1", LaunchVerdict::OtherBoot}}},
        {"ungated intent without identity, a process started since works in its folder",
         {tracked_start(), intended("l1", this_boot, false)}, {{"l1", LaunchVerdict::MayBeAtWork}}},
        {"ungated intent without identity, nothing started since works in its folder",
         {tracked_start(), intended("l1", later, false)}, {{"l1", LaunchVerdict::NoneAtWork}}},
        // Journals from before launches were recorded.
        {"legacy command never finished, before the boot", {legacy_start(), tool_start("c1", "run_command")},
         {{"invocation:c1", LaunchVerdict::OtherBoot}}},
        {"legacy command in a queued turn's workspace, something works below it",
         {queued_with_root("/ws"), legacy_start(this_boot), tool_start("c1", "run_command", later)},
         {{"invocation:c1", LaunchVerdict::MayBeAtWork}}},
        {"legacy command in a queued turn's workspace, nothing works there",
         {queued_with_root("/quiet"), legacy_start(this_boot), tool_start("c1", "run_command", later)},
         {{"invocation:c1", LaunchVerdict::NoneAtWork}}},
        {"legacy command of a direct turn, in the default workspace",
         {legacy_start(this_boot), tool_start("c1", "run_command", later)},
         {{"invocation:c1", LaunchVerdict::MayBeAtWork}}, "/ws"},
        {"legacy command of a direct turn, no workspace known: anything started since counts",
         {legacy_start(later), tool_start("c1", "git_status", later)}, {{"invocation:c1", LaunchVerdict::MayBeAtWork}}},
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
            seen[id] = session::check_launch(std::move(launch), system(), row.default_workspace).verdict;
        }
        EXPECT_EQ(seen, row.expected) << row.name;
    }
}

// A launch without an identity is looked for where it ran, from when it may
// have started: the intent's folder from the intent's time; a legacy
// command anywhere in its workspace from its turn's start, because its own
// record may be written after it started.
TEST(SessionLaunchAudit, WhereAndSinceWhenAnUnidentifiedLaunchIsLookedFor) {
    std::vector<std::pair<platform::FolderScope, std::uint64_t>> asked;
    session::SystemView recording = system();
    recording.processes_working_in = [&](const platform::FolderScope& scope, std::uint64_t since) {
        asked.emplace_back(scope, since);
        return std::vector<pid_t>{};
    };
    const std::vector<session::SessionJournal> journals{
        {"s1", {tracked_start(11'000'000), intended("l1", 11'000'500, false)}},
        {"s2", {queued_with_root("/ws"), legacy_start(11'000'000), tool_start("c1", "run_command", 11'000'900)}},
        {"s3", {legacy_start(11'000'000), tool_start("c1", "run_command", 11'000'900)}},
    };
    std::vector<session::LaunchCheck> checks;
    for (session::UnendedLaunch& launch : session::unended_launches(journals)) {
        checks.push_back(session::check_launch(std::move(launch), recording, "/default"));
    }
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].first.folder, "/w");
    EXPECT_TRUE(asked[0].first.and_below);
    EXPECT_EQ(asked[0].second, 11'000'500u);
    EXPECT_EQ(asked[1].first.folder, "/ws");
    EXPECT_TRUE(asked[1].first.and_below);
    EXPECT_EQ(asked[1].second, 11'000'000u);
    EXPECT_EQ(asked[2].first.folder, "/default");
    EXPECT_TRUE(asked[2].first.and_below);
    for (const session::LaunchCheck& check : checks) {
        EXPECT_EQ(check.verdict, LaunchVerdict::NoneAtWork);
        EXPECT_EQ(session::resolution_reason(check.verdict), "no_process_at_work");
    }
}

// Whether a process of this user that started since keeps a launch without
// an identity from being over: it counts when it works in the launch's
// folder or below it (by whole folder names), where the folder is the one
// recorded, else the queued turn's workspace, else the one `initialize`
// named, else anywhere.
TEST(SessionLaunchAudit, AProcessCountsWhenItWorksInTheLaunchsFolderOrBelowIt) {
    struct Case {
        std::string_view name;
        std::optional<std::string> recorded;  // the intent's folder; none: an intent without one
        std::string turn_workspace;          // named by the turn's queued prompt; empty: none
        std::string initialize_workspace;    // empty: none
        std::string process_folder;
        bool counted;
    };
    const std::vector<Case> cases = {
        {"in the recorded folder", "/w/proj", "", "", "/w/proj", true},
        {"below the recorded folder", "/w/proj", "", "", "/w/proj/src/deep", true},
        {"in a sibling that shares a prefix", "/w/proj", "", "", "/w/proj2", false},
        {"above the recorded folder", "/w/proj", "", "", "/w", false},
        {"elsewhere, the workspaces aside", "/w/proj", "/ws", "/init", "/ws", false},
        {"no folder: below the turn's workspace", std::nullopt, "/ws", "/init", "/ws/sub", true},
        {"no folder: the turn's workspace before initialize's", std::nullopt, "/ws", "/init", "/init", false},
        {"no folder: elsewhere than the turn's workspace", std::nullopt, "/ws", "", "/elsewhere", false},
        {"no folder, no turn workspace: below initialize's", std::nullopt, "", "/init", "/init/sub", true},
        {"no folder, no turn workspace: elsewhere than initialize's", std::nullopt, "", "/init", "/elsewhere", false},
        {"no folder, no workspace known: anywhere", std::nullopt, "", "", "/elsewhere", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SessionEvent> journal;
        if (!c.turn_workspace.empty()) journal.push_back(queued_with_root(c.turn_workspace));
        journal.push_back(tracked_start(11'000'000));
        journal.push_back(ev("process_launch_intended",
                             R"({"command":"make",)" + (c.recorded ? R"("cwd":")" + *c.recorded + "\"," : "") +
                                 R"("launch_id":"l1"})",
                             11'000'000));
        session::SystemView one_process = system();
        one_process.processes_working_in = [&](const platform::FolderScope& scope, std::uint64_t) {
            const std::string& at = c.process_folder;
            const bool here = scope.folder.empty() || at == scope.folder ||
                              (scope.and_below && at.starts_with(scope.folder + "/"));
            return here ? std::vector<pid_t>{90} : std::vector<pid_t>{};
        };
        const std::vector<session::SessionJournal> journals{{"s1", journal}};
        auto unended = session::unended_launches(journals);
        ASSERT_EQ(unended.size(), 1u);
        const auto check = session::check_launch(std::move(unended[0]), one_process, c.initialize_workspace);
        EXPECT_EQ(check.verdict, c.counted ? LaunchVerdict::MayBeAtWork : LaunchVerdict::NoneAtWork);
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
