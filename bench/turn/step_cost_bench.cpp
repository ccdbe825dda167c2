// What one model step costs the agent beyond what any client of the same
// server must spend, through the real executable against the scripted model
// server (which answers at once).
//
// CPU per step: the agent's CPU time for a turn of 50 read_file steps (a
// run with the turn minus a run of the same start-up without it), against
// the sum of two anchors measured in the same round:
//  - a bare client: libcurl in this process, one handle (one connection),
//    posting the request bodies the agent sent, from memory, to a server
//    with the same answers, and throwing the answers away;
//  - the required writes: the journal lines the turn appended, one write()
//    each to a file opened for appending, with fdatasync() after the ones
//    the agent synchronises, and the lines the agent wrote on its standard
//    output, one write() each to a pipe that another thread drains.
// Both anchors count the CPU time of the thread doing the work only.
//
// Own time per step: for 200 steps of tiny reads, the turn's duration less
// its provider wait, as the turn's metrics in its completion record give
// them, per step; against the wall time of the two anchors per step.
//
// With VEZ_BENCH_BASELINE_AGENT naming another build of the executable (an
// older commit's), each round also runs that build's turns, alternately
// before and after this one's, and the rows add its figures (`base_agent`,
// `base_ratio`) against the same anchors.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_turn.hpp"
#include "support/paired.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// See long_turn_bench.cpp: a round's figure is the difference of two whole
// processes, which needs several rounds to settle on a shared machine.
// VEZ_BENCH_STEP_ROUNDS="11" runs more, for a steadier median.
int rounds() { return bench::count_from_environment("VEZ_BENCH_STEP_ROUNDS", 7); }

struct Cost {
    double cpu_seconds = 0;
    double wall_seconds = 0;
    Cost& operator+=(const Cost& other) {
        cpu_seconds += other.cpu_seconds;
        wall_seconds += other.wall_seconds;
        return *this;
    }
};

// Measures `work` on the calling thread.
template <class Work>
Cost measure(Work&& work) {
    const double cpu = bench::thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    return {bench::thread_cpu_seconds() - cpu, bench::seconds_since(start)};
}

struct JournalLine {
    std::string text;
    bool synced = false;
};

struct TurnCapture {
    double cpu_seconds = 0;            // of the whole agent process
    std::vector<std::string> bodies;   // the chat requests, as sent
    std::vector<JournalLine> journal;  // the lines the turn appended
    std::vector<std::string> output;   // the lines the agent wrote during the turn
    double duration_ms = 0;            // the turn's, from its metrics
    double provider_wait_ms = 0;
};

// Whether the agent synchronises a journal record of this kind after
// appending it: telemetry, exchanges, answers, reasoning and command
// launches go out as routine appends, as does a checkpoint that only
// shortened tool outputs (it can be made again from the exchanges);
// everything else is synchronised.
bool synced_record(const json::Value& record) {
    static const std::set<std::string, std::less<>> routine{
        "tool_exchange",           "assistant_reasoning",      "assistant_response",
        "model_invocation_started", "model_invocation_usage",  "model_invocation_finished",
        "tool_invocation_started",  "tool_invocation_finished", "telemetry_persistence_gap",
        "process_launch_intended", "process_launched",         "process_launch_ended",
        "process_launch_resolved"};
    const json::Value* kind = record.find("event_kind");
    if (kind == nullptr || !kind->is_string()) return true;
    if (routine.contains(kind->as_string())) return false;
    if (kind->as_string() != "context_compacted") return true;
    const json::Value* stats = record.find("payload") ? record.find("payload")->find("stats") : nullptr;
    const json::Value* summarized = stats != nullptr ? stats->find("model_summary_accepted") : nullptr;
    return summarized == nullptr || !summarized->is_bool() || summarized->as_bool();
}

std::vector<std::string> lines_of(const fs::path& path, std::size_t from) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
}

// VEZ_BENCH_BASELINE_AGENT names another build to run in the same rounds.
std::optional<fs::path> baseline_agent() {
    const char* path = std::getenv("VEZ_BENCH_BASELINE_AGENT");
    if (path == nullptr || *path == '\0') return std::nullopt;
    return fs::path(path);
}

// Starts the agent, initialises it, configures the provider and creates a
// session; runs a turn of `steps` read_file steps of `file_bytes` each when
// `turn`; then lets the agent end.
std::optional<TurnCapture> run_agent(int steps, std::size_t file_bytes, bool turn, const fs::path& executable) {
    test_support::TempDir dir;
    const fs::path workspace = dir.path() / "work";
    const fs::path root = dir.path() / "root";
    fs::create_directories(workspace);
    test_support::FakeModelServer model;
    std::string text;
    while (text.size() < file_bytes) text += "line " + std::to_string(text.size()) + " of some source text\n";
    text.resize(file_bytes);
    for (int step = 0; step < steps; ++step) std::ofstream(workspace / ("file" + std::to_string(step) + ".txt")) << text;
    for (auto& response : bench::read_file_turn_script(steps)) model.enqueue(std::move(response));

    e2e::SpawnOptions spawn;
    spawn.env = e2e::isolated_environment(dir.path() / "env");
    spawn.executable = executable;
    auto spawned = e2e::AgentProcess::spawn(spawn);
    if (!spawned) return std::nullopt;
    e2e::AgentProcess& agent = *spawned;
    bench::call_method(agent, 1, "initialize",
                       R"({"client_name":"bench","client_version":"1","storage_root":)" +
                           bench::json_quoted(root.string()) + "}");
    bench::call_method(agent, 2, "provider/configure",
                       R"({"provider_kind":"custom_openai_compatible","model":"m","reasoning_effort":"auto","custom_base_url":)" +
                           bench::json_quoted(model.base_url()) + R"(,"api_key":"k"})");
    const std::string session = bench::create_session(agent, 3, "bench");

    TurnCapture run;
    const fs::path journal = root / "sessions" / session / "events.jsonl";
    if (turn) {
        std::error_code error;
        const auto before = fs::exists(journal) ? fs::file_size(journal, error) : 0;
        // The default step limit is below some of these turns.
        const std::string settings =
            R"("turn_settings":{"approval_policy":"allow_all_actions","max_steps":)" + std::to_string(steps + 1) +
            R"(,"max_total_tool_calls":)" + std::to_string(steps) +
            R"(,"model_id":"m","provider_kind":"custom_openai_compatible","reasoning":"auto","task_mode":"agent",)"
            R"("version":1})";
        if (!bench::run_read_turn(agent, 4, session, "t1", workspace, &run.output, settings)) return std::nullopt;
        for (auto& seen : model.requests()) {
            if (seen.path.find("/chat/completions") != std::string::npos) run.bodies.push_back(std::move(seen.body));
        }
        for (std::string& line : lines_of(journal, before)) {
            auto record = json::parse_value(line);
            if (!record) continue;
            if (const json::Value* kind = record->find("event_kind");
                kind != nullptr && kind->is_string() && kind->as_string() == "turn_completed") {
                const json::Value* metrics = record->find("payload")->find("metrics");
                run.duration_ms = static_cast<double>(metrics->find("total_turn_duration_ms")->as_u64());
                run.provider_wait_ms = static_cast<double>(metrics->find("cumulative_provider_wait_ms")->as_u64());
            }
            run.journal.push_back({std::move(line), synced_record(*record)});
        }
    }
    const e2e::Finished finished = agent.finish(30s);
    if (!finished.status || finished.status->code != 0) return std::nullopt;
    run.cpu_seconds = finished.cpu_seconds;
    return run;
}

// One line written whole, as the agent writes each.
bool write_whole(int fd, std::string_view line) {
    while (!line.empty()) {
        const ssize_t wrote = ::write(fd, line.data(), line.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        line.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The bare client: the same bodies posted over one connection to a server
// with the same answers.
std::optional<Cost> replay_with_libcurl(int steps, const std::vector<std::string>& bodies) {
    test_support::FakeModelServer model;
    for (auto& response : bench::read_file_turn_script(steps)) model.enqueue(std::move(response));
    const std::string url = model.base_url() + "/chat/completions";
    bool ok = true;
    const Cost cost = measure([&] {
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Authorization: Bearer k");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        for (const std::string& body : bodies) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            if (curl_easy_perform(curl) != CURLE_OK) ok = false;
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    });
    if (!ok) return std::nullopt;
    return cost;
}

// The required writes: the turn's journal lines, synchronised where the
// agent synchronises them, and its output lines into a drained pipe.
std::optional<Cost> required_writes(const TurnCapture& turn) {
    test_support::TempDir dir;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    std::thread drain([fd = pipe_fds[0]] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    bool ok = true;
    const int journal = ::open((dir.path() / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> journal_lines;
    for (const JournalLine& line : turn.journal) journal_lines.push_back(line.text + '\n');
    std::vector<std::string> output_lines;
    for (const std::string& line : turn.output) output_lines.push_back(line + '\n');
    const Cost cost = measure([&] {
        for (std::size_t i = 0; i < journal_lines.size(); ++i) {
            ok = ok && write_whole(journal, journal_lines[i]);
            if (turn.journal[i].synced) ok = ok && ::fdatasync(journal) == 0;
        }
        for (const std::string& line : output_lines) ok = ok && write_whole(pipe_fds[1], line);
    });
    ::close(journal);
    ::close(pipe_fds[1]);
    drain.join();
    ::close(pipe_fds[0]);
    if (!ok) return std::nullopt;
    return cost;
}

struct AgentRuns {
    TurnCapture idle;
    TurnCapture busy;
};

struct StepRound {
    AgentRuns agent;
    std::optional<AgentRuns> base;  // the baseline build's, when one is named
    Cost client;
    Cost writes;
};

// The agent without the turn (when `with_idle`) and with it.
std::optional<AgentRuns> agent_runs(int steps, std::size_t file_bytes, bool with_idle, const fs::path& executable) {
    auto idle = with_idle ? run_agent(steps, file_bytes, false, executable) : std::optional<TurnCapture>(TurnCapture{});
    auto busy = run_agent(steps, file_bytes, true, executable);
    if (!idle || !busy) return std::nullopt;
    return AgentRuns{std::move(*idle), std::move(*busy)};
}

// One round: this agent and the baseline's (in turn first), then the two
// anchors on what this agent's turn sent and wrote.
std::optional<StepRound> step_round(benchmark::State& state, int round, int steps, std::size_t file_bytes,
                                    bool with_idle) {
    const std::optional<fs::path> baseline = baseline_agent();
    std::optional<AgentRuns> base;
    const bool base_first = baseline && round % 2 == 1;
    if (base_first) base = agent_runs(steps, file_bytes, with_idle, *baseline);
    auto agent = agent_runs(steps, file_bytes, with_idle, e2e::agent_path());
    if (baseline && !base_first) base = agent_runs(steps, file_bytes, with_idle, *baseline);
    if (!agent || (baseline && !base)) {
        state.SkipWithError(!agent ? "the agent failed" : "the baseline agent failed");
        return std::nullopt;
    }
    auto client = replay_with_libcurl(steps, agent->busy.bodies);
    auto writes = required_writes(agent->busy);
    if (!client || !writes) {
        state.SkipWithError(!client ? "the libcurl client failed" : "the required writes failed");
        return std::nullopt;
    }
    return StepRound{std::move(*agent), std::move(base), *client, *writes};
}

// The baseline build's figures beside the row's, against the same anchors,
// and the median of the rounds' ratios of this build to the baseline.
void report_base(benchmark::State& state, const bench::Paired& pairs, const bench::Paired& base) {
    if (base.ratio.empty()) return;
    state.counters["base_agent"] = bench::median(base.agent);
    state.counters["base_ratio"] = bench::median(base.ratio);
    std::vector<double> over_base;
    for (std::size_t i = 0; i < base.agent.size(); ++i) {
        if (base.agent[i] > 0) over_base.push_back(pairs.agent[i] / base.agent[i]);
    }
    state.counters["over_base"] = bench::median(over_base);
}

std::string ms_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g ms", value);
    return text;
}

void cpu_per_step(benchmark::State& state) {
    // VEZ_BENCH_STEPS="200" spreads a turn's fixed costs over more steps,
    // whose history is longer.
    const int steps = bench::count_from_environment("VEZ_BENCH_STEPS", 50);
    const auto file_bytes = static_cast<std::size_t>(state.range(0));
    bench::Paired pairs;
    bench::Paired base;
    std::vector<double> client;
    std::vector<double> writes;
    const auto per_step = [steps](const AgentRuns& runs) {
        return (runs.busy.cpu_seconds - runs.idle.cpu_seconds) * 1e3 / steps;
    };
    for (auto _ : state) {
        for (int round = 0, count = rounds(); round < count; ++round) {
            auto measured = step_round(state, round, steps, file_bytes, true);
            if (!measured) return;
            client.push_back(measured->client.cpu_seconds * 1e3 / steps);
            writes.push_back(measured->writes.cpu_seconds * 1e3 / steps);
            pairs.add(per_step(measured->agent), client.back() + writes.back());
            if (measured->base) base.add(per_step(*measured->base), client.back() + writes.back());
        }
    }
    report_base(state, pairs, base);
    state.counters["client_ms"] = bench::median(client);
    state.counters["writes_ms"] = bench::median(writes);
    const std::string note = "bare client " + ms_text(bench::median(client)) + ", required writes " +
                             ms_text(bench::median(writes)) + " per step";
    bench::report(state, pairs,
                  {"CPU per model step, " + std::to_string(steps) +
                       (file_bytes < 10 * 1024 ? " steps of 1 KB reads" : " steps of 100 KB reads"),
                   "libcurl client posting the same bodies + the same journal and output writes", "ms", "<= 3x",
                   note});
}
BENCHMARK(cpu_per_step)->Name("BM_Ratio_StepCpuOverRequired")->Arg(1024)->Arg(100 * 1024)->Iterations(1)->Unit(
    benchmark::kMillisecond);

void BM_Ratio_AgentOwnTimePerStep(benchmark::State& state) {
    constexpr int kSteps = 200;
    bench::Paired pairs;
    bench::Paired base;
    std::vector<double> duration;
    std::vector<double> wait;
    const auto own = [](const AgentRuns& runs) {
        return (runs.busy.duration_ms - runs.busy.provider_wait_ms) / kSteps;
    };
    for (auto _ : state) {
        for (int round = 0, count = rounds(); round < count; ++round) {
            auto measured = step_round(state, round, kSteps, 16, false);
            if (!measured) return;
            const double anchor = (measured->client.wall_seconds + measured->writes.wall_seconds) * 1e3 / kSteps;
            duration.push_back(measured->agent.busy.duration_ms / kSteps);
            wait.push_back(measured->agent.busy.provider_wait_ms / kSteps);
            pairs.add(own(measured->agent), anchor);
            if (measured->base) base.add(own(*measured->base), anchor);
        }
    }
    report_base(state, pairs, base);
    bench::report(state, pairs,
                  {"agent's own time per step (turn duration - provider wait, from its metrics), 200 steps of tiny "
                   "reads",
                   "wall time of the libcurl client + the required writes, per step", "ms", "<= 1 ms",
                   "turn duration " + ms_text(bench::median(duration)) + ", provider wait " +
                       ms_text(bench::median(wait)) + " per step"});
}
BENCHMARK(BM_Ratio_AgentOwnTimePerStep)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
