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
// Memory: the growth of the agent's resident memory during a turn (its peak
// during the turn minus what it held just before), against the size of the
// turn's last request. A process's first turn also sets up what it keeps
// for its whole life (TLS and the connection cache, thread stacks, the code
// a turn runs paged in), so the row is that of a second turn of the same
// kind, in another session of the same process, after the first; the first
// turn's own figure is the row beside it. Both print the load average the
// rounds ran at: on a machine that busy (2 or more) the figures move from run
// to run, and they are judged only below it.
//
// Admission in a long session: after those turns, one more `turn/start` in
// the first turn's session, whose journal then holds the whole 50-step turn
// (tens of MB at 100 KB a step). Before it answers, the agent looks through
// that journal for an earlier submission of the same turn id. The row is
// its peak memory growth until the answer against the journal's size, with
// its CPU time beside it. The same, after that turn, for a continuation of
// the first turn: refused, as a later turn has ended since, but only once
// the journal has been read for it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/agent_process.hpp"
#include "json/json.hpp"
#include "support/agent_turn.hpp"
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
std::vector<ScriptedResponse> turn_script(int steps = kSteps) { return bench::read_file_turn_script(steps); }

// What one turn of a run measured.
struct TurnFigures {
    double before_bytes = 0;      // resident just before the turn
    double peak_bytes = 0;        // resident at the peak of the turn
    double last_request_bytes = 0;
};

// A request measured until its answer.
struct RequestFigures {
    double growth = 0;         // peak resident memory over what it was before
    double cpu_seconds = 0;
    double journal_bytes = 0;  // of the session, as the request was sent
};

struct TurnRun {
    double cpu_seconds = 0;             // of the whole agent process
    std::vector<TurnFigures> turns;     // in the order they ran
    double settled_bytes = 0;           // resident 2 s after the last turn (when asked)
    RequestFigures admission;           // one more turn in the first turn's session (when asked)
    RequestFigures continuation;        // then a continuation of the first turn, refused
    std::vector<std::string> bodies;    // the first turn's chat requests, as sent
};

std::string turn_start(int id, const std::string& session, const std::string& turn_id, const fs::path& workspace) {
    const std::string params = R"({"session_id":")" + session + R"(","turn_id":")" + turn_id +
                               R"(","user_message":"read them","access_mode":"allow_all_actions","workspace_root":)" +
                               json_quoted(workspace.string()) + "}";
    return request(id, "turn/start", params);
}

// Waits until the turn started last ends and the queue has settled after
// it; false (with the reason on standard error) when it did not complete.
bool wait_for_turn(e2e::AgentProcess& agent) {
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

// Runs one turn in `session` and waits until the queue has settled after it.
bool run_turn(e2e::AgentProcess& agent, int id, const std::string& session, const std::string& turn_id,
              const fs::path& workspace) {
    agent.write_stdin(turn_start(id, session, turn_id, workspace));
    return wait_for_turn(agent);
}

std::string create_session(e2e::AgentProcess& agent, int id, std::string_view title) {
    const std::string created = call(agent, id, "session/create", R"({"title":")" + std::string(title) + R"("})");
    return json::parse_value(created)->find("result")->find("session_id")->as_string();
}

struct RunOptions {
    int turns = 0;        // 50-step turns to run one after the other, each in a session of its own
    bool settle = false;  // measure the resident memory 2 s after the last turn
    bool admit_again = false;  // then start one more turn in the first turn's session
};

// Starts the agent, initialises it and configures the provider; runs the
// turns as `options` say; then lets the agent end.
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
    for (int turn = 0; turn < options.turns; ++turn) {
        for (auto& response : turn_script()) model.enqueue(std::move(response));
    }
    if (options.admit_again) {
        for (auto& response : turn_script(0)) model.enqueue(std::move(response));
    }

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
    // A session even without a turn: the run without one is the start-up
    // that a run with one is compared with.
    std::vector<std::string> sessions;
    for (int turn = 0; turn < std::max(options.turns, 1); ++turn) {
        sessions.push_back(create_session(agent, 3 + turn, "bench " + std::to_string(turn)));
    }

    TurnRun run;
    int id = 100;
    for (int turn = 0; turn < options.turns; ++turn) {
        std::this_thread::sleep_for(100ms);
        TurnFigures figures;
        figures.before_bytes = bench::status_bytes(agent.pid(), "VmRSS:");
        bench::reset_peak(agent.pid());
        if (!run_turn(agent, id++, sessions[static_cast<std::size_t>(turn)], "t" + std::to_string(turn), workspace)) {
            return std::nullopt;
        }
        figures.peak_bytes = bench::status_bytes(agent.pid(), "VmHWM:");
        run.turns.push_back(figures);
    }
    if (options.settle) {
        std::this_thread::sleep_for(2s);
        run.settled_bytes = bench::status_bytes(agent.pid(), "VmRSS:");
    }
    if (options.admit_again && !sessions.empty()) {
        // Sends one request in the first turn's session and measures it
        // until its answer, which it returns.
        const auto measure = [&](const std::string& line, int request_id, RequestFigures& figures) {
            std::this_thread::sleep_for(100ms);
            figures.journal_bytes =
                static_cast<double>(fs::file_size(dir.path() / "root" / "sessions" / sessions[0] / "events.jsonl"));
            const double before = bench::status_bytes(agent.pid(), "VmRSS:");
            bench::reset_peak(agent.pid());
            const double cpu_before = bench::cpu_seconds(agent.pid());
            agent.write_stdin(line);
            std::string answer = read_until(agent, R"({"version":"0.1","id":"b)" + std::to_string(request_id) + '"');
            figures.cpu_seconds = bench::cpu_seconds(agent.pid()) - cpu_before;
            figures.growth = bench::status_bytes(agent.pid(), "VmHWM:") - before;
            return answer;
        };
        const int admitted = id++;
        measure(turn_start(admitted, sessions[0], "again", workspace), admitted, run.admission);
        if (!wait_for_turn(agent)) return std::nullopt;

        // A continuation of the first turn: refused, since a later turn has
        // ended since, but only once the journal has been read for it.
        const int continued = id++;
        const std::string refused =
            measure(request(continued, "turn/start",
                            R"({"session_id":")" + sessions[0] +
                                R"(","turn_id":"continued","user_message":"go on","continuation":{)"
                                R"("source_turn_id":"t0","reason":"continue_after_failure"}})"),
                    continued, run.continuation);
        if (refused.find("no longer the latest checkpoint") == std::string::npos) {
            std::fprintf(stderr, "the continuation was not refused for its source: %s\n", refused.substr(0, 400).c_str());
            return std::nullopt;
        }
    }
    // Each turn sends kSteps + 1 chat requests, in turn order.
    std::vector<std::string> chat;
    for (auto& seen : model.requests()) {
        if (seen.path.find("/chat/completions") != std::string::npos) chat.push_back(std::move(seen.body));
    }
    for (std::size_t turn = 0; turn < run.turns.size(); ++turn) {
        const std::size_t last = (turn + 1) * (kSteps + 1) - 1;
        if (last < chat.size()) run.turns[turn].last_request_bytes = static_cast<double>(chat[last].size());
    }
    if (!chat.empty()) {
        chat.resize(std::min<std::size_t>(chat.size(), kSteps + 1));
        run.bodies = std::move(chat);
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
            auto busy = run_agent(file_bytes, {.turns = 1});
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

// The memory rounds, run once for both rows below: each round one process
// with two turns one after the other.
struct TurnMemoryRounds {
    bool failed = false;
    bench::Paired first;   // growth during the first turn, and its last request (MB)
    bench::Paired second;  // the same for the second turn
    std::vector<double> settled;  // 2 s after the second turn, over what the process held before it (MB)
    bench::Paired admission;      // growth until a later turn in the first session was admitted, its journal (MB)
    std::vector<double> admission_cpu_ms;
    bench::Paired continuation;   // growth until a continuation of the first turn was answered, its journal (MB)
    std::vector<double> continuation_cpu_ms;
    double load_before = 0;
    double load_after = 0;
};

const TurnMemoryRounds& turn_memory_rounds() {
    static const TurnMemoryRounds rounds = [] {
        TurnMemoryRounds out;
        out.load_before = bench::load_average();
        for (int round = 0; round < kRounds; ++round) {
            auto run = run_agent(100 * 1024, {.turns = 2, .settle = true, .admit_again = true});
            if (!run || run->turns.size() != 2) {
                out.failed = true;
                break;
            }
            const TurnFigures& first = run->turns[0];
            const TurnFigures& second = run->turns[1];
            out.first.add((first.peak_bytes - first.before_bytes) / 1e6, first.last_request_bytes / 1e6);
            out.second.add((second.peak_bytes - second.before_bytes) / 1e6, second.last_request_bytes / 1e6);
            out.settled.push_back((run->settled_bytes - second.before_bytes) / 1e6);
            for (auto [figures, growth, cpu_ms] : {std::tuple(&run->admission, &out.admission, &out.admission_cpu_ms),
                                                   std::tuple(&run->continuation, &out.continuation,
                                                              &out.continuation_cpu_ms)}) {
                growth->add(figures->growth / 1e6, figures->journal_bytes / 1e6);
                cpu_ms->push_back(figures->cpu_seconds * 1e3);
            }
        }
        out.load_after = bench::load_average();
        return out;
    }();
    return rounds;
}

std::string load_note(const TurnMemoryRounds& rounds) {
    char text[96];
    std::snprintf(text, sizeof text, "load average %.2f to %.2f%s", rounds.load_before, rounds.load_after,
                  std::max(rounds.load_before, rounds.load_after) >= 2 ? " (2 or more: not to be judged)" : "");
    return text;
}

// The rounds for one of the two rows below: whichever runs first measures
// them, within its timing. Nothing (and the row skipped) when the agent
// failed.
const TurnMemoryRounds* memory_rounds(benchmark::State& state) {
    const TurnMemoryRounds* rounds = nullptr;
    for (auto _ : state) rounds = &turn_memory_rounds();
    if (rounds == nullptr || rounds->failed) {
        state.SkipWithError("the agent failed");
        return nullptr;
    }
    state.counters["load_average"] = std::max(rounds->load_before, rounds->load_after);
    return rounds;
}

void BM_Ratio_TurnMemoryGrowth(benchmark::State& state) {
    const TurnMemoryRounds* rounds = memory_rounds(state);
    if (rounds == nullptr) return;
    const double settled = bench::median(rounds->settled);
    char note[64];
    std::snprintf(note, sizeof note, "; 2 s after: %.2f MB over before it", settled);
    state.counters["settled_MB_over_before"] = settled;
    bench::report(state, rounds->second,
                  {"memory growth during the second 50-step turn of 100 KB reads of a process (peak RSS - RSS "
                   "before it)",
                   "that turn's last request", "MB", "<= 5x; 2 s after: within 2 MB of before",
                   load_note(*rounds) + note});
}
BENCHMARK(BM_Ratio_TurnMemoryGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Ratio_TurnMemoryFirstTurn(benchmark::State& state) {
    const TurnMemoryRounds* rounds = memory_rounds(state);
    if (rounds == nullptr) return;
    bench::report(state, rounds->first,
                  {"memory growth during the first such turn of a fresh process (with its one-time state)",
                   "that turn's last request", "MB", "none: the row above is judged", load_note(*rounds)});
}
BENCHMARK(BM_Ratio_TurnMemoryFirstTurn)->Iterations(1)->Unit(benchmark::kMillisecond);

// A request in the session of a round's first turn: its memory growth
// against that session's journal, with its CPU time in the note.
void report_long_session_request(benchmark::State& state, const bench::Paired TurnMemoryRounds::*growth,
                                 const std::vector<double> TurnMemoryRounds::*cpu_ms, const char* figure,
                                 const char* goal) {
    const TurnMemoryRounds* rounds = memory_rounds(state);
    if (rounds == nullptr) return;
    const double cpu = bench::median(rounds->*cpu_ms);
    char note[64];
    std::snprintf(note, sizeof note, "; CPU until the answer %.1f ms", cpu);
    state.counters["cpu_ms"] = cpu;
    bench::report(state, rounds->*growth, {figure, "that session's journal", "MB", goal, load_note(*rounds) + note});
}

void BM_Ratio_AdmissionInLongSession(benchmark::State& state) {
    report_long_session_request(state, &TurnMemoryRounds::admission, &TurnMemoryRounds::admission_cpu_ms,
                                "memory growth until turn/start answers in a session holding a 50-step turn of "
                                "100 KB reads (peak RSS - RSS before it)",
                                "<= 0.25x (the context itself is held)");
}
BENCHMARK(BM_Ratio_AdmissionInLongSession)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Ratio_ContinuationInLongSession(benchmark::State& state) {
    report_long_session_request(state, &TurnMemoryRounds::continuation, &TurnMemoryRounds::continuation_cpu_ms,
                                "memory growth until a continuation of that 50-step turn is answered (refused: a "
                                "later turn ended since; peak RSS - RSS before it)",
                                "<= 1x (the turn's own records are read)");
}
BENCHMARK(BM_Ratio_ContinuationInLongSession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
