// One long turn through the real executable: 50 model steps, each asking
// for a read_file of its own 100 KB workspace file, against the scripted
// model server that answers at once. Reports the agent's own time per step
// (the turn's duration minus the time it waited for the model, as the turn
// itself measures them) and the peak resident memory of the agent process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "e2e/agent_process.hpp"
#include "json/json.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedResponse;

constexpr int kSteps = 50;
constexpr std::size_t kFileBytes = 100 * 1024;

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

// The peak resident set of a running process, in bytes.
double peak_resident_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    return 0;
}

double metric(const json::Value& metrics, std::string_view key) {
    const json::Value* value = metrics.find(key);
    if (value == nullptr) return 0.0;
    switch (value->kind()) {
        case json::Kind::U64: return static_cast<double>(value->as_u64());
        case json::Kind::I64: return static_cast<double>(value->as_i64());
        case json::Kind::F64: return value->as_f64();
        default: return 0.0;
    }
}

void BM_LongReadFileTurn(benchmark::State& state) {
    double wall_ms = 0, beside_model_ms = 0, peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::TempDir dir;
        const fs::path workspace = dir.path() / "work";
        fs::create_directories(workspace);
        test_support::FakeModelServer model;
        for (int step = 0; step < kSteps; ++step) {
            const std::string name = "file" + std::to_string(step) + ".txt";
            std::string text;
            while (text.size() < kFileBytes) text += "line " + std::to_string(text.size()) + " of some source text\n";
            std::ofstream(workspace / name) << text;
            const std::string call_payload =
                R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c)" + std::to_string(step) +
                R"(","function":{"name":"read_file","arguments":)" + json_quoted(R"({"path":")" + name + R"("})") +
                R"(}}]},"finish_reason":"tool_calls"}]})";
            model.enqueue(ScriptedResponse::sse({call_payload, "[DONE]"}));
        }
        model.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})", "[DONE]"}));

        e2e::SpawnOptions options;
        options.env = e2e::isolated_environment(dir.path() / "env");
        auto spawned = e2e::AgentProcess::spawn(options);
        if (!spawned) std::abort();
        e2e::AgentProcess& agent = *spawned;
        call(agent, 1, "initialize",
             R"({"client_name":"bench","client_version":"1","storage_root":)" + json_quoted((dir.path() / "root").string()) + "}");
        call(agent, 2, "provider/configure",
             R"({"provider_kind":"custom_openai_compatible","model":"m","reasoning_effort":"auto","custom_base_url":)" +
                 json_quoted(model.base_url()) + R"(,"api_key":"k"})");
        const std::string created = call(agent, 3, "session/create", R"({"title":"bench"})");
        const std::string session = json::parse_value(created)->find("result")->find("session_id")->as_string();
        const std::string params = R"({"session_id":")" + session + R"(","turn_id":"t1","user_message":"read them",)"
                                   R"("access_mode":"allow_all_actions","workspace_root":)" +
                                   json_quoted(workspace.string()) + "}";
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        agent.write_stdin(request(4, "turn/start", params));
        const std::string done = read_until(agent, R"({"version":"0.1","event":"turn/)");
        (void)done;
        std::string terminal = done;
        while (terminal.find(R"("event":"turn/completed")") == std::string::npos &&
               terminal.find(R"("event":"turn/failed")") == std::string::npos &&
               terminal.find(R"("event":"turn/cancelled")") == std::string::npos) {
            terminal = read_until(agent, R"({"version":"0.1","event":"turn/)");
        }
        const auto end = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (terminal.find("turn/completed") == std::string::npos) {
            state.SkipWithError(terminal.substr(0, 400).c_str());
            break;
        }
        const json::Value metrics = *json::parse_value(terminal)->find("data")->find("metrics");
        wall_ms += std::chrono::duration<double, std::milli>(end - start).count();
        beside_model_ms += metric(metrics, "total_turn_duration_ms") - metric(metrics, "cumulative_provider_wait_ms");
        read_until(agent, R"({"version":"0.1","event":"queue/updated")");
        peak = std::max(peak, peak_resident_bytes(agent.pid()));
        (void)agent.finish(30s);
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["wall_ms_per_step"] = wall_ms / runs / kSteps;
    state.counters["agent_ms_per_step_beside_model"] = beside_model_ms / runs / kSteps;
    state.counters["peak_rss_MiB"] = peak / (1024.0 * 1024.0);
}
BENCHMARK(BM_LongReadFileTurn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
