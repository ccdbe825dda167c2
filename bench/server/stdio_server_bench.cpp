// Whole-process figures of the stdio server, taken from the real executable:
// how many request lines per second it answers from a pipe (against jq
// reading and writing the same lines), as many malformed lines (against jq
// telling them apart), and how much resident memory it holds when idle after
// start-up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "session/store.hpp"
#include "support/paired.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

constexpr int kLines = 100000;

struct Agent {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    int err = -1;  // its standard error, or -1 when sent to /dev/null
};

// Starts the agent with piped standard input and output; standard error goes
// to a pipe when asked, else to /dev/null.
Agent spawn_agent(bool pipe_stderr) {
    int in[2], out[2], err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    if (pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (pipe_stderr) {
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    char path[] = VEZ_AGENT_PATH;
    char* argv[] = {path, nullptr};
    Agent agent;
    if (posix_spawn(&agent.pid, path, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (pipe_stderr) ::close(err[1]);
    agent.in = in[1];
    agent.out = out[0];
    agent.err = err[0];
    return agent;
}

int wait_agent(Agent& agent) {
    if (agent.in >= 0) ::close(agent.in);
    int status = 0;
    ::waitpid(agent.pid, &status, 0);
    if (agent.out >= 0) ::close(agent.out);
    if (agent.err >= 0) ::close(agent.err);
    return status;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
}

// Reads a descriptor to its end; returns the number of line feeds seen.
std::size_t drain(int fd) {
    char buffer[65536];
    std::size_t lines = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return lines;
        for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n' ? 1 : 0;
    }
}

std::string request_lines() {
    std::string text;
    char line[128];
    for (int i = 0; i < kLines; ++i) {
        const int n = std::snprintf(line, sizeof line,
                                    R"({"version":"0.1","id":"req-%06d","method":"session/list","params":{}})"
                                    "\n",
                                    i);
        text.append(line, static_cast<std::size_t>(n));
    }
    return text;
}

// Start-up included: a front end pays it too, and it is small beside 100,000
// lines.
void AnswerRequestLines(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    const bool pipe_stderr = state.range(0) != 0;
    const std::string input = request_lines();
    double seconds = 0;
    std::size_t answered = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Agent agent = spawn_agent(pipe_stderr);
        std::thread writer([&] {
            write_all(agent.in, input);
            ::close(agent.in);
        });
        std::thread err_reader([&] {
            if (agent.err >= 0) drain(agent.err);
        });
        const std::size_t lines = drain(agent.out);
        writer.join();
        err_reader.join();
        agent.in = -1;
        const int status = wait_agent(agent);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        answered += lines;
        if (lines != static_cast<std::size_t>(kLines) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the agent did not answer every line and exit 0");
            return;
        }
    }
    state.counters["lines_per_second"] = static_cast<double>(answered) / seconds;
}
BENCHMARK(AnswerRequestLines)->ArgName("stderr_piped")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The agent and jq over the same input file, in turn, five rounds: wall
// seconds of each whole process.
void paired_with_jq(benchmark::State& state, const std::filesystem::path& input, const std::vector<std::string>& jq,
                    const bench::Figure& figure) {
    const std::vector<std::string> agent{VEZ_AGENT_PATH};
    bench::Paired pairs;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            auto ours = bench::run_child(agent, input);
            auto theirs = bench::run_child(jq, input);
            if (!ours || !theirs || !bench::exited_with(*ours, 0) || !bench::exited_with(*theirs, 0)) {
                state.SkipWithError("the agent or jq failed");
                return;
            }
            pairs.add(ours->wall_seconds, theirs->wall_seconds);
        }
    }
    bench::report(state, pairs, figure);
}

// `initialize` on a storage root of three sessions, then 100,000
// "session/list" lines, from a file, against `jq -c .` over the same lines:
// both read every line, parse it and write one line back.
void BM_Ratio_SessionListLines(benchmark::State& state) {
    const test_support::TempDir folder("vez-list-bench");
    const std::filesystem::path root = folder.path() / "root";
    {
        auto store = session::SessionStore::open(root);
        if (!store) std::abort();
        for (const char* title : {"first", "second", "third"}) {
            if (!store->create_session(title)) std::abort();
        }
    }
    const std::filesystem::path input = folder.path() / "input.jsonl";
    std::ofstream(input, std::ios::binary)
        << R"({"version":"0.1","id":"init","method":"initialize","params":{"client_name":"bench","client_version":"1","storage_root":")"
        << root.string() << "\"}}\n"
        << request_lines();
    paired_with_jq(state, input, {"jq", "-c", "."},
                   {"100,000 session/list after initialize", "jq -c . over the same lines", "s", "<= 2x"});
}
BENCHMARK(BM_Ratio_SessionListLines)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same 100,000 lines each cut off half way, against jq telling them
// apart (`jq -cR 'fromjson? // "bad"'`): the agent answers each with a parse
// error and writes a diagnostic line for it.
void BM_Ratio_MalformedLines(benchmark::State& state) {
    const test_support::TempDir folder("vez-malformed-bench");
    const std::filesystem::path input = folder.path() / "input.jsonl";
    {
        std::string text;
        const std::string lines = request_lines();
        for (std::size_t start = 0; start < lines.size();) {
            const std::size_t end = lines.find('\n', start);
            text.append(lines, start, (end - start) / 2);
            text.push_back('\n');
            start = end + 1;
        }
        std::ofstream(input, std::ios::binary) << text;
    }
    paired_with_jq(state, input, {"jq", "-cR", R"(fromjson? // "bad")"},
                   {"100,000 truncated lines (parse errors)", R"(jq -cR 'fromjson? // "bad"')", "s", "<= 1.5x"});
}
BENCHMARK(BM_Ratio_MalformedLines)->Iterations(1)->Unit(benchmark::kMillisecond);

long vm_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The idle server after its start-up banner, with its input still open.
void IdleResidentMemory(benchmark::State& state) {
    long rss = 0;
    for (auto _ : state) {
        Agent agent = spawn_agent(true);
        // The banner on standard error says start-up is over.
        std::string err;
        char buffer[4096];
        while (err.find("initialized") == std::string::npos) {
            const ssize_t n = ::read(agent.err, buffer, sizeof buffer);
            if (n <= 0) break;
            err.append(buffer, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rss = vm_rss_kib(agent.pid);
        wait_agent(agent);
        if (rss < 0) {
            state.SkipWithError("VmRSS not readable");
            return;
        }
    }
    state.counters["VmRSS_KiB"] = static_cast<double>(rss);
}
BENCHMARK(IdleResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
