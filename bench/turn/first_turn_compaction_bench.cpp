// The first turn in a long session whose journal holds no compaction
// checkpoint (one written before checkpoints existed, or imported): before
// its first model call the turn must compact the whole history, and the
// history is far over the budget, so it asks the model for a summary.
//
// The journal is that of a real 3-step read_file turn of the agent, cloned
// with fresh ids until it reaches 10, 50 or 200 MB (bench/initialize's
// fixture). Each round starts the real executable on a root holding that
// one session, configures the scripted model server, whose every answer is
// held back, and starts a turn. The figure is the agent's CPU time (user +
// system, from /proc) from the turn/start request until the first chat
// request, the summary request, reaches the server, per MB of journal;
// the anchor, measured in the same round, is `cat` of the journal to
// /dev/null (user + system), per MB. The note gives the part of the
// figure after the turn/start answer (the turn's own work: rebuilding the
// context, compacting it, writing the summary request; before it, the
// request's admission reads the journal), the CPU model and the load
// average the rounds ran at.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "initialize/journal_fixture.hpp"
#include "support/agent_turn.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr double kMB = 1e6;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "\nfirst turn compaction bench: FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    std::exit(EXIT_FAILURE);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

const bench::JournalFixture& fixture() {
    static const bench::JournalFixture recorded;
    return recorded;
}

struct FirstTurnCpu {
    double total = 0;          // from turn/start until the summary request arrives
    double after_answer = 0;   // the part after the turn/start answer: the turn itself
};

// The agent's CPU seconds from turn/start until the summary request arrives,
// on a root of its own holding a copy of `journal`'s session (a turn leaves
// records behind, and the next round must start from the same history).
FirstTurnCpu first_turn_cpu(const fs::path& dir, const fs::path& journal, const std::string& session) {
    const fs::path root = dir / "root";
    fs::create_directories(root / "sessions");
    fs::copy(journal.parent_path(), root / "sessions" / session, fs::copy_options::recursive);
    test_support::FakeModelServer model;
    test_support::ScriptedResponse held = test_support::ScriptedResponse::sse({"[DONE]"});
    held.hold_until_released = true;
    model.set_fallback(held);
    const fs::path workspace = dir / "work";
    fs::create_directories(workspace);

    auto spawned = bench::spawn_agent(dir / "env");
    e2e::AgentProcess* agent = &spawned;
    bench::call_method(*agent, 1, "initialize",
                       R"({"client_name":"bench","client_version":"1","storage_root":)" +
                           bench::json_quoted(root.string()) + "}");
    bench::call_method(*agent, 2, "provider/configure",
                       R"({"provider_kind":"custom_openai_compatible","model":"m","reasoning_effort":"auto","custom_base_url":)" +
                           bench::json_quoted(model.base_url()) + R"(,"api_key":"k"})");
    // Whatever start-up left running settles first.
    std::this_thread::sleep_for(200ms);
    const double before = bench::cpu_seconds(agent->pid());
    agent->write_stdin(bench::request_line(3, "turn/start",
                                           R"({"session_id":")" + session +
                                               R"(","turn_id":"turn-first","user_message":"go on",)"
                                               R"("access_mode":"allow_all_actions","workspace_root":)" +
                                               bench::json_quoted(workspace.string()) + "}"));
    std::optional<double> answered;
    const auto deadline = std::chrono::steady_clock::now() + 30min;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) fail("no summary request came");
        model.wait_for_requests(1, 5ms);
        while (const auto line = agent->read_stdout_line(0ms)) {
            if (line->find(R"("id":"b3")") != std::string::npos) {
                if (line->find(R"("error")") != std::string::npos) fail("the turn was refused: " + line->substr(0, 300));
                answered = bench::cpu_seconds(agent->pid());
            }
            if (line->find(R"("event":"turn/failed")") != std::string::npos) fail("the turn failed: " + line->substr(0, 300));
        }
        const auto seen = model.requests();
        if (!seen.empty()) {
            if (seen.front().body.find("historical_context_fragments") == std::string::npos) {
                fail("the first request was not a summary request: " + seen.front().body.substr(0, 300));
            }
            break;
        }
    }
    const double after = bench::cpu_seconds(agent->pid());
    agent->kill();
    // An answer not seen yet counts the whole figure as the turn's.
    return {after - before, after - answered.value_or(before)};
}

void BM_Ratio_FirstTurnCompactionCpuPerMB(benchmark::State& state) {
    const double target_mb = static_cast<double>(state.range(0));
    test_support::TempDir dir("vez-first-turn-bench");
    const fs::path root = dir.path() / "root";
    // One turn's size, from a session of one copy, gives the copies needed.
    const std::size_t turn_bytes = fixture().write_session(dir.path() / "probe", 0, 1).second;
    const int turns = static_cast<int>(target_mb * kMB / static_cast<double>(turn_bytes)) + 1;
    const auto [session, journal_bytes] = fixture().write_session(root, 0, turns);
    const double mb = static_cast<double>(journal_bytes) / kMB;
    const fs::path journal = root / "sessions" / session / "events.jsonl";

    bench::Paired pairs;
    std::vector<double> turn_only;
    const std::string load = load_average();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const fs::path round_dir = dir.path() / ("round" + std::to_string(round));
            const FirstTurnCpu agent = first_turn_cpu(round_dir, journal, session);
            fs::remove_all(round_dir);
            const auto cat = bench::run_child({"cat", journal.string()});
            if (!cat || !bench::exited_with(*cat, 0)) fail("cat failed");
            pairs.add(agent.total * 1e3 / mb, cat->cpu_seconds * 1e3 / mb);
            turn_only.push_back(agent.after_answer * 1e3 / mb);
        }
    }
    state.counters["journal_MB"] = mb;
    state.counters["after_answer"] = bench::median(turn_only);
    char after_answer[64];
    std::snprintf(after_answer, sizeof after_answer, "%.3g ms per MB after the turn/start answer",
                  bench::median(turn_only));
    const std::string figure = "CPU of the first turn in a session without checkpoints until the summary request, " +
                               std::to_string(static_cast<int>(target_mb)) + " MB journal";
    bench::report(state, pairs,
                  {figure, "cat of the journal to /dev/null (user+sys)", "ms per MB", "<= 20 ms per MB",
                   std::string(after_answer) + "; " + bench::cpu_model() + "; load " + load});
}
BENCHMARK(BM_Ratio_FirstTurnCompactionCpuPerMB)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
