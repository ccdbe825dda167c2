// One long turn through the real executable: 50 model steps, each asking
// for a read_file of its own workspace file (1 KB or 100 KB), against the
// scripted model server, which answers at once.
//
// CPU per step: the agent's CPU time for the turn (a run with the turn
// minus a run of the same start-up without it) against curl sending the
// same 51 request bodies, as the agent sent them, to the same server with
// the same answers (one curl process, one connection, `--next` between the
// requests). Rounds of the two alternate.
//
// Memory: the agent's resident memory at its peak during the turn minus
// the resident memory it held idle before the turn, against the size of the
// turn's last request; and how far above idle it stays 2 s after the turn.
// Idle is the agent after a short warm-up turn of the same kind, so that
// the code a turn runs is already paged in: the first turn of a process
// also pages in about 2 MB of the executable and its libraries, which are
// no copy of any request (that cold figure is in the row's note).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.hpp"
#include "json/json.hpp"
#include "support/fake_model_server.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedResponse;

constexpr int kSteps = 50;
// Rounds of each row. A round's figure is the difference of two whole
// processes, and on a shared machine either can be off by a few
// milliseconds: the median of seven rounds holds where that of three
// moved by a fifth from one run to the next.
constexpr int kRounds = 7;

std::string json_quoted(std::string_view text) { return json::write_compact(json::Value(text)); }

std::string request(int id, std::string_view method, const std::string& params) {
    return R"({"version":"0.1","id":"b)" + std::to_string(id) + R"(","method":")" + std::string(method) +
           R"(","params":)" + params + "}\n";
}

// Reads lines until one starts with `prefix`; aborts the run when none comes.
std::string read_until(e2e::AgentProcess& agent, const std::string& prefix) {
    while (true) {
        auto line = agent.read_stdout_line(120s);
        if (!line) {
            std::fprintf(stderr, "no line starting %s\n%s\n", prefix.c_str(), agent.stderr_so_far().c_str());
            std::abort();
        }
        if (line->starts_with(prefix)) return *line;
    }
}

std::string call(e2e::AgentProcess& agent, int id, std::string_view method, const std::string& params) {
    agent.write_stdin(request(id, method, params));
    return read_until(agent, R"({"version":"0.1","id":"b)" + std::to_string(id) + '"');
}

// The scripted answers of one turn of `steps` steps: a read_file call per
// step, then text.
std::vector<ScriptedResponse> turn_script(int steps = kSteps) {
    std::vector<ScriptedResponse> script;
    for (int step = 0; step < steps; ++step) {
        const std::string name = "file" + std::to_string(step) + ".txt";
        const std::string call_payload =
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c)" + std::to_string(step) +
            R"(","function":{"name":"read_file","arguments":)" + json_quoted(R"({"path":")" + name + R"("})") +
            R"(}}]},"finish_reason":"tool_calls"}]})";
        script.push_back(ScriptedResponse::sse({call_payload, "[DONE]"}));
    }
    script.push_back(
        ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})", "[DONE]"}));
    return script;
}

// Enough steps of 100 KB reads that the warm-up turn shortens old outputs,
// as the measured turn does.
constexpr int kWarmUpSteps = 6;

struct TurnRun {
    double cpu_seconds = 0;       // of the whole agent process
    double idle_bytes = 0;        // resident before the turn
    double peak_bytes = 0;        // resident at the peak of the turn
    double settled_bytes = 0;     // resident 2 s after the turn (when asked)
    double last_request_bytes = 0;
    std::vector<std::string> bodies;  // the chat requests, as sent
};

// Runs one turn in `session` and waits until the queue has settled after
// it; false (with the reason on standard error) when it did not complete.
bool run_turn(e2e::AgentProcess& agent, int id, const std::string& session, const std::string& turn_id,
              const fs::path& workspace) {
    const std::string params = R"({"session_id":")" + session + R"(","turn_id":")" + turn_id +
                               R"(","user_message":"read them","access_mode":"allow_all_actions","workspace_root":)" +
                               json_quoted(workspace.string()) + "}";
    agent.write_stdin(request(id, "turn/start", params));
    std::string terminal;
    while (terminal.find(R"("event":"turn/completed")") == std::string::npos &&
           terminal.find(R"("event":"turn/failed")") == std::string::npos &&
           terminal.find(R"("event":"turn/cancelled")") == std::string::npos) {
        terminal = read_until(agent, R"({"version":"0.1","event":"turn/)");
    }
    if (terminal.find("turn/completed") == std::string::npos) {
        std::fprintf(stderr, "the turn did not complete: %s\n", terminal.substr(0, 400).c_str());
        return false;
    }
    read_until(agent, R"({"version":"0.1","event":"queue/updated")");
    return true;
}

std::string create_session(e2e::AgentProcess& agent, int id, std::string_view title) {
    const std::string created = call(agent, id, "session/create", R"({"title":")" + std::string(title) + R"("})");
    return json::parse_value(created)->find("result")->find("session_id")->as_string();
}

struct RunOptions {
    bool turn = false;    // run the 50-step turn (else only start up and end)
    bool settle = false;  // measure the resident memory 2 s after the turn
    bool warm_up = false; // run a short turn of the same kind first, in another session
};

// Starts the agent, initialises it, configures the provider and creates a
// session; runs the turn as `options` say; then lets the agent end.
std::optional<TurnRun> run_agent(std::size_t file_bytes, RunOptions options) {
    test_support::TempDir dir;
    const fs::path workspace = dir.path() / "work";
    fs::create_directories(workspace);
    test_support::FakeModelServer model;
    for (int step = 0; step < kSteps; ++step) {
        std::string text;
        while (text.size() < file_bytes) text += "line " + std::to_string(text.size()) + " of some source text\n";
        std::ofstream(workspace / ("file" + std::to_string(step) + ".txt")) << text;
    }
    std::size_t warm_up_requests = 0;
    if (options.warm_up) {
        for (auto& response : turn_script(kWarmUpSteps)) {
            model.enqueue(std::move(response));
            ++warm_up_requests;
        }
    }
    for (auto& response : turn_script()) model.enqueue(std::move(response));

    e2e::SpawnOptions spawn;
    spawn.env = e2e::isolated_environment(dir.path() / "env");
    auto spawned = e2e::AgentProcess::spawn(spawn);
    if (!spawned) return std::nullopt;
    e2e::AgentProcess& agent = *spawned;
    call(agent, 1, "initialize",
         R"({"client_name":"bench","client_version":"1","storage_root":)" + json_quoted((dir.path() / "root").string()) +
             "}");
    call(agent, 2, "provider/configure",
         R"({"provider_kind":"custom_openai_compatible","model":"m","reasoning_effort":"auto","custom_base_url":)" +
             json_quoted(model.base_url()) + R"(,"api_key":"k"})");
    const std::string session = create_session(agent, 3, "bench");

    TurnRun run;
    if (options.turn) {
        if (options.warm_up && !run_turn(agent, 4, create_session(agent, 5, "warm-up"), "w1", workspace)) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(100ms);
        run.idle_bytes = bench::status_bytes(agent.pid(), "VmRSS:");
        bench::reset_peak(agent.pid());
        if (!run_turn(agent, 6, session, "t1", workspace)) return std::nullopt;
        run.peak_bytes = bench::status_bytes(agent.pid(), "VmHWM:");
        if (options.settle) {
            std::this_thread::sleep_for(2s);
            run.settled_bytes = bench::status_bytes(agent.pid(), "VmRSS:");
        }
        std::size_t seen_chat = 0;
        for (auto& seen : model.requests()) {
            if (seen.path.find("/chat/completions") == std::string::npos) continue;
            if (seen_chat++ >= warm_up_requests) run.bodies.push_back(std::move(seen.body));
        }
        if (!run.bodies.empty()) run.last_request_bytes = static_cast<double>(run.bodies.back().size());
    }
    const e2e::Finished finished = agent.finish(30s);
    if (!finished.status || finished.status->code != 0) return std::nullopt;
    run.cpu_seconds = finished.cpu_seconds;
    return run;
}

// curl posting the same bodies, one connection, to a server with the same
// answers; its CPU seconds.
std::optional<double> replay_with_curl(const std::vector<std::string>& bodies) {
    test_support::TempDir dir;
    test_support::FakeModelServer model;
    for (auto& response : turn_script()) model.enqueue(std::move(response));
    std::vector<std::string> args{"curl"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const fs::path file = dir.path() / ("body" + std::to_string(i) + ".json");
        std::ofstream(file, std::ios::binary) << bodies[i];
        if (i > 0) args.emplace_back("--next");
        for (const char* arg : {"-s", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H",
                                "Authorization: Bearer k", "--data-binary"}) {
            args.emplace_back(arg);
        }
        args.push_back("@" + file.string());
        args.push_back(model.base_url() + "/chat/completions");
    }
    auto run = bench::run_child(args);
    if (!run || !bench::exited_with(*run, 0)) return std::nullopt;
    return run->cpu_seconds;
}

void cpu_per_step(benchmark::State& state) {
    const auto file_bytes = static_cast<std::size_t>(state.range(0));
    bench::Paired pairs;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto idle = run_agent(file_bytes, {});
            auto busy = run_agent(file_bytes, {.turn = true});
            if (!idle || !busy) {
                state.SkipWithError("the agent failed");
                return;
            }
            auto curl = replay_with_curl(busy->bodies);
            if (!curl) {
                state.SkipWithError("curl failed");
                return;
            }
            pairs.add((busy->cpu_seconds - idle->cpu_seconds) * 1e3 / kSteps, *curl * 1e3 / kSteps);
        }
    }
    if (file_bytes < 10 * 1024) {
        bench::report(state, pairs, {"CPU per model step, 50 steps of 1 KB reads",
                                     "curl replaying the same 51 request bodies", "ms", "<= 1.5x"});
    } else {
        bench::report(state, pairs, {"CPU per model step, 50 steps of 100 KB reads",
                                     "curl replaying the same 51 request bodies", "ms", "<= 1.5x"});
    }
}
BENCHMARK(cpu_per_step)->Name("BM_Ratio_TurnCpuPerStep")->Arg(1024)->Arg(100 * 1024)->Iterations(1)->Unit(
    benchmark::kMillisecond);

void BM_Ratio_TurnMemoryGrowth(benchmark::State& state) {
    bench::Paired pairs;
    std::vector<double> settled;
    std::vector<double> cold;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto warm = run_agent(100 * 1024, {.turn = true, .settle = true, .warm_up = true});
            auto first = run_agent(100 * 1024, {.turn = true});
            if (!warm || !first) {
                state.SkipWithError("the agent failed");
                return;
            }
            pairs.add((warm->peak_bytes - warm->idle_bytes) / 1e6, warm->last_request_bytes / 1e6);
            settled.push_back((warm->settled_bytes - warm->idle_bytes) / 1e6);
            cold.push_back((first->peak_bytes - first->idle_bytes) / 1e6);
        }
    }
    state.counters["settled_MB_over_idle"] = bench::median(settled);
    state.counters["first_turn_MB"] = bench::median(cold);
    const std::string note = "2 s after the turn: " + std::to_string(bench::median(settled)) +
                             " MB over idle; as the first turn of a fresh process: " +
                             std::to_string(bench::median(cold)) + " MB";
    bench::report(state, pairs,
                  {"memory growth during a 50-step turn of 100 KB reads (peak RSS - idle RSS, after a warm-up turn)",
                   "the last request's size", "MB", "<= 5x; 2 s after: within 2 MB of idle", note});
}
BENCHMARK(BM_Ratio_TurnMemoryGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
