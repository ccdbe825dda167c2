#pragma once
// What the paired benchmarks share. Each runs the agent's side of a figure
// and its anchor (a bare system call, or a common tool doing the same work)
// in turn, round after round in one process, so both see the same machine,
// and reports the median of each and the median of the per-round ratios.
//
//   bench::Paired pairs;
//   for (int round = 0; round < 9; ++round) pairs.add(agent_side(), anchor_side());
//   bench::report(state, pairs, {"routine journal append", "write() of the line", "us", "<= 50 us"});
//
// report() labels the benchmark "ratio|figure|anchor|unit|goal|note"; at the end
// of `make bench`, bench/ratio_table.py gathers every such benchmark of the
// run into one table.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Paired {
    std::vector<double> agent;
    std::vector<double> anchor;
    std::vector<double> ratio;

    void add(double agent_value, double anchor_value) {
        agent.push_back(agent_value);
        anchor.push_back(anchor_value);
        ratio.push_back(anchor_value > 0 ? agent_value / anchor_value : 0);
    }
};

struct Figure {
    std::string_view figure;  // what the agent does
    std::string_view anchor;  // what it is compared with
    std::string_view unit;    // of the two medians
    std::string_view goal;
    std::string_view note = {};  // anything else the row should show
};

inline void report(benchmark::State& state, const Paired& pairs, const Figure& figure) {
    state.counters["agent"] = median(pairs.agent);
    state.counters["anchor"] = median(pairs.anchor);
    state.counters["ratio"] = median(pairs.ratio);
    state.counters["rounds"] = static_cast<double>(pairs.ratio.size());
    state.SetLabel("ratio|" + std::string(figure.figure) + "|" + std::string(figure.anchor) + "|" +
                   std::string(figure.unit) + "|" + std::string(figure.goal) + "|" + std::string(figure.note));
}

// CPU time of this whole process (every thread) so far.
inline double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A count a benchmark takes from the environment (more rounds, say), or
// `fallback` when the variable is unset or names no positive number.
inline int count_from_environment(const char* name, int fallback) {
    const char* given = std::getenv(name);
    const int count = given == nullptr ? 0 : std::atoi(given);
    return count > 0 ? count : fallback;
}

// CPU time of the calling thread so far: an anchor that runs in this
// process counts its own work, not the benchmark's other threads.
inline double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ChildRun {
    int status = -1;           // as waitpid gives it
    double wall_seconds = 0;   // from the spawn to the reaping
    double cpu_seconds = 0;    // user and system time of the child
    long max_rss_kib = 0;
};

// Runs a program found on PATH with standard input from `input` and its
// output thrown away (or written to `output`); nothing when it cannot be
// started.
inline std::optional<ChildRun> run_child(const std::vector<std::string>& args,
                                         const std::filesystem::path& input = "/dev/null",
                                         const std::filesystem::path& output = "/dev/null") {
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    ChildRun run;
    rusage usage{};
    while (::wait4(pid, &run.status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wall_seconds = seconds_since(start);
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.max_rss_kib = usage.ru_maxrss;
    return run;
}

inline bool exited_with(const ChildRun& run, int at_most) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) <= at_most;
}

}  // namespace bench
