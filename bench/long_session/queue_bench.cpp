// A long prompt queue through the real executable, against the scripted
// model server: a first turn waits on its model answer while prompts are
// queued behind it one `turn/start` at a time; then the answer is let go and
// the queue drains, each prompt a turn of no steps.
//
// Enqueue: the agent's CPU from writing one `turn/start` until its answer
// (which follows the `queue/updated` notification carrying the whole
// queue), as the median of the enqueues around 100 and around 1,000 already
// queued; the scheduler's count of every thread, so one request of a
// millisecond is measured. The row is the figure at 1,000 against that at
// 100, with the notification's size beside it: writing its bytes is allowed
// to cost their length. So each measured enqueue is followed by a
// `queue/list` of the queue it left, whose answer is the same view, and the
// note gives the enqueue less that list.
//
// Drain: the agent's CPU (user+sys, every thread, ended ones too) from the
// release of the first turn until the last queued turn has completed,
// divided by the turns queued; 1,000 queued against 100. Beside it, the
// agent's resident memory once the queue has drained (`rss_MB_1000`,
// `rss_MB_100`): what the agent keeps of a long session between turns.
//
// Rounds of 100 and 1,000 alternate; each is a fresh process. With
// VEZ_BENCH_BASELINE_AGENT set, that executable (an older build) runs the
// same rounds, alternately first and second, and its figures are added to
// each row (`base_agent`, `base_anchor`, `base_ratio`, `base_beyond_ratio`).
//
// Reorder and list: the agent's CPU of one `queue/reorder` reversing the
// whole queue (its `queue/updated` included) and of one `queue/list`, at
// 4,000 queued against 1,000, in rounds of their own (run_requests below),
// with the same baseline rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/agent_process.hpp"
#include "support/agent_turn.hpp"
#include "support/fake_model_server.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScriptedResponse;

constexpr int kRounds = 3;
// Enqueues measured on each side of the queue length a row names.
constexpr int kAround = 10;

struct QueueRun {
    double enqueue_ms = 0;           // median over the enqueues around the length
    double beyond_view_ms = 0;       // the same, less a queue/list of the queue each left
    double notification_bytes = 0;   // of the queue/updated line at the length
    double drain_ms_per_turn = 0;
    double rss_after_drain_mb = 0;   // the agent's resident memory once the queue has drained
};

std::string turn_start_params(const std::string& session, const std::string& turn_id, const fs::path& workspace) {
    return R"({"session_id":")" + session + R"(","turn_id":")" + turn_id +
           R"(","user_message":"a queued prompt","access_mode":"allow_all_actions","workspace_root":)" +
           bench::json_quoted(workspace.string()) + "}";
}

// A fresh agent whose first turn waits on its model answer, which the
// server holds until released, with the scripted answers of `later_turns`
// more turns of no steps behind it.
class HeldTurnAgent {
public:
    HeldTurnAgent(int later_turns, const fs::path& executable) {
        workspace_ = dir_.path() / "work";
        fs::create_directories(workspace_);
        for (int turn = 0; turn <= later_turns; ++turn) {
            for (auto& response : bench::read_file_turn_script(0)) {
                response.hold_until_released = turn == 0;
                model_.enqueue(std::move(response));
            }
        }
        e2e::SpawnOptions spawn;
        spawn.executable = executable;
        spawn.env = e2e::isolated_environment(dir_.path() / "env");
        auto spawned = e2e::AgentProcess::spawn(spawn);
        if (!spawned) return;
        agent_.emplace(std::move(*spawned));
        bench::initialize_with_model(*agent_, dir_.path() / "root", model_);
        session_ = bench::create_session(*agent_, 3, "queue");
        bench::call_method(*agent_, 4, "turn/start", turn_start_params(session_, "first", workspace_));
        if (!model_.wait_for_requests(1, 60s)) agent_.reset();
    }

    // Nothing when the agent did not start or its first turn never asked.
    [[nodiscard]] e2e::AgentProcess* agent() { return agent_ ? &*agent_ : nullptr; }
    [[nodiscard]] const std::string& session() const { return session_; }
    test_support::FakeModelServer& model() { return model_; }

    // Queues the prompt numbered `i` (request id 100 + i) behind the held
    // turn; false, with the answer on standard error, when it was not queued.
    bool enqueue(int i, std::vector<std::string>* seen = nullptr) {
        const int id = 100 + i;
        agent_->write_stdin(
            bench::request_line(id, "turn/start", turn_start_params(session_, "q" + std::to_string(i), workspace_)));
        const std::string answer =
            bench::read_line_until(*agent_, R"({"version":"0.1","id":"b)" + std::to_string(id) + '"', seen);
        if (answer.find(R"("status":"queued")") != std::string::npos) return true;
        std::fprintf(stderr, "the prompt was not queued: %s\n", answer.substr(0, 400).c_str());
        return false;
    }

private:
    test_support::TempDir dir_;
    fs::path workspace_;
    test_support::FakeModelServer model_;
    std::optional<e2e::AgentProcess> agent_;
    std::string session_;
};

// One process: `queued` prompts behind a waiting turn, then the drain.
std::optional<QueueRun> run_queue(int queued, const fs::path& executable) {
    const int last = queued + kAround;
    HeldTurnAgent held(last, executable);
    if (held.agent() == nullptr) return std::nullopt;
    e2e::AgentProcess& agent = *held.agent();

    QueueRun run;
    std::vector<double> around;
    std::vector<double> beyond;
    for (int i = 1; i <= last; ++i) {
        std::vector<std::string> seen;
        const double before = bench::cpu_seconds(agent.pid());
        if (!held.enqueue(i, &seen)) return std::nullopt;
        const double cpu = bench::cpu_seconds(agent.pid()) - before;
        // The enqueue that finds `queued` prompts there makes it queued + 1.
        // Beside each, a `queue/list` of the queue it left: its answer is
        // the notification's view, so its CPU is what writing those bytes
        // costs, and the difference is the enqueue's own work.
        if (i > queued - kAround && i <= queued + kAround) {
            around.push_back(cpu * 1e3);
            const int list_id = 100000 + i;
            const double list_before = bench::cpu_seconds(agent.pid());
            bench::call_method(agent, list_id, "queue/list", "{}");
            const double list_cpu = bench::cpu_seconds(agent.pid()) - list_before;
            beyond.push_back((cpu - list_cpu) * 1e3);
        }
        if (i == queued + 1) {
            for (const std::string& line : seen) {
                if (line.find(R"("event":"queue/updated")") != std::string::npos) {
                    run.notification_bytes = static_cast<double>(line.size());
                }
            }
        }
    }
    run.enqueue_ms = bench::median(around);
    run.beyond_view_ms = bench::median(beyond);

    const double before = bench::cpu_seconds(agent.pid());
    held.model().release_held();
    for (int completed = 0; completed <= last;) {
        const std::string line = bench::read_line_until(agent, R"({"version":"0.1","event":"turn/)");
        if (line.find(R"("event":"turn/completed")") != std::string::npos) {
            ++completed;
        } else if (line.find(R"("event":"turn/failed")") != std::string::npos) {
            std::fprintf(stderr, "a queued turn failed: %s\n", line.substr(0, 400).c_str());
            return std::nullopt;
        }
    }
    run.drain_ms_per_turn = (bench::cpu_seconds(agent.pid()) - before) * 1e3 / (last + 1);
    run.rss_after_drain_mb = bench::status_bytes(agent.pid(), "VmRSS:") / 1e6;
    const e2e::Finished finished = agent.finish(30s);
    if (!finished.status || finished.status->code != 0) return std::nullopt;
    return run;
}

// One executable's figures.
struct AgentRounds {
    bench::Paired enqueue;  // at 1,000 and at 100 (ms)
    bench::Paired drain;    // per turn, the same
    bench::Paired beyond;   // enqueue less queue/list, the same
    bench::Paired rss;      // resident memory after the drain (MB), the same
};

struct QueueRounds {
    bool failed = false;
    AgentRounds agent;
    AgentRounds baseline;  // filled only when a baseline executable is given
    std::vector<double> bytes_short;
    std::vector<double> bytes_long;
    double load_before = 0;
    double load_after = 0;
};

std::optional<fs::path> baseline_agent() {
    const char* path = std::getenv("VEZ_BENCH_BASELINE_AGENT");
    if (path == nullptr || *path == '\0') return std::nullopt;
    return fs::path(path);
}

// Rounds of `run(base)`, each of this build and, with a baseline, of that
// one too, alternately first and second; false as soon as a run fails.
template <class Run>
bool alternate_rounds(int rounds, bool with_baseline, const Run& run) {
    for (int round = 0; round < rounds; ++round) {
        const bool base_first = with_baseline && round % 2 == 0;
        if (base_first && !run(true)) return false;
        if (!run(false)) return false;
        if (with_baseline && !base_first && !run(true)) return false;
    }
    return true;
}

const QueueRounds& queue_rounds() {
    static const QueueRounds rounds = [] {
        QueueRounds out;
        const std::optional<fs::path> baseline = baseline_agent();
        out.load_before = bench::load_average();
        const auto run = [&](bool base) {
            const fs::path executable = base ? *baseline : e2e::agent_path();
            const auto short_run = run_queue(100, executable);
            const auto long_run = run_queue(1000, executable);
            if (!short_run || !long_run) return false;
            AgentRounds& to = base ? out.baseline : out.agent;
            to.enqueue.add(long_run->enqueue_ms, short_run->enqueue_ms);
            to.drain.add(long_run->drain_ms_per_turn, short_run->drain_ms_per_turn);
            to.beyond.add(long_run->beyond_view_ms, short_run->beyond_view_ms);
            to.rss.add(long_run->rss_after_drain_mb, short_run->rss_after_drain_mb);
            if (!base) {
                out.bytes_short.push_back(short_run->notification_bytes);
                out.bytes_long.push_back(long_run->notification_bytes);
            }
            return true;
        };
        out.failed = !alternate_rounds(kRounds, baseline.has_value(), run);
        out.load_after = bench::load_average();
        return out;
    }();
    return rounds;
}

void report_baseline(benchmark::State& state, const bench::Paired& base) {
    if (base.ratio.empty()) return;
    state.counters["base_agent"] = bench::median(base.agent);
    state.counters["base_anchor"] = bench::median(base.anchor);
    state.counters["base_ratio"] = bench::median(base.ratio);
}

const QueueRounds* rounds_for(benchmark::State& state) {
    const QueueRounds* rounds = nullptr;
    for (auto _ : state) rounds = &queue_rounds();
    if (rounds == nullptr || rounds->failed) {
        state.SkipWithError("the agent failed");
        return nullptr;
    }
    state.counters["load_average"] = std::max(rounds->load_before, rounds->load_after);
    return rounds;
}

std::string note_of(const QueueRounds& rounds, const char* extra) {
    char text[400];
    std::snprintf(text, sizeof text, "load average %.2f to %.2f; queue/updated %.0f KB at 100, %.0f KB at 1,000%s",
                  rounds.load_before, rounds.load_after, bench::median(rounds.bytes_short) / 1e3,
                  bench::median(rounds.bytes_long) / 1e3, extra);
    return text;
}

void BM_Ratio_EnqueueCpuLongQueue(benchmark::State& state) {
    const QueueRounds* rounds = rounds_for(state);
    if (rounds == nullptr) return;
    char beyond[160];
    std::snprintf(beyond, sizeof beyond, "; less a queue/list of the same queue: %.2f against %.2f ms, ratio %.2f",
                  bench::median(rounds->agent.beyond.agent), bench::median(rounds->agent.beyond.anchor),
                  bench::median(rounds->agent.beyond.ratio));
    state.counters["beyond_agent"] = bench::median(rounds->agent.beyond.agent);
    state.counters["beyond_anchor"] = bench::median(rounds->agent.beyond.anchor);
    state.counters["beyond_ratio"] = bench::median(rounds->agent.beyond.ratio);
    report_baseline(state, rounds->baseline.enqueue);
    if (!rounds->baseline.beyond.ratio.empty()) {
        state.counters["base_beyond_agent"] = bench::median(rounds->baseline.beyond.agent);
        state.counters["base_beyond_anchor"] = bench::median(rounds->baseline.beyond.anchor);
        state.counters["base_beyond_ratio"] = bench::median(rounds->baseline.beyond.ratio);
    }
    bench::report(state, rounds->agent.enqueue,
                  {"agent CPU of one turn/start queued behind a running turn with 1,000 prompts queued",
                   "the same with 100 queued", "ms", "<= 3x beyond writing the notification",
                   note_of(*rounds, beyond)});
}
BENCHMARK(BM_Ratio_EnqueueCpuLongQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Ratio_DrainCpuPerTurnLongQueue(benchmark::State& state) {
    const QueueRounds* rounds = rounds_for(state);
    if (rounds == nullptr) return;
    report_baseline(state, rounds->baseline.drain);
    state.counters["rss_MB_1000"] = bench::median(rounds->agent.rss.agent);
    state.counters["rss_MB_100"] = bench::median(rounds->agent.rss.anchor);
    if (!rounds->baseline.rss.agent.empty()) {
        state.counters["base_rss_MB_1000"] = bench::median(rounds->baseline.rss.agent);
        state.counters["base_rss_MB_100"] = bench::median(rounds->baseline.rss.anchor);
    }
    bench::report(state, rounds->agent.drain,
                  {"agent CPU per turn draining 1,000 queued 0-step turns", "the same for 100 queued", "ms", "<= 2x",
                   note_of(*rounds, "")});
}
BENCHMARK(BM_Ratio_DrainCpuPerTurnLongQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reorder and list of a long queue: one process per length, `queued`
// prompts behind the held turn, then a `queue/list` and a `queue/reorder`
// reversing the whole queue, in turn, kRequestsEach times each. A request's
// figure is the agent's CPU from writing it until its answer has been read,
// which for the reorder follows its `queue/updated` notification: that
// carries the same view as the list. The medians at 4,000 queued against
// those at 1,000 (4x the prompts and the bytes).
constexpr int kRequestsEach = 7;

struct RequestRun {
    double list_ms = 0;
    double reorder_ms = 0;
    double list_bytes = 0;
};

// The value of the last `"revision":"..."` member of a view's line: the
// view's own, written after its prompts.
std::string last_revision(const std::string& line) {
    constexpr std::string_view key = R"("revision":")";
    const std::size_t at = line.rfind(key);
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
}

std::optional<RequestRun> run_requests(int queued, const fs::path& executable) {
    HeldTurnAgent held(0, executable);
    if (held.agent() == nullptr) return std::nullopt;
    e2e::AgentProcess& agent = *held.agent();
    for (int i = 1; i <= queued; ++i) {
        if (!held.enqueue(i)) return std::nullopt;
    }
    // The queue holds one session, so the whole queue's revision is the
    // session's, which the reorder must name.
    const std::string listed = bench::call_method(agent, 200000, "queue/list", "{}");
    std::string revision = last_revision(listed);
    std::vector<std::string> ids;
    const auto view = json::parse_value(listed);
    if (!view) return std::nullopt;
    for (const json::Value& row : view->find("result")->find("prompts")->as_array()) {
        ids.push_back(row.find("queue_id")->as_string());
    }
    if (ids.size() != static_cast<std::size_t>(queued)) return std::nullopt;

    RequestRun run;
    run.list_bytes = static_cast<double>(listed.size());
    std::vector<double> lists;
    std::vector<double> reorders;
    for (int request = 0; request < kRequestsEach; ++request) {
        const int id = 200001 + 2 * request;
        double before = bench::cpu_seconds(agent.pid());
        bench::call_method(agent, id, "queue/list", "{}");
        lists.push_back((bench::cpu_seconds(agent.pid()) - before) * 1e3);

        std::reverse(ids.begin(), ids.end());
        json::Array order;
        for (const std::string& queue_id : ids) order.emplace_back(queue_id);
        const std::string params = R"({"session_id":")" + held.session() + R"(","expected_revision":")" + revision +
                                   R"(","queue_ids":)" + json::write_compact(json::Value(std::move(order))) + "}";
        std::vector<std::string> seen;
        before = bench::cpu_seconds(agent.pid());
        agent.write_stdin(bench::request_line(id + 1, "queue/reorder", params));
        const std::string answer =
            bench::read_line_until(agent, R"({"version":"0.1","id":"b)" + std::to_string(id + 1) + '"', &seen);
        reorders.push_back((bench::cpu_seconds(agent.pid()) - before) * 1e3);
        if (answer.find(R"("status":"reordered")") == std::string::npos) {
            std::fprintf(stderr, "the queue was not reordered: %s\n", answer.substr(0, 400).c_str());
            return std::nullopt;
        }
        for (const std::string& line : seen) {
            if (line.find(R"("event":"queue/updated")") != std::string::npos) revision = last_revision(line);
        }
    }
    run.list_ms = bench::median(lists);
    run.reorder_ms = bench::median(reorders);
    return run;
}

struct RequestRounds {
    bool failed = false;
    bench::Paired list;     // at 4,000 and at 1,000 (ms)
    bench::Paired reorder;  // the same
    bench::Paired base_list;
    bench::Paired base_reorder;
    std::vector<double> bytes_short;
    std::vector<double> bytes_long;
    double load_before = 0;
    double load_after = 0;
};

const RequestRounds& request_rounds() {
    static const RequestRounds rounds = [] {
        RequestRounds out;
        const std::optional<fs::path> baseline = baseline_agent();
        out.load_before = bench::load_average();
        const auto run = [&](bool base) {
            const fs::path executable = base ? *baseline : e2e::agent_path();
            const auto short_run = run_requests(1000, executable);
            const auto long_run = run_requests(4000, executable);
            if (!short_run || !long_run) return false;
            (base ? out.base_list : out.list).add(long_run->list_ms, short_run->list_ms);
            (base ? out.base_reorder : out.reorder).add(long_run->reorder_ms, short_run->reorder_ms);
            if (!base) {
                out.bytes_short.push_back(short_run->list_bytes);
                out.bytes_long.push_back(long_run->list_bytes);
            }
            return true;
        };
        out.failed = !alternate_rounds(bench::count_from_environment("VEZ_BENCH_QUEUE_ROUNDS", kRounds),
                                       baseline.has_value(), run);
        out.load_after = bench::load_average();
        return out;
    }();
    return rounds;
}

// The row of one request: `agent` and `base` name its pairs of figures.
void report_requests(benchmark::State& state, bench::Paired RequestRounds::*agent, bench::Paired RequestRounds::*base,
                     const char* figure, const char* anchor) {
    const RequestRounds* rounds = nullptr;
    for (auto _ : state) rounds = &request_rounds();
    if (rounds == nullptr || rounds->failed) {
        state.SkipWithError("the agent failed");
        return;
    }
    state.counters["load_average"] = std::max(rounds->load_before, rounds->load_after);
    report_baseline(state, rounds->*base);
    char note[200];
    std::snprintf(note, sizeof note, "load average %.2f to %.2f; queue/list %.0f KB at 1,000, %.0f KB at 4,000",
                  rounds->load_before, rounds->load_after, bench::median(rounds->bytes_short) / 1e3,
                  bench::median(rounds->bytes_long) / 1e3);
    bench::report(state, rounds->*agent, {figure, anchor, "ms", "<= 6x", note});
}

void BM_Ratio_ReorderCpuLongQueue(benchmark::State& state) {
    report_requests(state, &RequestRounds::reorder, &RequestRounds::base_reorder,
                    "agent CPU of one queue/reorder reversing 4,000 queued prompts, its queue/updated included",
                    "the same with 1,000 queued");
}
BENCHMARK(BM_Ratio_ReorderCpuLongQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Ratio_ListCpuLongQueue(benchmark::State& state) {
    report_requests(state, &RequestRounds::list, &RequestRounds::base_list, "agent CPU of one queue/list of 4,000 queued prompts",
                    "the same with 1,000 queued");
}
BENCHMARK(BM_Ratio_ListCpuLongQueue)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
