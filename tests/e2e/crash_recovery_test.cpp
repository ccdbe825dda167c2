// A real agent killed (SIGKILL) at the moments that matter, then started
// again on the same storage root: the restart must let the user work again,
// and say exactly what still stands in the way when something does (a
// command of the killed run that is still running, or a queued prompt whose
// turn was cut off after it changed something). Nothing the killed agent had
// acknowledged may be missing from its journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/turn_agent.hpp"
#include "platform/process_identity.hpp"
#include "support/files.hpp"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::ScriptedResponse;

constexpr std::string_view kAllowAll = R"(,"access_mode":"allow_all_actions")";

ScriptedResponse silent_model() {
    ScriptedResponse silent;
    silent.stall_before_headers = true;
    return silent;
}

ScriptedResponse held(ScriptedResponse response) {
    response.hold_until_released = true;
    return response;
}

ScriptedResponse call_tool(std::string_view id, std::string_view name, std::string_view arguments) {
    return ScriptedResponse::sse({tool_call(id, name, arguments), "[DONE]"});
}

std::string result_member(const std::string& answer, std::string_view key) {
    auto value = json::parse_value(answer);
    const json::Value* result = value ? value->find("result") : nullptr;
    const json::Value* member = result != nullptr ? result->find(key) : nullptr;
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The error of a refused request: its code and data, or nothing.
struct Refusal {
    std::int64_t code = 0;
    json::Value data;
};

Refusal refusal_of(const std::string& answer) {
    auto value = json::parse_value(answer);
    const json::Value* error = value ? value->find("error") : nullptr;
    if (error == nullptr) return {};
    const json::Value* data = error->find("data");
    return Refusal{error->find("code")->as_i64(), data != nullptr ? *data : json::Value()};
}

std::string blocked_text(const Refusal& refusal, std::string_view key) {
    const json::Value* reason = refusal.data.is_object() ? refusal.data.find("blocked_reason") : nullptr;
    const json::Value* member = reason != nullptr && reason->is_object() ? reason->find(key) : nullptr;
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The journal records of one kind, in order.
std::vector<json::Value> records_of(const TurnAgent& agent, std::string_view kind) {
    std::vector<json::Value> out;
    for (json::Value& record : agent.journal()) {
        if (record.find("event_kind")->as_string() == kind) out.push_back(std::move(record));
    }
    return out;
}

// Waits until the journal holds a record of that kind; returns the last.
json::Value wait_for_record(const TurnAgent& agent, std::string_view kind) {
    json::Value found;
    const bool recorded = eventually([&] {
        auto records = records_of(agent, kind);
        if (records.empty()) return false;
        found = std::move(records.back());
        return true;
    });
    if (!recorded) ADD_FAILURE() << "no " << kind << " in the journal";
    return found;
}

// What the killed agent acknowledged must be in its journal: every turn id
// it answered as started or queued, and every tool call it reported done.
void expect_acknowledged_in_journal(const TurnAgent& agent, const std::vector<std::string>& turns,
                                    const std::vector<std::string>& completed_calls) {
    std::set<std::string> turns_seen;
    std::vector<std::string> finished;
    for (const json::Value& record : agent.journal()) {
        const std::string& kind = record.find("event_kind")->as_string();
        const json::Value* turn = record.find("turn_id");
        if ((kind == "turn_started" || kind == "prompt_queued") && turn != nullptr) turns_seen.insert(turn->as_string());
        if (kind == "tool_invocation_finished") {
            finished.push_back(record.find("payload")->find("tool_invocation_id")->as_string());
        }
    }
    for (const std::string& turn : turns) EXPECT_TRUE(turns_seen.contains(turn)) << turn;
    for (const std::string& call : completed_calls) {
        const bool found = std::any_of(finished.begin(), finished.end(),
                                       [&](const std::string& id) { return id.ends_with(":tool:" + call); });
        EXPECT_TRUE(found) << call;
    }
}

// After the restart a new prompt is accepted and its turn completes.
void expect_new_turn_runs(TurnAgent& agent, const std::string& turn) {
    agent.model().enqueue(answer("done " + turn));
    const std::string answered = agent.start_turn(turn, "carry on");
    EXPECT_THAT(answered, HasSubstr(R"("accepted":true)")) << answered << "\n" << agent.stderr_text();
    const auto run = agent.turn_notifications(turn);
    EXPECT_EQ(member_text(first(run, "turn/completed").data, "final_response"), "\"done " + turn + "\"");
}

// Kills whatever is left of a process group when the test ends, so a
// failing test leaves no sleeper behind.
class GroupGuard {
public:
    explicit GroupGuard(pid_t group) : group_(group) {}
    ~GroupGuard() { stop(); }
    GroupGuard(GroupGuard&& other) noexcept : group_(std::exchange(other.group_, 0)) {}
    GroupGuard(const GroupGuard&) = delete;
    GroupGuard& operator=(const GroupGuard&) = delete;
    GroupGuard& operator=(GroupGuard&&) = delete;

    void stop() {
        if (group_ > 1) ::kill(-group_, SIGKILL);
    }

private:
    pid_t group_;
};

void wait_until_gone(pid_t group, std::uint64_t since) {
    ASSERT_TRUE(eventually([&] { return platform::live_group_members_since(group, since).empty(); }))
        << "process group " << group << " still has live members";
}

// A turn whose command sleeps for minutes; returns its process group and
// start time as the journal recorded them once it started.
std::pair<pid_t, std::uint64_t> start_sleeper(TurnAgent& agent) {
    agent.model().enqueue(call_tool("c1", "run_command", R"({"command":"sleep","args":["300"]})"));
    EXPECT_THAT(agent.start_turn("t1", "wait", std::string(kAllowAll)), HasSubstr(R"("status":"started")"));
    const json::Value launched = wait_for_record(agent, "process_launched");
    if (!launched.is_object()) return {0, 0};
    const json::Value& identity = *launched.find("payload");
    const auto group = static_cast<pid_t>(identity.find("process_group")->as_u64());
    // The identity is written while the process is still held; a kill before
    // its release would leave nothing running.
    const auto running = [&] {
        std::ifstream comm("/proc/" + std::to_string(group) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
    };
    EXPECT_TRUE(eventually(running));
    return {group, identity.find("start_ticks")->as_u64()};
}

TEST(CrashRecoveryE2e, KilledDuringADirectTurn) {
    TurnAgent agent;
    agent.model().enqueue(silent_model());
    EXPECT_THAT(agent.start_turn("t1", "think"), HasSubstr(R"("status":"started")"));
    ASSERT_TRUE(agent.model().wait_for_requests(1, kPatience));
    agent.process().kill();
    agent.restart();
    expect_acknowledged_in_journal(agent, {"t1"}, {});
    EXPECT_EQ(agent.journal_kinds("t1").back(), "turn_interrupted");
    expect_new_turn_runs(agent, "t2");
}

TEST(CrashRecoveryE2e, KilledDuringAnEditResumesAtOnce) {
    TurnAgent agent;
    agent.model().enqueue(call_tool("c1", "write_file", R"({"path":"a.txt","content":"edited\n"})"));
    agent.model().enqueue(silent_model());
    EXPECT_THAT(agent.start_turn("t1", "edit", std::string(kAllowAll)), HasSubstr(R"("status":"started")"));
    agent.wait_for("tool/completed");
    ASSERT_TRUE(agent.model().wait_for_requests(2, kPatience));
    agent.process().kill();
    agent.restart();
    expect_acknowledged_in_journal(agent, {"t1"}, {"c1"});
    EXPECT_EQ(test_support::read_bytes(agent.workspace() / "a.txt"), "edited\n");
    // A file edit leaves nothing running: new work is admitted at once.
    expect_new_turn_runs(agent, "t2");
}

TEST(CrashRecoveryE2e, ACommandOfTheKilledRunBlocksOnlyWhileItRuns) {
    TurnAgent agent;
    const auto [group, since] = start_sleeper(agent);
    GroupGuard guard(group);
    agent.process().kill();

    // The sleeper outlived the agent: the restart says which process to stop.
    agent.restart();
    expect_acknowledged_in_journal(agent, {"t1"}, {});
    const Refusal refused = refusal_of(agent.start_turn("t2", "carry on"));
    EXPECT_EQ(refused.code, -32015);
    EXPECT_EQ(blocked_text(refused, "kind"), "interrupted_execution");
    EXPECT_THAT(blocked_text(refused, "message"), HasSubstr("pid " + std::to_string(group)));
    EXPECT_THAT(blocked_text(refused, "message"), HasSubstr("`sleep 300`"));

    // Stopped, the next restart verifies it gone and work resumes.
    guard.stop();
    wait_until_gone(group, since);
    agent.process().kill();
    agent.restart();
    EXPECT_EQ(records_of(agent, "process_launch_resolved").size(), 1u);
    expect_new_turn_runs(agent, "t2");
}

TEST(CrashRecoveryE2e, ACommandWhoseChildDiedWithTheAgentDoesNotBlock) {
    TurnAgent agent;
    const auto [group, since] = start_sleeper(agent);
    GroupGuard guard(group);
    agent.process().kill();
    guard.stop();
    wait_until_gone(group, since);

    agent.restart();
    expect_new_turn_runs(agent, "t2");
}

// Killed after a command's intent is on disk and before its identity is:
// the command must not have run, and the restart must know that and admit
// new work at once. The tests' build holds the agent at that moment.
TEST(CrashRecoveryE2e, KilledBetweenACommandsIntentAndItsIdentity) {
#ifndef VEZ_TEST_SEAMS
    GTEST_SKIP() << "needs a build with test seams";
#else
    test_support::TempDir signals("vez-hold");
    const std::filesystem::path holding = signals.path() / "holding";
    TurnAgent agent({{"VEZ_TEST_HOLD_BEFORE_LAUNCH_RECORD", holding.string()}});
    agent.model().enqueue(call_tool("c1", "run_command", R"({"command":"touch","args":["ran"]})"));
    EXPECT_THAT(agent.start_turn("t1", "touch", std::string(kAllowAll)), HasSubstr(R"("status":"started")"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(holding); })) << agent.stderr_text();
    ASSERT_EQ(records_of(agent, "process_launch_intended").size(), 1u);
    ASSERT_TRUE(records_of(agent, "process_launched").empty());
    agent.process().kill();

    agent.restart();
    expect_new_turn_runs(agent, "t2");
    EXPECT_FALSE(std::filesystem::exists(agent.workspace() / "ran"));
    const auto resolved = records_of(agent, "process_launch_resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(resolved[0].find("payload")->find("reason")->as_string(), "never_started");
#endif
}

// Two prompts: the first holds the model until the second is queued
// behind it; the second is then dispatched by the queue and runs
// `second_steps`, after which its model falls silent.
void queue_a_second_prompt(TurnAgent& agent, const std::vector<ScriptedResponse>& second_steps,
                           std::string& queue_id) {
    agent.model().enqueue(held(answer("first done")));
    for (const ScriptedResponse& step : second_steps) agent.model().enqueue(step);
    agent.model().enqueue(silent_model());
    EXPECT_THAT(agent.start_turn("t1", "first"), HasSubstr(R"("status":"started")"));
    ASSERT_TRUE(agent.model().wait_for_requests(1, kPatience));
    const std::string queued = agent.start_turn("t2", "second", std::string(kAllowAll));
    EXPECT_THAT(queued, HasSubstr(R"("status":"queued")"));
    queue_id = result_member(queued, "queue_id");
    agent.model().release_held();
    ASSERT_TRUE(agent.model().wait_for_requests(2 + second_steps.size(), kPatience));
}

TEST(CrashRecoveryE2e, AQueuedTurnKilledBeforeAnySideEffectRunsAgain) {
    TurnAgent agent;
    std::string queue_id;
    queue_a_second_prompt(agent, {}, queue_id);
    wait_for_record(agent, "prompt_queue_started");
    agent.process().kill();

    // Nothing of the second prompt can have changed anything, so the queue
    // runs it again under its own turn id once the provider is configured.
    agent.model().enqueue(answer("second done"));
    agent.restart();
    expect_acknowledged_in_journal(agent, {"t1", "t2"}, {});
    const auto again = agent.turn_notifications("t2");
    EXPECT_EQ(member_text(first(again, "turn/completed").data, "final_response"), R"("second done")");
    expect_new_turn_runs(agent, "t3");
}

TEST(CrashRecoveryE2e, AQueuedTurnKilledAfterAWriteWaitsForTheUser) {
    TurnAgent agent;
    std::string queue_id;
    queue_a_second_prompt(agent, {call_tool("c1", "write_file", R"({"path":"b.txt","content":"once\n"})")}, queue_id);
    agent.wait_for("tool/completed");
    agent.process().kill();

    agent.restart();
    expect_acknowledged_in_journal(agent, {"t1", "t2"}, {"c1"});
    // The write left its intent before it began, whatever its telemetry.
    const auto intents = records_of(agent, "mutating_tool_intended");
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0].find("turn_id")->as_string(), "t2");
    EXPECT_EQ(json::write_compact(*intents[0].find("payload")), R"({"tool_call_id":"c1","tool_name":"write_file"})");
    // Running it again would write twice: it waits for the user.
    const Refusal refused = refusal_of(agent.start_turn("t3", "carry on"));
    EXPECT_EQ(refused.code, -32015);
    EXPECT_EQ(blocked_text(refused, "kind"), "recovery_required");
    EXPECT_THAT(blocked_text(refused, "message"), HasSubstr(queue_id));
    EXPECT_THAT(blocked_text(refused, "message"), HasSubstr("queue/remove"));

    EXPECT_THAT(agent.call("queue/remove", R"({"queue_id":")" + queue_id + R"("})"), HasSubstr(R"("status":"removed")"));
    agent.process().kill();
    agent.restart();
    expect_new_turn_runs(agent, "t3");
    EXPECT_EQ(test_support::read_bytes(agent.workspace() / "b.txt"), "once\n");
}

// The message of the block a queued prompt whose turn t2 was interrupted
// leaves, up to what it says of that turn.
std::string interrupted_prompt(const std::string& queue_id) {
    return "The queued prompt " + queue_id +
           " ran as turn t2, which was interrupted after its tools began work, so it is not run again on its own. ";
}

// Does what that message asks (removes the prompt, restarts the agent),
// then asks to continue turn t2; the answer.
std::string remove_restart_and_continue_t2(TurnAgent& agent, const std::string& queue_id) {
    EXPECT_THAT(agent.call("queue/remove", R"({"queue_id":")" + queue_id + R"("})"), HasSubstr(R"("status":"removed")"));
    agent.process().kill();
    agent.restart();
    return agent.start_turn("t3", "go on",
                            R"(,"continuation":{"source_turn_id":"t2","reason":"continue_after_failure"})");
}

// The message of a blocked prompt promises only what then works: the
// finished write leaves nothing unknown, so its turn can be continued.
TEST(CrashRecoveryE2e, AQueuedTurnKilledAfterAFinishedWriteCanBeContinued) {
    TurnAgent agent;
    std::string queue_id;
    queue_a_second_prompt(agent, {call_tool("c1", "write_file", R"({"path":"b.txt","content":"once\n"})")}, queue_id);
    agent.wait_for("tool/completed");
    wait_for_record(agent, "tool_invocation_finished");
    agent.process().kill();

    agent.restart();
    const Refusal refused = refusal_of(agent.start_turn("t3", "carry on"));
    EXPECT_EQ(blocked_text(refused, "message"),
              interrupted_prompt(queue_id) +
                  "Remove it with queue/remove (that turn can then be continued) and restart the agent to let queued "
                  "work resume.");

    agent.model().enqueue(answer("continued"));
    const std::string continued = remove_restart_and_continue_t2(agent, queue_id);
    EXPECT_THAT(continued, HasSubstr(R"("accepted":true)")) << continued;
    const auto run = agent.turn_notifications("t3");
    EXPECT_THAT(member_text(first(run, "turn/started").data, "continuation"), HasSubstr(R"("source_turn_id":"t2")"));
    EXPECT_EQ(member_text(first(run, "turn/completed").data, "final_response"), R"("continued")");
}

// A queued prompt killed while its command ran: nobody knows what the
// command did, so its turn cannot be continued, and the message names the
// call and says what to do instead.
TEST(CrashRecoveryE2e, AQueuedTurnKilledDuringItsCommandNamesItAndAsksForANewTurn) {
    TurnAgent agent;
    agent.model().enqueue(held(answer("first done")));
    agent.model().enqueue(call_tool("c1", "run_command", R"({"command":"sleep","args":["300"]})"));
    EXPECT_THAT(agent.start_turn("t1", "first"), HasSubstr(R"("status":"started")"));
    ASSERT_TRUE(agent.model().wait_for_requests(1, kPatience));
    const std::string queue_id = result_member(agent.start_turn("t2", "second", std::string(kAllowAll)), "queue_id");
    agent.model().release_held();
    const json::Value launched = wait_for_record(agent, "process_launched");
    ASSERT_TRUE(launched.is_object());
    const auto group = static_cast<pid_t>(launched.find("payload")->find("process_group")->as_u64());
    GroupGuard guard(group);
    wait_for_record(agent, "tool_invocation_started");
    agent.process().kill();
    guard.stop();
    wait_until_gone(group, launched.find("payload")->find("start_ticks")->as_u64());

    agent.restart();
    const Refusal refused = refusal_of(agent.start_turn("t3", "carry on"));
    EXPECT_EQ(refused.code, -32015);
    EXPECT_EQ(blocked_text(refused, "kind"), "recovery_required");
    EXPECT_EQ(blocked_text(refused, "message"),
              interrupted_prompt(queue_id) +
                  "The outcome of `run_command` call c1 is unknown, so that turn cannot be continued. Remove the "
                  "prompt with queue/remove and restart the agent to let queued work resume. Then check the "
                  "workspace for what that operation may have done, and start a new turn.");

    const std::string continuation = remove_restart_and_continue_t2(agent, queue_id);
    EXPECT_EQ(refusal_of(continuation).code, -32010) << continuation;
    EXPECT_THAT(continuation, HasSubstr("a tool operation may have side effects with an unknown outcome"));
    expect_new_turn_runs(agent, "t4");
}

// Edits their own checks refused (a stale hash, a path outside the
// workspace) changed nothing and leave no intent, so the queue runs the
// prompt again on its own.
TEST(CrashRecoveryE2e, AQueuedTurnKilledAfterOnlyRefusedEditsRunsAgain) {
    TurnAgent agent;
    test_support::write_bytes(agent.workspace() / "b.txt", "kept\n");
    const std::string stale = R"({"path":"b.txt","expected_hash":")" + std::string(64, '0') +
                              R"(","edits":[{"old_text":"kept","new_text":"changed"}]})";
    std::string queue_id;
    queue_a_second_prompt(agent,
                          {call_tool("c1", "edit_file", stale),
                           call_tool("c2", "write_file", R"({"path":"../outside.txt","content":"x"})")},
                          queue_id);
    agent.wait_for("tool/completed");
    agent.wait_for("tool/completed");
    agent.process().kill();

    expect_acknowledged_in_journal(agent, {"t1", "t2"}, {"c1", "c2"});
    EXPECT_TRUE(records_of(agent, "mutating_tool_intended").empty());
    agent.model().enqueue(answer("second done"));
    agent.restart();
    const auto again = agent.turn_notifications("t2");
    EXPECT_EQ(member_text(first(again, "turn/completed").data, "final_response"), R"("second done")");
    expect_new_turn_runs(agent, "t3");
    EXPECT_EQ(test_support::read_bytes(agent.workspace() / "b.txt"), "kept\n");
}

// Leaves the journal as a kill right after the turn's command ended would
// have left it had the relay not yet written the call's telemetry: every
// record after the command's end, and the turn's tool telemetry, are gone.
// The rest is numbered again, as the journal's reader requires.
void forget_tool_telemetry_after_the_command(const TurnAgent& agent, const std::string& turn) {
    const std::filesystem::path path = agent.root() / "sessions" / agent.session() / "events.jsonl";
    std::vector<std::string> lines;
    std::vector<json::Value> records;
    std::size_t last = 0;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            records.push_back(*json::parse_value(line));
            if (records.back().find("event_kind")->as_string() == "process_launch_ended") last = lines.size();
            lines.push_back(std::move(line));
        }
    }
    ASSERT_GT(last, 0u) << "the command's end is not in the journal";
    std::string kept;
    std::uint64_t seq = records.front().find("seq_num")->as_u64();
    for (std::size_t i = 0; i <= last; ++i) {
        const json::Value* turn_id = records[i].find("turn_id");
        const bool telemetry = records[i].find("event_kind")->as_string().starts_with("tool_invocation_");
        if (telemetry && turn_id != nullptr && turn_id->as_string() == turn) continue;
        const std::string& line = lines[i];
        kept += R"({"seq_num":)" + std::to_string(seq++) + line.substr(line.find(','));
        kept += '\n';
    }
    test_support::write_bytes(path, kept);
}

TEST(CrashRecoveryE2e, AQueuedTurnKilledBeforeItsCommandWasRecordedWaitsForTheUser) {
    TurnAgent agent;
    std::string queue_id;
    queue_a_second_prompt(
        agent, {call_tool("c1", "run_command", R"({"command":"sh","args":["-c","echo ran >> c.txt"]})")}, queue_id);
    agent.wait_for("tool/completed");
    agent.process().kill();
    forget_tool_telemetry_after_the_command(agent, "t2");

    // Only the command's launch records show that it ran; running the prompt
    // again would run it twice.
    agent.restart();
    const Refusal refused = refusal_of(agent.start_turn("t3", "carry on"));
    EXPECT_EQ(refused.code, -32015);
    EXPECT_EQ(blocked_text(refused, "kind"), "recovery_required");
    EXPECT_THAT(blocked_text(refused, "message"), HasSubstr(queue_id));
    EXPECT_EQ(test_support::read_bytes(agent.workspace() / "c.txt"), "ran\n");
}

// Two turns whose reads fill the history, so a compaction asks the model
// for a summary.
void fill_history(TurnAgent& agent) {
    for (const std::string name : {"parser", "lexer"}) {
        std::string big;
        for (int line = 1; line <= 400; ++line) {
            big += name + " line " + std::to_string(line) + ": the parser keeps its state in a table\n";
        }
        test_support::write_bytes(agent.workspace() / (name + ".cpp"), big);
        agent.model().enqueue(call_tool("c-" + name, "read_file", R"({"path":")" + name + R"(.cpp"})"));
        agent.model().enqueue(answer("read " + name));
        EXPECT_THAT(agent.start_turn("read-" + name, "read"), HasSubstr(R"("status":"started")"));
        agent.turn_notifications("read-" + name);
    }
}

TEST(CrashRecoveryE2e, KilledDuringACompaction) {
    TurnAgent agent;
    fill_history(agent);
    const std::size_t before = agent.model().requests().size();
    agent.model().enqueue(silent_model());
    agent.send("compact", "session/compact", R"({"session_id":")" + agent.session() + R"("})");
    ASSERT_TRUE(agent.model().wait_for_requests(before + 1, kPatience));
    agent.process().kill();
    agent.restart();
    expect_new_turn_runs(agent, "t2");
}

// ------------------------------------------------------------ random kills
//
// Each round starts a fresh agent, begins one kind of work, kills the agent
// after a random delay, starts it again and sends a new prompt. The prompt
// must be accepted at once, or refused with a reason whose remedy (stop the
// named processes, remove the named prompt, restart) then lets it in. CI
// runs a few rounds; scripts/crash-loop runs many and prints the tally.

enum class Phase { DirectTurn, Edit, CommandKeptRunning, CommandKilledToo, QueuedReads, QueuedWrite, Compaction };

constexpr std::array kPhases = {Phase::DirectTurn,    Phase::Edit,        Phase::CommandKeptRunning,
                                Phase::CommandKilledToo, Phase::QueuedReads, Phase::QueuedWrite,
                                Phase::Compaction};

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::DirectTurn: return "direct turn";
        case Phase::Edit: return "edit";
        case Phase::CommandKeptRunning: return "command, child kept running";
        case Phase::CommandKilledToo: return "command, child killed";
        case Phase::QueuedReads: return "queued turn, reads";
        case Phase::QueuedWrite: return "queued turn, write";
        case Phase::Compaction: return "compaction";
    }
    return "?";
}

ScriptedResponse slow_model() {
    // Long enough for the kill to land first on all but a very busy machine
    // (where a late kill finds the work done, which a round accepts too),
    // short enough that the fake server's worker is free again soon.
    ScriptedResponse slow = answer("late");
    slow.delay_before_headers = 3s;
    return slow;
}

void begin(TurnAgent& agent, Phase phase) {
    const std::string allow(kAllowAll);
    switch (phase) {
        case Phase::DirectTurn:
            agent.model().enqueue(slow_model());
            agent.send("w1", "turn/start", agent.turn_params("r1", "think"));
            return;
        case Phase::Edit:
            agent.model().enqueue(call_tool("c1", "write_file", R"({"path":"a.txt","content":"edited\n"})"));
            agent.model().enqueue(slow_model());
            agent.send("w1", "turn/start", agent.turn_params("r1", "edit", allow));
            return;
        case Phase::CommandKeptRunning:
        case Phase::CommandKilledToo:
            agent.model().enqueue(call_tool("c1", "run_command", R"({"command":"sleep","args":["300"]})"));
            agent.send("w1", "turn/start", agent.turn_params("r1", "wait", allow));
            return;
        case Phase::QueuedReads:
        case Phase::QueuedWrite: {
            ScriptedResponse first = answer("first done");
            first.delay_before_headers = 100ms;
            agent.model().enqueue(first);
            if (phase == Phase::QueuedWrite) {
                agent.model().enqueue(call_tool("c1", "write_file", R"({"path":"b.txt","content":"once\n"})"));
            } else {
                agent.model().enqueue(call_tool("c1", "list_files", R"({"path":"."})"));
            }
            agent.model().enqueue(slow_model());
            agent.send("w1", "turn/start", agent.turn_params("r1", "first"));
            agent.send("w2", "turn/start", agent.turn_params("r2", "second", allow));
            return;
        }
        case Phase::Compaction:
            fill_history(agent);
            agent.model().enqueue(slow_model());
            agent.send("w1", "session/compact", R"({"session_id":")" + agent.session() + R"("})");
            return;
    }
}

// The process groups the journal records as launched.
std::vector<std::pair<pid_t, std::uint64_t>> launched_groups(const TurnAgent& agent) {
    std::vector<std::pair<pid_t, std::uint64_t>> groups;
    for (const json::Value& record : records_of(agent, "process_launched")) {
        const json::Value& payload = *record.find("payload");
        groups.emplace_back(static_cast<pid_t>(payload.find("process_group")->as_u64()),
                            payload.find("start_ticks")->as_u64());
    }
    return groups;
}

// The turn ids the agent answered as accepted and the tool calls it
// reported done, from every line it wrote.
void acknowledged(const TurnAgent& agent, std::vector<std::string>& turns, std::vector<std::string>& calls) {
    for (const std::string& line : agent.lines()) {
        auto value = json::parse_value(line);
        if (!value) continue;
        if (const json::Value* result = value->find("result"); result != nullptr && result->is_object()) {
            const json::Value* accepted = result->find("accepted");
            if (accepted != nullptr && accepted->is_bool() && accepted->as_bool()) {
                turns.push_back(result->find("turn_id")->as_string());
            }
        }
        const json::Value* event = value->find("event");
        if (event != nullptr && event->as_string() == "tool/completed") {
            calls.push_back(value->find("data")->find("call_id")->as_string());
        }
    }
}

// How the first prompt after a restart fared.
enum class Admission { AtOnce, Cleared, NotCleared };

struct RoundOutcome {
    Phase phase = Phase::DirectTurn;
    int kill_after_ms = 0;
    Admission admission = Admission::AtOnce;
    // The block's kind (and, when no remedy cleared it, why), or empty.
    std::string block;
};

std::string describe(const RoundOutcome& round) {
    std::string text = std::string(phase_name(round.phase)) + ", killed after " +
                       std::to_string(round.kill_after_ms) + " ms: ";
    switch (round.admission) {
        case Admission::AtOnce: return text + "admitted at once";
        case Admission::Cleared: return text + "blocked (" + round.block + "), cleared by its remedy";
        case Admission::NotCleared: return text + "blocked (" + round.block + "), not cleared";
    }
    return text;
}

// Per phase: restarts admitted at once, blocks their remedy cleared and
// blocks that stayed, each block counted by its kind.
struct PhaseTally {
    int rounds = 0;
    int at_once = 0;
    std::map<std::string, int> cleared;
    std::map<std::string, int> not_cleared;
};

std::string counted(const std::map<std::string, int>& blocks) {
    int total = 0;
    std::string kinds;
    for (const auto& [kind, count] : blocks) {
        total += count;
        kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    }
    return std::to_string(total) + (kinds.empty() ? "" : " (" + kinds + ")");
}

RoundOutcome run_round(std::mt19937& random) {
    TurnAgent agent;
    RoundOutcome round;
    round.phase = kPhases[std::uniform_int_distribution<std::size_t>(0, kPhases.size() - 1)(random)];
    round.kill_after_ms = std::uniform_int_distribution<int>(0, 400)(random);
    const Phase phase = round.phase;
    begin(agent, phase);
    std::this_thread::sleep_for(std::chrono::milliseconds(round.kill_after_ms));
    agent.process().kill();
    agent.drain();
    std::vector<GroupGuard> sleepers;
    for (const auto& [group, since] : launched_groups(agent)) {
        sleepers.emplace_back(group);
        if (phase == Phase::CommandKilledToo) {
            sleepers.back().stop();
            wait_until_gone(group, since);
        }
    }
    std::vector<std::string> turns;
    std::vector<std::string> calls;
    acknowledged(agent, turns, calls);

    agent.model().clear_script();
    agent.model().set_fallback(answer("done"));
    agent.restart();
    expect_acknowledged_in_journal(agent, turns, calls);

    std::string answered = agent.call("turn/start", agent.turn_params("next", "carry on"));
    const Refusal refused = refusal_of(answered);
    if (refused.code != 0) {
        EXPECT_EQ(refused.code, -32015) << answered;
        const std::string kind = blocked_text(refused, "kind");
        round.admission = Admission::Cleared;
        round.block = kind;
        if (kind == "interrupted_execution") {
            for (GroupGuard& sleeper : sleepers) sleeper.stop();
            for (const auto& [group, since] : launched_groups(agent)) wait_until_gone(group, since);
        } else {
            // Every prompt still waiting is removed, as a user would.
            auto listed = json::parse_value(agent.call("queue/list", R"({"session_id":")" + agent.session() + R"("})"));
            const json::Value* items = listed ? listed->find("result")->find("prompts") : nullptr;
            for (const json::Value& item : items != nullptr ? items->as_array() : json::Array{}) {
                const std::string id = item.find("queue_id")->as_string();
                EXPECT_THAT(agent.call("queue/remove", R"({"queue_id":")" + id + R"("})"), HasSubstr("removed"));
            }
        }
        agent.process().kill();
        agent.restart();
        answered = agent.call("turn/start", agent.turn_params("next", "carry on"));
        // A block the remedy did not clear is counted as such; the
        // expectation below then reports it.
        const Refusal again = refusal_of(answered);
        if (again.code != 0) {
            round.admission = Admission::NotCleared;
            round.block = kind + ", then " + blocked_text(again, "kind");
        }
    }
    EXPECT_THAT(answered, HasSubstr(R"("accepted":true)")) << describe(round) << "\n" << agent.stderr_text();
    const auto run = agent.turn_notifications("next");
    EXPECT_FALSE(first(run, "turn/completed").event.empty()) << phase_name(phase);
    return round;
}

TEST(CrashRecoveryE2e, RandomisedKills) {
    const char* rounds_text = std::getenv("VEZ_CRASH_ROUNDS");
    const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 3;
    const char* seed_text = std::getenv("VEZ_CRASH_SEED");
    const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                                               : std::random_device{}();
    std::printf("seed %u, %d rounds\n", seed, rounds);
    std::mt19937 random(seed);
    std::map<Phase, PhaseTally> tally;
    int played = 0;
    // A failure stops the loop: the seed and the round number replay it.
    for (int round = 1; round <= rounds && !HasFailure(); ++round) {
        const RoundOutcome outcome = run_round(random);
        std::printf("round %d: %s\n", round, describe(outcome).c_str());
        std::fflush(stdout);
        PhaseTally& phase = tally[outcome.phase];
        ++phase.rounds;
        ++played;
        switch (outcome.admission) {
            case Admission::AtOnce: ++phase.at_once; break;
            case Admission::Cleared: ++phase.cleared[outcome.block]; break;
            case Admission::NotCleared: ++phase.not_cleared[outcome.block]; break;
        }
    }
    std::printf("%d kills and restarts (seed %u):\n", played, seed);
    for (const auto& [phase, counts] : tally) {
        std::printf("  %-28s %4d rounds: %d admitted at once; blocked and cleared by the remedy %s; blocked and not "
                    "cleared %s\n",
                    std::string(phase_name(phase)).c_str(), counts.rounds, counts.at_once,
                    counted(counts.cleared).c_str(), counted(counts.not_cleared).c_str());
    }
}

}  // namespace
