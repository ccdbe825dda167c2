// search_text on one 10 MB file through the running executable, against the
// scripted model server (which answers at once), compared with GNU grep
// (`grep -n -F`, a whole process) on the same file and literal. Grep writes
// its lines to a file: with its output on /dev/null it would stop at the
// first match, as -q does, and read a few hundred KB of the file instead of
// all of it.
//
// One agent process runs every round. A round is two turns and then grep:
//  - a turn of 1 + N search_text calls on the file, one per model step;
//  - a turn of 1 such call and then N read_file calls of a one-line file;
//  - N runs of grep.
// The agent's CPU for a turn is read from /proc before and after it. The
// difference of the two turns over N is what one later search_text call of
// a turn costs the agent beyond a trivial tool call: the model steps, the
// first call of each turn (which finds no buffer kept from an earlier
// read) and the turn's own work are the same in both and cancel out. The
// anchor is grep's user and system time per run.
//
// The first call of a turn is measured the same way: a turn of one
// search_text call less a turn of one read_file call of a one-line file,
// on the 10 MB file and on a folder of six 8 MB files (one match each,
// some 5 KB before its end), against one grep run over the same files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/agent_turn.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"
#include "support/source_text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Later calls per turn: enough that the difference of the two turns stands
// well clear of what a turn's start and end cost.
constexpr int kCalls = 30;
constexpr int kRounds = 9;
constexpr int kSixFiles = 6;

// Lines of code without the rare literal, but for one line some 5 KB
// before the end.
std::string eight_megabytes_with_one_match() {
    constexpr std::size_t size = 8'000'000;
    constexpr std::size_t match_at = size - 5'000;
    std::string text;
    text.reserve(size + 200);
    bool matched = false;
    for (int line = 0; text.size() < size; ++line) {
        if (!matched && text.size() >= match_at) {
            text += "    auto marker = " + std::string(bench::rare_literal) + ";\n";
            matched = true;
        }
        text += "    const std::size_t value_" + std::to_string(line) + " = compute(buffer, index + " +
                std::to_string(line % 97) + ");  // keep going\n";
    }
    return text;
}

class SearchingAgent {
public:
    static std::optional<SearchingAgent> start(const fs::path& folder) {
        const fs::path workspace = folder / "work";
        fs::create_directories(workspace);
        std::ofstream(workspace / "big.cpp", std::ios::binary) << bench::ten_megabyte_source_text();
        std::ofstream(workspace / "small.txt", std::ios::binary) << "one line\n";
        fs::create_directories(workspace / "six");
        for (int file = 0; file < kSixFiles; ++file) {
            std::ofstream(workspace / "six" / ("part" + std::to_string(file) + ".cpp"), std::ios::binary)
                << eight_megabytes_with_one_match();
        }
        e2e::SpawnOptions spawn;
        spawn.env = e2e::isolated_environment(folder / "env");
        auto process = e2e::AgentProcess::spawn(spawn);
        if (!process) return std::nullopt;
        return SearchingAgent(folder, std::move(*process));
    }

    // The agent's CPU seconds for one turn of `calls`; nothing when the turn
    // did not complete.
    std::optional<double> turn_cpu(const std::vector<bench::ScriptedCall>& calls) {
        for (auto& response : bench::tool_turn_script(calls)) model_->enqueue(std::move(response));
        const std::string settings =
            R"("turn_settings":{"approval_policy":"allow_all_actions","max_steps":)" +
            std::to_string(calls.size() + 1) + R"(,"max_total_tool_calls":)" + std::to_string(calls.size()) +
            R"(,"model_id":"m","provider_kind":"custom_openai_compatible","reasoning":"auto","task_mode":"agent",)"
            R"("version":1})";
        // A session of its own, so that no turn's context grows with the
        // ones before it.
        const std::string session = bench::create_session(process_, next_id_++, "bench");
        const double before = bench::cpu_seconds(process_.pid());
        const int id = next_id_++;
        if (!bench::run_read_turn(process_, id, session, "t" + std::to_string(id), workspace(), nullptr, settings)) {
            return std::nullopt;
        }
        return bench::cpu_seconds(process_.pid()) - before;
    }

    [[nodiscard]] fs::path workspace() const { return folder_ / "work"; }

private:
    SearchingAgent(const fs::path& folder, e2e::AgentProcess process)
        : folder_(folder), model_(std::make_unique<test_support::FakeModelServer>()), process_(std::move(process)) {
        bench::call_method(process_, 1, "initialize",
                           R"({"client_name":"bench","client_version":"1","storage_root":)" +
                               bench::json_quoted((folder_ / "root").string()) + "}");
        bench::call_method(process_, 2, "provider/configure",
                           R"({"provider_kind":"custom_openai_compatible","model":"m","reasoning_effort":"auto",)"
                           R"("custom_base_url":)" +
                               bench::json_quoted(model_->base_url()) + R"(,"api_key":"k"})");
    }

    fs::path folder_;
    std::unique_ptr<test_support::FakeModelServer> model_;
    e2e::AgentProcess process_;
    int next_id_ = 3;
};

std::string load_text() {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", bench::load_average());
    return text;
}

void BM_Ratio_SearchTenMegabyteFileInAgent(benchmark::State& state) {
    test_support::TempDir dir;
    auto agent = SearchingAgent::start(dir.path());
    if (!agent) {
        state.SkipWithError("the agent could not be started");
        return;
    }
    const bench::ScriptedCall search{
        "search_text", R"({"query":")" + std::string(bench::rare_literal) + R"(","path_pattern":"big.cpp"})"};
    const bench::ScriptedCall trivial{"read_file", R"({"path":"small.txt"})"};
    const std::vector<bench::ScriptedCall> searches(kCalls + 1, search);
    std::vector<bench::ScriptedCall> baseline(kCalls + 1, trivial);
    baseline.front() = search;
    const std::vector<std::string> grep{"grep", "-n", "-F", "-e", std::string(bench::rare_literal),
                                        (agent->workspace() / "big.cpp").string()};

    const std::string load_before = load_text();
    bench::Paired pairs;
    std::vector<double> baseline_steps;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const auto base = agent->turn_cpu(baseline);
            const auto searched = base ? agent->turn_cpu(searches) : std::nullopt;
            if (!searched) {
                state.SkipWithError("a turn did not complete");
                return;
            }
            double grep_cpu = 0;
            for (int run = 0; run < kCalls; ++run) {
                const auto theirs = bench::run_child(grep, "/dev/null", dir.path() / "grep-output.txt");
                if (!theirs || !bench::exited_with(*theirs, 0)) {
                    state.SkipWithError("grep failed");
                    return;
                }
                grep_cpu += theirs->cpu_seconds;
            }
            baseline_steps.push_back(*base * 1e3 / (kCalls + 1));
            pairs.add((*searched - *base) * 1e3 / kCalls, grep_cpu * 1e3 / kCalls);
        }
    }
    char per_step[64];
    std::snprintf(per_step, sizeof per_step, "; the read_file turn %.3g ms CPU per step", bench::median(baseline_steps));
    const std::string note = "(turn of 1+" + std::to_string(kCalls) + " searches - turn of 1 search and " +
                             std::to_string(kCalls) + " one-line read_file calls) / " + std::to_string(kCalls) +
                             per_step + "; load " + load_before + " -> " + load_text();
    bench::report(state, pairs,
                  {"search_text, one 10 MB file, literal, a later call of a turn, CPU through the running agent",
                   "GNU grep -n -F", "ms CPU", "<= 1.5x", note});
}
BENCHMARK(BM_Ratio_SearchTenMegabyteFileInAgent)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first search_text call of a turn, which reads into buffers the turn
// has not had yet, over `path` (a file or a folder of the workspace).
void first_search_of_a_turn(benchmark::State& state, const std::string& path, const std::string& what) {
    constexpr int kFirstRounds = 15;
    test_support::TempDir dir;
    auto agent = SearchingAgent::start(dir.path());
    if (!agent) {
        state.SkipWithError("the agent could not be started");
        return;
    }
    const std::vector<bench::ScriptedCall> search{
        {"search_text", R"({"query":")" + std::string(bench::rare_literal) + R"(","path_pattern":")" + path + R"("})"}};
    const std::vector<bench::ScriptedCall> trivial{{"read_file", R"({"path":"small.txt"})"}};
    std::vector<std::string> grep{"grep", "-r", "-n", "-F", "-e", std::string(bench::rare_literal),
                                  (agent->workspace() / path).string()};

    const std::string load_before = load_text();
    bench::Paired pairs;
    for (auto _ : state) {
        for (int round = 0; round < kFirstRounds; ++round) {
            // Alternately first, so that neither turn always follows the other.
            const bool search_first = round % 2 == 0;
            const auto one = agent->turn_cpu(search_first ? search : trivial);
            const auto other = one ? agent->turn_cpu(search_first ? trivial : search) : std::nullopt;
            if (!other) {
                state.SkipWithError("a turn did not complete");
                return;
            }
            const double searched = search_first ? *one : *other;
            const double base = search_first ? *other : *one;
            const auto theirs = bench::run_child(grep, "/dev/null", dir.path() / "grep-output.txt");
            if (!theirs || !bench::exited_with(*theirs, 0)) {
                state.SkipWithError("grep failed");
                return;
            }
            pairs.add((searched - base) * 1e3, theirs->cpu_seconds * 1e3);
        }
    }
    const std::string note = "turn of 1 search - turn of 1 one-line read_file call; load " + load_before + " -> " +
                             load_text();
    bench::report(state, pairs,
                  {"search_text, " + what + ", literal, the first call of a turn, CPU through the running agent",
                   "GNU grep -n -F (-r)", "ms CPU", "<= 1.5x", note});
}

void BM_Ratio_FirstSearchOfATurnTenMegabyteFileInAgent(benchmark::State& state) {
    first_search_of_a_turn(state, "big.cpp", "one 10 MB file");
}
void BM_Ratio_FirstSearchOfATurnSixFilesInAgent(benchmark::State& state) {
    first_search_of_a_turn(state, "six", "six 8 MB files");
}
BENCHMARK(BM_Ratio_FirstSearchOfATurnTenMegabyteFileInAgent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_FirstSearchOfATurnSixFilesInAgent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
