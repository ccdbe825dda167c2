// A long session through the real executable: `session/open`, `turn/start`
// and a continuation request in a session whose journal holds 10, 50 or
// 200 MB, in two shapes:
//
// - checkpointed: turns of one 100 KB `read_file` step, with a compaction
//   checkpoint after every second turn holding a summary and the last
//   turn's exchange, as compaction would leave it;
// - small turns: turns of one ~8 KB `read_file` step and no checkpoint (a
//   history from before compaction, or one that never needed it).
//
// The journal is cloned from one the agent wrote itself against the
// scripted model server, with every turn and tool-call id rewritten per
// copy and the sequence numbers renumbered.
//
// Each round runs three fresh agents that initialise the root (not
// measured): one opens the session (its whole history in one answer line),
// one answers a continuation of an early turn (refused: later turns ended
// since), the last a `turn/start` in that session, each measured from the
// write of the request to its answer, read whole (CPU: the agent's, to the
// nanosecond from its CPU clock, bench::cpu_seconds; memory: peak resident
// over what it held just before). Each answer must be the expected one
// (the events, the refusal naming the later turns, and "started"), or the
// run stops; with a baseline, both executables' events must be the same
// bytes. The anchor, in the same round: one simdjson DOM parse of
// every line of the same journal in this process, one thread (its CPU time).
// With VEZ_BENCH_BASELINE_AGENT set, that executable runs the same requests
// on the same journal in each round, alternately before and after.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/agent_process.hpp"
#include "json/json.hpp"
#include "records/context_records.hpp"
#include "records/session_records.hpp"
#include "long_session/session_journal.hpp"
#include "support/agent_turn.hpp"
#include "support/fake_model_server.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedResponse;

using namespace bench::long_session;

struct RequestFigures {
    double cpu_seconds = 0;
    double growth_bytes = 0;
};

// Sends the request and measures it until its answer, which must contain
// `expected` (a start that was refused early, or a continuation refused for
// another reason, would be measuring something else).
RequestFigures measure(e2e::AgentProcess& agent, const std::string& line, int id, std::string_view expected,
                       std::string* kept = nullptr) {
    std::this_thread::sleep_for(100ms);
    const double before = bench::status_bytes(agent.pid(), "VmRSS:");
    bench::reset_peak(agent.pid());
    const double cpu_before = bench::cpu_seconds(agent.pid());
    agent.write_stdin(line);
    const std::string answer = bench::read_line_until(agent, R"({"version":"0.1","id":"b)" + std::to_string(id) + '"');
    RequestFigures figures{.cpu_seconds = bench::cpu_seconds(agent.pid()) - cpu_before,
                           .growth_bytes = bench::status_bytes(agent.pid(), "VmHWM:") - before};
    if (answer.find(expected) == std::string::npos) {
        give_up("unexpected answer (wanted " + std::string(expected) + "): " + answer.substr(0, 600));
    }
    if (kept != nullptr) *kept = answer;
    return figures;
}

// One executable's figures of one row.
enum class Request : std::uint8_t { Open, Start, Continuation };

struct AgentRounds {
    // Each request's CPU (s) and the simdjson pass (s), and its growth.
    std::map<Request, bench::Paired> cpu;
    std::map<Request, std::vector<double>> growth_mib;
    // Of the last round's answer to session/open: its events.
    std::size_t opened_events = 0;
};

struct ShapeRounds {
    AgentRounds agent;
    AgentRounds baseline;  // filled only when a baseline executable is given
    double journal_mb = 0;
};

// Rows by shape ("checkpointed", "small turns") and size in MB.
struct AllRounds {
    std::map<std::pair<bool, int>, ShapeRounds> rows;
    double load_before = 0;
    double load_after = 0;
    bool with_baseline = false;
};

// A fresh agent that has initialised the root (not measured).
struct RunningAgent {
    test_support::FakeModelServer model;
    std::optional<e2e::AgentProcess> process;
};

void start_agent(RunningAgent& agent, const fs::path& executable, const Source& source, const fs::path& root) {
    for (auto& response : one_read_turn(0)) agent.model.enqueue(std::move(response));
    e2e::SpawnOptions spawn;
    spawn.executable = executable;
    spawn.env = e2e::isolated_environment(source.dir.path() / "env");
    auto process = e2e::AgentProcess::spawn(spawn);
    if (!process) give_up("the agent did not start");
    agent.process.emplace(std::move(*process));
    bench::initialize_with_model(*agent.process, root, agent.model);
}

// One round of one executable: the continuation and the start, each in an
// agent of its own, so that neither finds the other's freed memory to
// reuse (here, where a page fault costs some 20 us, that alone can halve a
// figure).
void run_round(const fs::path& executable, const Source& source, const fs::path& root, const std::string& turn_id,
               double anchor, AgentRounds& into) {
    RequestFigures open;
    {
        RunningAgent agent;
        start_agent(agent, executable, source, root);
        std::string answer;
        open = measure(*agent.process,
                       bench::request_line(12, "session/open", R"({"session_id":")" + source.session + R"("})"), 12,
                       R"("result":{"events":[{)", &answer);
        // The metadata after the events is left out: the requests of the
        // round before changed it.
        into.opened_events = std::hash<std::string_view>{}(
            std::string_view(answer).substr(0, answer.rfind(R"(],"metadata":)")));
        (void)agent.process->finish(30s);
    }
    RequestFigures continuation;
    {
        RunningAgent agent;
        start_agent(agent, executable, source, root);
        continuation = measure(*agent.process,
                               bench::request_line(11, "turn/start",
                                                   R"({"session_id":")" + source.session + R"(","turn_id":"c-)" +
                                                       turn_id + R"(","user_message":"go on","continuation":{"source_turn_id":")" +
                                                       numbered(kTurnId, 1) + R"(","reason":"continue_after_failure"}})"),
                               11, "is no longer the latest checkpoint");
        (void)agent.process->finish(30s);
    }
    RequestFigures start;
    {
        RunningAgent agent;
        start_agent(agent, executable, source, root);
        start = measure(*agent.process,
                        bench::request_line(10, "turn/start", start_params(source.session, turn_id, source.workspace)),
                        10, R"("status":"started")");
        (void)agent.process->finish(30s);
    }
    for (const auto& [request, figures] :
         {std::pair{Request::Open, open}, std::pair{Request::Start, start}, std::pair{Request::Continuation, continuation}}) {
        into.cpu[request].add(figures.cpu_seconds, anchor);
        into.growth_mib[request].push_back(figures.growth_bytes / (1024.0 * 1024.0));
    }
}

const AllRounds& all_rounds() {
    static const AllRounds all = [] {
        AllRounds out;
        const std::optional<fs::path> baseline = baseline_agent();
        out.with_baseline = baseline.has_value();
        out.load_before = bench::load_average();
        for_each_journal([&](const JournalRow& at) {
            const bool checkpoints = at.checkpoints;
            const int megabytes = at.megabytes;
            const Source& source = at.source;
            ShapeRounds& row = out.rows[{checkpoints, megabytes}];
            row.journal_mb = at.journal_mb;
            for (int round = 0; round < rounds(); ++round) {
                const double anchor = simdjson_pass(at.journal);
                const std::string turn_id = "new-" + std::to_string(megabytes) + "-" + std::to_string(round);
                // Each start adds a turn to the journal; the journal is
                // written afresh before each executable runs, so both
                // read the same bytes.
                const auto run = [&](bool base) {
                    write_journal(source, at.journal, static_cast<std::size_t>(megabytes) * kMegabyte, checkpoints);
                    run_round(base ? *baseline : e2e::agent_path(), source, at.root, turn_id + (base ? "-b" : ""),
                              anchor, base ? row.baseline : row.agent);
                };
                const bool base_first = baseline && round % 2 == 0;
                if (base_first) run(true);
                run(false);
                if (baseline && !base_first) run(true);
                if (baseline && row.agent.opened_events != row.baseline.opened_events) {
                    give_up("the baseline's session/open answered other events");
                }
            }
        });
        out.load_after = bench::load_average();
        return out;
    }();
    return all;
}

void report_row(benchmark::State& state, bool checkpoints, Request request) {
    const AllRounds* all = nullptr;
    for (auto _ : state) all = &all_rounds();
    const int megabytes = static_cast<int>(state.range(0));
    const auto found = all->rows.find({checkpoints, megabytes});
    if (found == all->rows.end()) {
        state.SkipWithError("size not run (VEZ_BENCH_LONG_SESSION_MB)");
        return;
    }
    const ShapeRounds& row = found->second;
    const auto growth_of = [&](const AgentRounds& rounds) { return bench::median(rounds.growth_mib.at(request)); };
    const double growth = growth_of(row.agent);
    const bench::Paired& mine = row.agent.cpu.at(request);
    state.counters["growth_MiB"] = growth;
    state.counters["journal_MB"] = row.journal_mb;
    state.counters["load_average"] = std::max(all->load_before, all->load_after);
    char baseline_note[200] = "";
    if (all->with_baseline) {
        const bench::Paired& base = row.baseline.cpu.at(request);
        state.counters["base_agent"] = bench::median(base.agent);
        state.counters["base_ratio"] = bench::median(base.ratio);
        state.counters["base_growth_MiB"] = growth_of(row.baseline);
        // Each round's figure of this build over that one's, which ran next
        // to it under the same load.
        std::vector<double> over_base;
        for (std::size_t i = 0; i < mine.agent.size() && i < base.agent.size(); ++i) {
            if (base.agent[i] > 0) over_base.push_back(mine.agent[i] / base.agent[i]);
        }
        state.counters["over_base"] = bench::median(over_base);
        std::snprintf(baseline_note, sizeof baseline_note, "; baseline %.3f s (%.2fx), %.1f MiB",
                      bench::median(base.agent), bench::median(base.ratio), growth_of(row.baseline));
    }
    const char* answering = request == Request::Open    ? "session/open"
                            : request == Request::Start ? "turn/start"
                                                        : "a continuation";
    char figure[200];
    std::snprintf(figure, sizeof figure, "agent CPU until %s answers, %s session of %.0f MB", answering,
                  checkpoints ? "checkpointed" : "small-turn", row.journal_mb);
    char note[400];
    std::snprintf(note, sizeof note, "memory growth %.1f MiB; load average %.2f to %.2f%s", growth, all->load_before,
                  all->load_after, baseline_note);
    const char* goal = request == Request::Open ? "<= 1.5x and 64 MiB"
                       : checkpoints            ? "<= 0.25 s and 16 MiB"
                       : request == Request::Continuation ? "<= 2x, and 16 MiB"
                                                          : "<= 2x";
    bench::report(state, mine, {figure, "one simdjson DOM pass over the journal's lines", "s", goal, note});
}

void BM_Ratio_OpenCheckpointedSession(benchmark::State& state) { report_row(state, true, Request::Open); }
void BM_Ratio_TurnStartCheckpointedSession(benchmark::State& state) { report_row(state, true, Request::Start); }
void BM_Ratio_ContinuationCheckpointedSession(benchmark::State& state) {
    report_row(state, true, Request::Continuation);
}
void BM_Ratio_OpenSmallTurnSession(benchmark::State& state) { report_row(state, false, Request::Open); }
void BM_Ratio_TurnStartSmallTurnSession(benchmark::State& state) { report_row(state, false, Request::Start); }
void BM_Ratio_ContinuationSmallTurnSession(benchmark::State& state) { report_row(state, false, Request::Continuation); }

BENCHMARK(BM_Ratio_OpenCheckpointedSession)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_TurnStartCheckpointedSession)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_ContinuationCheckpointedSession)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_OpenSmallTurnSession)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_TurnStartSmallTurnSession)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_ContinuationSmallTurnSession)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

// A continuation naming the latest turn of a checkpointed session of
// 50-step turns of 100 KB reads: that turn completed, so it is refused
// ("Only failed, timed-out, or cancelled turns can be continued"), which
// its boundary records alone decide. Its memory growth, measured as above
// in a fresh agent for each request (with the baseline executable, when
// given, in the same rounds, alternately first and second), is judged
// against a fixed goal whatever the history's size; the CPU until the
// answer, against one simdjson DOM pass, is shown beside it.
struct LatestTurnRounds {
    AgentRounds agent;  // the continuation's figures only
    AgentRounds baseline;
    double journal_mb = 0;
};

const std::map<int, LatestTurnRounds>& latest_turn_rounds() {
    static const std::map<int, LatestTurnRounds> all = [] {
        std::map<int, LatestTurnRounds> out;
        const std::optional<fs::path> baseline = baseline_agent();
        Source source;
        record_turn(source, 100 * 1024, 50);
        const fs::path root = source.dir.path() / "root";
        const fs::path journal = root / "sessions" / source.session / "events.jsonl";
        for (const int megabytes : sizes()) {
            write_journal(source, journal, static_cast<std::size_t>(megabytes) * kMegabyte, true);
            LatestTurnRounds& row = out[megabytes];
            row.journal_mb = static_cast<double>(fs::file_size(journal)) / 1e6;
            std::string last_line;
            std::ifstream lines(journal);
            for (std::string line; std::getline(lines, line);) last_line = std::move(line);
            const auto last = json::parse<records::SessionEvent>(last_line);
            if (!last || !last->turn_id) give_up("the journal's last line names no turn");
            for (int round = 0; round < rounds(); ++round) {
                const double anchor = simdjson_pass(journal);
                const auto run = [&](bool base) {
                    RunningAgent agent;
                    start_agent(agent, base ? *baseline : e2e::agent_path(), source, root);
                    const RequestFigures figures = measure(
                        *agent.process,
                        bench::request_line(12, "turn/start",
                                            R"({"session_id":")" + source.session + R"(","turn_id":"c-latest","user_message":"go on","continuation":{"source_turn_id":")" +
                                                *last->turn_id + R"(","reason":"retry_after_failure"}})"),
                        12, "Only failed, timed-out, or cancelled turns can be continued");
                    (void)agent.process->finish(30s);
                    AgentRounds& into = base ? row.baseline : row.agent;
                    into.cpu[Request::Continuation].add(figures.cpu_seconds, anchor);
                    into.growth_mib[Request::Continuation].push_back(figures.growth_bytes / (1024.0 * 1024.0));
                };
                const bool base_first = baseline && round % 2 == 0;
                if (base_first) run(true);
                run(false);
                if (baseline && !base_first) run(true);
            }
        }
        return out;
    }();
    return all;
}

void BM_Ratio_RefusedContinuationOfLatestTurn(benchmark::State& state) {
    const double load_before = bench::load_average();
    const std::map<int, LatestTurnRounds>* all = nullptr;
    for (auto _ : state) all = &latest_turn_rounds();
    const double load_after = bench::load_average();
    const auto found = all->find(static_cast<int>(state.range(0)));
    if (found == all->end()) {
        state.SkipWithError("size not run (VEZ_BENCH_LONG_SESSION_MB)");
        return;
    }
    // A copy, so that figures never taken (the baseline's, when none ran)
    // read as empty.
    LatestTurnRounds row = found->second;
    const double growth = bench::median(row.agent.growth_mib[Request::Continuation]);
    state.counters["growth_MiB"] = growth;
    state.counters["journal_MB"] = row.journal_mb;
    state.counters["load_average"] = std::max(load_before, load_after);
    char baseline_note[160] = "";
    if (!row.baseline.growth_mib[Request::Continuation].empty()) {
        const double base_growth = bench::median(row.baseline.growth_mib[Request::Continuation]);
        state.counters["base_growth_MiB"] = base_growth;
        state.counters["base_agent"] = bench::median(row.baseline.cpu[Request::Continuation].agent);
        std::snprintf(baseline_note, sizeof baseline_note, "; baseline %.1f MiB, %.3f s", base_growth,
                      bench::median(row.baseline.cpu[Request::Continuation].agent));
    }
    char figure[200];
    std::snprintf(figure, sizeof figure,
                  "agent CPU until a continuation naming the latest, completed turn is refused, checkpointed session "
                  "of 50-step turns of %.0f MB",
                  row.journal_mb);
    char note[300];
    std::snprintf(note, sizeof note, "memory growth %.1f MiB (goal 8 MiB); load average %.2f to %.2f%s", growth,
                  load_before, load_after, baseline_note);
    bench::report(state, row.agent.cpu[Request::Continuation],
                  {figure, "one simdjson DOM pass over the journal's lines", "s", "growth <= 8 MiB", note});
}
BENCHMARK(BM_Ratio_RefusedContinuationOfLatestTurn)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
