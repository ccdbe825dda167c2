// A provider that answers a turn with 200 MB of junk in one line: the real
// executable against the scripted model server, in three shapes of that
// line (a plain data line, the one data line of an error event, and an
// error event spread over many data lines of 1,000 bytes). Each round
// starts a fresh agent, lets it settle, and starts one turn.
//
// The figure is the agent's peak resident memory growth from the turn/start
// request until turn/failed arrives; the anchor is the size of the junk.
// The note gives the time from turn/start to turn/failed, the sizes of the
// turn/failed line and of the journal's turn_failed record, the CPU model
// and the load average the rounds ran at. Goals: growth at most 96 MiB,
// both texts at most 2 MiB, the turn ended within 30 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_turn.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kJunkBytes = 200'000'000;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "\nprovider junk bench: FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    std::exit(EXIT_FAILURE);
}

enum class Shape : std::uint8_t { DataLine, ErrorEventLine, ErrorEventLines };

// The answer, as the network writes of a 200 MB body.
test_support::ScriptedResponse junk_answer(Shape shape) {
    test_support::ScriptedResponse answer;
    answer.headers = {{"Content-Type", "text/event-stream"}};
    if (shape == Shape::ErrorEventLines) {
        const std::string line = "data: " + std::string(994, 'z') + "\n";
        std::string block;
        while (block.size() + line.size() <= kMiB) block += line;
        answer.writes.push_back({"event: error\n", {}});
        for (std::size_t sent = 0; sent < kJunkBytes; sent += block.size()) answer.writes.push_back({block, {}});
        answer.writes.push_back({"\n", {}});
        return answer;
    }
    answer.writes.push_back({shape == Shape::DataLine ? "data: " : "event: error\ndata: ", {}});
    const std::string junk(kMiB, 'z');
    for (std::size_t sent = 0; sent < kJunkBytes; sent += junk.size()) answer.writes.push_back({junk, {}});
    answer.writes.push_back({"\n\n", {}});
    return answer;
}

struct JunkTurn {
    double growth_bytes = 0;
    double seconds = 0;
    std::size_t failed_line_bytes = 0;
    std::size_t record_bytes = 0;
};

// The longest turn_failed record of the session's journal.
std::size_t turn_failed_record_bytes(const fs::path& journal) {
    std::ifstream in(journal);
    std::size_t longest = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(R"("turn_failed")") != std::string::npos) longest = std::max(longest, line.size() + 1);
    }
    return longest;
}

JunkTurn junk_turn(const fs::path& dir, Shape shape) {
    test_support::FakeModelServer model;
    model.enqueue(junk_answer(shape));
    const fs::path root = dir / "root";
    const fs::path workspace = dir / "work";
    fs::create_directories(workspace);
    auto agent = bench::spawn_agent(dir / "env");
    bench::initialize_with_model(agent, root, model);
    const std::string session = bench::create_session(agent, 3, "junk");
    std::this_thread::sleep_for(200ms);
    const double idle = bench::status_bytes(agent.pid(), "VmRSS:");
    bench::reset_peak(agent.pid());

    const auto start = std::chrono::steady_clock::now();
    agent.write_stdin(bench::request_line(4, "turn/start",
                                           R"({"session_id":")" + session +
                                               R"(","turn_id":"junk","user_message":"hello",)"
                                               R"("access_mode":"allow_all_actions","workspace_root":)" +
                                               bench::json_quoted(workspace.string()) + "}"));
    std::string failed;
    while (failed.find(R"("event":"turn/failed")") == std::string::npos &&
           failed.find(R"("event":"turn/completed")") == std::string::npos &&
           failed.find(R"("event":"turn/cancelled")") == std::string::npos) {
        failed = bench::read_line_until(agent, R"({"version":"0.1","event":"turn/)");
    }
    JunkTurn turn;
    turn.seconds = bench::seconds_since(start);
    if (failed.find(R"("event":"turn/failed")") == std::string::npos) fail("the turn did not fail: " + failed.substr(0, 300));
    turn.growth_bytes = bench::status_bytes(agent.pid(), "VmHWM:") - idle;
    turn.failed_line_bytes = failed.size() + 1;
    agent.kill();
    turn.record_bytes = turn_failed_record_bytes(root / "sessions" / session / "events.jsonl");
    return turn;
}

void BM_Ratio_ProviderJunkLineMemory(benchmark::State& state) {
    const auto shape = static_cast<Shape>(state.range(0));
    test_support::TempDir dir("vez-provider-junk-bench");
    bench::Paired pairs;
    std::vector<double> seconds;
    std::size_t failed_line = 0;
    std::size_t record = 0;
    const double load = bench::load_average();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const fs::path round_dir = dir.path() / ("round" + std::to_string(round));
            const JunkTurn turn = junk_turn(round_dir, shape);
            fs::remove_all(round_dir);
            pairs.add(turn.growth_bytes / static_cast<double>(kMiB), static_cast<double>(kJunkBytes) / kMiB);
            seconds.push_back(turn.seconds);
            failed_line = std::max(failed_line, turn.failed_line_bytes);
            record = std::max(record, turn.record_bytes);
        }
    }
    static constexpr const char* kShapes[] = {"one data line", "one data line of an error event",
                                              "an error event of 1,000-byte data lines"};
    char note[512];
    std::snprintf(note, sizeof note,
                  "turn/failed after %.2f s (median); turn/failed line %zu B, turn_failed record %zu B (largest); %s; "
                  "load %.2f",
                  bench::median(seconds), failed_line, record, bench::cpu_model().c_str(), load);
    state.counters["seconds"] = bench::median(seconds);
    state.counters["turn_failed_bytes"] = static_cast<double>(failed_line);
    state.counters["record_bytes"] = static_cast<double>(record);
    const std::string figure =
        std::string("resident memory growth of a turn whose answer is 200 MB of junk in ") + kShapes[state.range(0)];
    bench::report(state, pairs,
                  {figure, "the size of the junk", "MiB", "<= 96 MiB; both texts <= 2 MiB; ended within 30 s", note});
}
BENCHMARK(BM_Ratio_ProviderJunkLineMemory)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
