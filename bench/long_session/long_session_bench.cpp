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
#include "support/agent_turn.hpp"
#include "support/fake_model_server.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedResponse;

// VEZ_BENCH_LONG_SESSION_ROUNDS="9" runs more rounds, for a steadier median
// on a busy machine.
int rounds() { return bench::count_from_environment("VEZ_BENCH_LONG_SESSION_ROUNDS", 3); }
constexpr std::string_view kTurnId = "tbench-00000000";
constexpr std::string_view kCallId = "cbench-00000000";
constexpr std::size_t kMegabyte = 1000 * 1000;

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "long session bench: %s\n", why.c_str());
    std::abort();
}

// One step reading `file_bytes` of text, then an answer.
std::vector<ScriptedResponse> one_read_turn(bool with_step) {
    std::vector<ScriptedResponse> script;
    if (with_step) {
        script.push_back(ScriptedResponse::sse(
            {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + std::string(kCallId) +
                 R"(","function":{"name":"read_file","arguments":)" + bench::json_quoted(R"({"path":"file.txt"})") +
                 R"(}}]},"finish_reason":"tool_calls"}]})",
             "[DONE]"}));
    }
    script.push_back(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})", "[DONE]"}));
    return script;
}

std::string start_params(const std::string& session, std::string_view turn_id, const fs::path& workspace) {
    return R"({"session_id":")" + session + R"(","turn_id":")" + std::string(turn_id) +
           R"(","user_message":"read it","access_mode":"allow_all_actions","workspace_root":)" +
           bench::json_quoted(workspace.string()) + "}";
}

// Waits for the turn's end, which must be a completion.
void wait_for_turn_end(e2e::AgentProcess& agent) {
    std::string end;
    while (end.find(R"("event":"turn/completed")") == std::string::npos &&
           end.find(R"("event":"turn/failed")") == std::string::npos &&
           end.find(R"("event":"turn/cancelled")") == std::string::npos) {
        end = bench::read_line_until(agent, R"({"version":"0.1","event":"turn/)");
    }
    if (end.find("turn/completed") == std::string::npos) give_up("the turn did not complete: " + end.substr(0, 400));
    bench::read_line_until(agent, R"({"version":"0.1","event":"queue/updated")");
}

// A root with one session holding one real turn; its folder and journal lines.
struct Source {
    test_support::TempDir dir{"vez-long-session-bench"};
    std::string session;
    std::vector<std::string> turn;  // the journal's lines after the turn
    fs::path workspace;
};

void record_turn(Source& source, std::size_t file_bytes) {
    source.workspace = source.dir.path() / "work";
    fs::create_directories(source.workspace);
    {
        std::ofstream file(source.workspace / "file.txt");
        for (std::size_t written = 0; written < file_bytes;) {
            const std::string line = "line " + std::to_string(written) + " of some source text\n";
            file << line;
            written += line.size();
        }
    }
    test_support::FakeModelServer model;
    for (auto& response : one_read_turn(true)) model.enqueue(std::move(response));
    e2e::SpawnOptions spawn;
    spawn.env = e2e::isolated_environment(source.dir.path() / "env");
    auto agent = e2e::AgentProcess::spawn(spawn);
    if (!agent) give_up("the agent did not start");
    bench::initialize_with_model(*agent, source.dir.path() / "root", model);
    source.session = bench::create_session(*agent, 3, "long");
    agent->write_stdin(bench::request_line(4, "turn/start", start_params(source.session, kTurnId, source.workspace)));
    wait_for_turn_end(*agent);
    if (const e2e::Finished finished = agent->finish(30s); !finished.status || finished.status->code != 0) {
        give_up("the agent did not end cleanly");
    }
    std::ifstream journal(source.dir.path() / "root" / "sessions" / source.session / "events.jsonl");
    for (std::string line; std::getline(journal, line);) source.turn.push_back(std::move(line));
    if (source.turn.empty()) give_up("the turn left no journal");
}

// `text` with every `from` replaced by `to` (of the same length).
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string numbered(std::string_view id, std::size_t copy) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08zu", copy);
    return std::string(id.substr(0, id.size() - 8)) + digits;
}

// The compaction checkpoint after a turn: a summary and the turn's exchange.
records::SessionEvent checkpoint_after(const records::SessionEvent& exchange) {
    auto calls = json::read<std::vector<records::AssistantToolCall>>(*exchange.payload.find("assistant_calls"));
    auto observations = json::read<std::vector<records::SingleToolObservation>>(*exchange.payload.find("observations"));
    if (!calls || !observations) give_up("the turn's exchange does not read");
    json::Array blocks;
    blocks.push_back(json::to_value(records::ContextBlock{
        records::ContextBlock::UserMessage{.content = "Summary of the work so far: files were read.", .parts = {}}}));
    blocks.push_back(json::to_value(records::ContextBlock{records::ContextBlock::ToolExchange{
        .assistant_calls = std::move(*calls), .observations = std::move(*observations), .priority = {}}}));
    records::SessionEvent out = exchange;
    out.event_kind = "context_compacted";
    out.payload = json::Value(json::Object{{"context_blocks", json::Value(std::move(blocks))},
                                           {"source", "bench"},
                                           {"stats", json::Object{}}});
    return out;
}

void write_journal_bytes(const Source& source, const fs::path& journal_path, std::size_t bytes, bool checkpoints);

// Writes the session's journal: copies of the turn until `bytes`, with a
// checkpoint after every second copy when asked. It is synchronised before
// any agent reads it: the agent's first durable append would otherwise
// write back all of it, as no long session's journal needs.
void write_journal(const Source& source, const fs::path& journal_path, std::size_t bytes, bool checkpoints) {
    write_journal_bytes(source, journal_path, bytes, checkpoints);
    const int fd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) give_up("the journal could not be synchronised");
    ::close(fd);
}

void write_journal_bytes(const Source& source, const fs::path& journal_path, std::size_t bytes, bool checkpoints) {
    std::ofstream journal(journal_path, std::ios::binary | std::ios::trunc);
    std::uint64_t seq = 0;
    std::size_t written = 0;
    for (std::size_t copy = 0; written < bytes; ++copy) {
        std::optional<records::SessionEvent> exchange;
        for (const std::string& line : source.turn) {
            auto event = json::parse<records::SessionEvent>(line);
            if (!event) give_up("a journal line does not read");
            event->seq_num = ++seq;
            if (event->event_kind == "tool_exchange") exchange = *event;
            std::string text = json::write_compact(*event);
            replace_all(text, kTurnId, numbered(kTurnId, copy));
            replace_all(text, kCallId, numbered(kCallId, copy));
            journal << text << '\n';
            written += text.size() + 1;
        }
        if (checkpoints && copy % 2 == 1 && exchange) {
            records::SessionEvent checkpoint = checkpoint_after(*exchange);
            checkpoint.seq_num = ++seq;
            std::string text = json::write_compact(checkpoint);
            replace_all(text, kTurnId, numbered(kTurnId, copy));
            replace_all(text, kCallId, numbered(kCallId, copy));
            journal << text << '\n';
            written += text.size() + 1;
        }
    }
}

// CPU seconds of one simdjson DOM parse of every line of the file.
double simdjson_pass(const fs::path& path) {
    const double start = bench::thread_cpu_seconds();
    std::ifstream in(path, std::ios::binary);
    simdjson::dom::parser parser;
    std::string buffer;
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        buffer.assign(line);
        buffer.resize(line.size() + simdjson::SIMDJSON_PADDING);
        auto parsed = parser.parse(buffer.data(), line.size(), false);
        if (parsed.error() != simdjson::SUCCESS) give_up("simdjson refused a line");
    }
    benchmark::DoNotOptimize(lines);
    return bench::thread_cpu_seconds() - start;
}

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

// VEZ_BENCH_BASELINE_AGENT names another build of the executable (an older
// commit's, say) to run in the same rounds, alternately first and second.
std::optional<fs::path> baseline_agent() {
    const char* path = std::getenv("VEZ_BENCH_BASELINE_AGENT");
    if (path == nullptr || *path == '\0') return std::nullopt;
    return fs::path(path);
}

// VEZ_BENCH_LONG_SESSION_MB="200" runs only the sizes it lists.
std::vector<int> sizes() {
    std::vector<int> out;
    if (const char* listed = std::getenv("VEZ_BENCH_LONG_SESSION_MB")) {
        for (const char* at = listed; *at != '\0';) {
            char* end = nullptr;
            const long size = std::strtol(at, &end, 10);
            if (end == at) break;
            out.push_back(static_cast<int>(size));
            at = *end == ',' ? end + 1 : end;
        }
    }
    if (out.empty()) out = {10, 50, 200};
    return out;
}

// A fresh agent that has initialised the root (not measured).
struct RunningAgent {
    test_support::FakeModelServer model;
    std::optional<e2e::AgentProcess> process;
};

void start_agent(RunningAgent& agent, const fs::path& executable, const Source& source, const fs::path& root) {
    for (auto& response : one_read_turn(false)) agent.model.enqueue(std::move(response));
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
        for (const bool checkpoints : {true, false}) {
            Source source;
            record_turn(source, checkpoints ? 100 * 1024 : 8 * 1024);
            const fs::path root = source.dir.path() / "root";
            const fs::path journal = root / "sessions" / source.session / "events.jsonl";
            for (const int megabytes : sizes()) {
                write_journal(source, journal, static_cast<std::size_t>(megabytes) * kMegabyte, checkpoints);
                ShapeRounds& row = out.rows[{checkpoints, megabytes}];
                row.journal_mb = static_cast<double>(fs::file_size(journal)) / 1e6;
                for (int round = 0; round < rounds(); ++round) {
                    const double anchor = simdjson_pass(journal);
                    const std::string turn_id = "new-" + std::to_string(megabytes) + "-" + std::to_string(round);
                    // Each start adds a turn to the journal; the journal is
                    // written afresh before each executable runs, so both
                    // read the same bytes.
                    const auto run = [&](bool base) {
                        write_journal(source, journal, static_cast<std::size_t>(megabytes) * kMegabyte, checkpoints);
                        run_round(base ? *baseline : e2e::agent_path(), source, root, turn_id + (base ? "-b" : ""),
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
            }
        }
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

}  // namespace
