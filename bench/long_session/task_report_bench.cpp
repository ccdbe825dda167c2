// `--export-task-report` of one turn of a long session through the real
// executable, on journals of 10, 50 and 200 MB in the two shapes of the
// long-session rows (session_journal.hpp). Each round runs the export as
// a process of its own, started through a small launcher
// (support/measured_run.cpp) whose wait4 gives the process's CPU (user and
// system) and its peak resident memory; the anchor, in the same round, is
// one simdjson DOM parse of every line of the same journal in this process,
// one thread. The report must name the turn as completed, or the run stops.
// With VEZ_BENCH_BASELINE_AGENT set, that executable exports the same turn
// of the same journal in each round, alternately before and after, and its
// report must be byte for byte this build's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/agent_process.hpp"
#include "long_session/session_journal.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"

namespace {

using namespace bench::long_session;

struct ExportFigures {
    double cpu_seconds = 0;
    double max_rss_mib = 0;
    std::string report;
};

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Exports the turn's report with `executable` and reads its figures.
ExportFigures export_report(const fs::path& executable, const Source& source, const fs::path& root,
                            const std::string& turn_id) {
    const fs::path figures = source.dir.path() / "figures";
    const fs::path report = source.dir.path() / "report";
    const auto run = bench::run_child({VEZ_MEASURED_RUN_PATH, figures.string(), executable.string(),
                                       "--export-task-report", "--storage-root", root.string(), "--session-id",
                                       source.session, "--turn-id", turn_id},
                                      "/dev/null", report);
    if (!run || !bench::exited_with(*run, 0)) give_up("the launcher failed");
    int status = -1;
    ExportFigures out;
    long max_rss_kib = 0;
    if (std::sscanf(file_text(figures).c_str(), "%d %lf %ld", &status, &out.cpu_seconds, &max_rss_kib) != 3 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        give_up("the export failed: " + file_text(report).substr(0, 400));
    }
    out.max_rss_mib = static_cast<double>(max_rss_kib) / 1024.0;
    out.report = file_text(report);
    if (out.report.find(R"("turn_id":")" + turn_id + R"(","agent_completed":true)") == std::string::npos) {
        give_up("unexpected report: " + out.report.substr(0, 600));
    }
    return out;
}

struct ExportRounds {
    bench::Paired cpu;  // the export's CPU (s) and the simdjson pass (s)
    std::vector<double> max_rss_mib;
};

struct ExportRow {
    ExportRounds agent;
    ExportRounds baseline;  // filled only when a baseline executable is given
    double journal_mb = 0;
};

struct AllExports {
    std::map<std::pair<bool, int>, ExportRow> rows;  // by (checkpointed, MB)
    double load_before = 0;
    double load_after = 0;
    bool with_baseline = false;
};

const AllExports& all_exports() {
    static const AllExports all = [] {
        AllExports out;
        const std::optional<fs::path> baseline = baseline_agent();
        out.with_baseline = baseline.has_value();
        out.load_before = bench::load_average();
        for_each_journal([&](const JournalRow& at) {
            ExportRow& row = out.rows[{at.checkpoints, at.megabytes}];
            row.journal_mb = at.journal_mb;
            // An early turn: the report reads the whole journal whichever
            // turn it is of.
            const std::string turn_id = numbered(kTurnId, 1);
            for (int round = 0; round < rounds(); ++round) {
                const double anchor = simdjson_pass(at.journal);
                std::string reports[2];  // this build's, the baseline's
                const auto run = [&](bool base) {
                    ExportFigures figures =
                        export_report(base ? *baseline : e2e::agent_path(), at.source, at.root, turn_id);
                    ExportRounds& into = base ? row.baseline : row.agent;
                    into.cpu.add(figures.cpu_seconds, anchor);
                    into.max_rss_mib.push_back(figures.max_rss_mib);
                    reports[base ? 1 : 0] = std::move(figures.report);
                };
                const bool base_first = baseline && round % 2 == 0;
                if (base_first) run(true);
                run(false);
                if (baseline && !base_first) run(true);
                if (baseline && reports[0] != reports[1]) give_up("the baseline's report differs");
            }
        });
        out.load_after = bench::load_average();
        return out;
    }();
    return all;
}

void report_row(benchmark::State& state, bool checkpoints) {
    const AllExports* all = nullptr;
    for (auto _ : state) all = &all_exports();
    const int megabytes = static_cast<int>(state.range(0));
    const auto found = all->rows.find({checkpoints, megabytes});
    if (found == all->rows.end()) {
        state.SkipWithError("size not run (VEZ_BENCH_LONG_SESSION_MB)");
        return;
    }
    const ExportRow& row = found->second;
    const double max_rss = bench::median(row.agent.max_rss_mib);
    state.counters["max_rss_MiB"] = max_rss;
    state.counters["journal_MB"] = row.journal_mb;
    state.counters["load_average"] = std::max(all->load_before, all->load_after);
    char baseline_note[200] = "";
    if (all->with_baseline) {
        const bench::Paired& base = row.baseline.cpu;
        state.counters["base_agent"] = bench::median(base.agent);
        state.counters["base_ratio"] = bench::median(base.ratio);
        state.counters["base_max_rss_MiB"] = bench::median(row.baseline.max_rss_mib);
        std::vector<double> over_base;
        for (std::size_t i = 0; i < row.agent.cpu.agent.size() && i < base.agent.size(); ++i) {
            if (base.agent[i] > 0) over_base.push_back(row.agent.cpu.agent[i] / base.agent[i]);
        }
        state.counters["over_base"] = bench::median(over_base);
        std::snprintf(baseline_note, sizeof baseline_note, "; baseline %.3f s (%.2fx), max RSS %.1f MiB",
                      bench::median(base.agent), bench::median(base.ratio),
                      bench::median(row.baseline.max_rss_mib));
    }
    char figure[200];
    std::snprintf(figure, sizeof figure, "CPU (user+sys) of --export-task-report, %s session of %.0f MB",
                  checkpoints ? "checkpointed" : "small-turn", row.journal_mb);
    char note[400];
    std::snprintf(note, sizeof note, "max RSS %.1f MiB; load average %.2f to %.2f%s", max_rss, all->load_before,
                  all->load_after, baseline_note);
    bench::report(state, row.agent.cpu,
                  {figure, "one simdjson DOM pass over the journal's lines", "s", "<= 1x, and max RSS 64 MiB", note});
}

void BM_Ratio_TaskReportCheckpointedSession(benchmark::State& state) { report_row(state, true); }
void BM_Ratio_TaskReportSmallTurnSession(benchmark::State& state) { report_row(state, false); }

BENCHMARK(BM_Ratio_TaskReportCheckpointedSession)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_TaskReportSmallTurnSession)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
