// `initialize` of the real executable on a heavily used storage root: 1,000
// and then 3,000 sessions, each a journal of 1,008 events cloned from one
// the agent wrote for a 3-step `read_file` turn (journal_fixture.hpp),
// about 0.9 MB a session. Every journal is read and verified, references
// gathered, turns checked, the queue rebuilt and the audit replayed: the
// agent's start-up cost for such a root, and how it grows with the root.
//
// CPU: the agent's user and system time from sending `initialize` to its
// answer (/proc/<pid>/stat), against `cat` of the same files to /dev/null
// (its user and system time), and against a simdjson DOM parse of every
// line of the journals in this process (one thread's CPU time, each
// journal read with read() into one reused buffer with simdjson's padding
// after it), in turn, round after round; the page cache is warm for all
// after the first round. The agent, `cat` and the parse all run on the
// same two CPUs.
//
// Memory: how far the agent's resident memory peaks above where it stood
// idle before `initialize`, until `initialize` and then one `session/list`
// have answered, against the size of all the journals; and how far above
// idle it stays once `initialize` has answered.
//
// Continuation: once `initialize` has answered, a `turn/start` that asks to
// continue a turn of one session makes the agent look through every journal
// for queued work of that session before it answers. Its peak memory above
// where the agent stood after `initialize` must not grow with the root
// either; the anchor is the same as for `initialize`.
//
// An `initialize` that fails or logs a warning means the fixture is not
// what it claims to be: the program says so and stops with a failure.
//
// With VEZ_BENCH_BASELINE_AGENT naming another build of the agent, each
// round runs that build too, just after this one, on the same root: the
// CPU and memory rows then carry its figures (baseline_*), so an older and
// a newer build are compared in the same rounds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <simdjson.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/agent_process.hpp"
#include "initialize/journal_fixture.hpp"
#include "json/json.hpp"
#include "platform/unique_fd.hpp"
#include "support/paired.hpp"
#include "support/proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "\ninitialize bench: FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    // Static destruction removes the fixture.
    std::exit(EXIT_FAILURE);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

struct Run {
    double cpu_seconds = 0;
    double peak_growth = 0;   // bytes above idle at the peak
    double after_growth = 0;  // bytes above idle once answered
    double idle = 0;          // resident bytes before the request
};

// Measures `request` sent to the agent: user and system time until its
// answer, and memory against where the agent stood just before.
std::pair<Run, std::optional<std::string>> measure_request(e2e::AgentProcess& agent, const std::string& request) {
    const pid_t pid = agent.pid();
    const double idle = bench::status_bytes(pid, "VmRSS:");
    bench::reset_peak(pid);
    const double before = bench::cpu_seconds(pid);
    agent.write_stdin(request);
    std::optional<std::string> answer = agent.read_stdout_line(600s);
    Run run;
    run.cpu_seconds = bench::cpu_seconds(pid) - before;
    run.peak_growth = bench::status_bytes(pid, "VmHWM:") - idle;
    run.after_growth = bench::status_bytes(pid, "VmRSS:") - idle;
    run.idle = idle;
    return {run, std::move(answer)};
}

// One `initialize` of a fresh agent on the root, and one `session/list`
// after it, whose peak memory counts with that of `initialize`; or, when
// `session` is given, a continuation in that session after `initialize`,
// which is what is measured then.
Run initialize_once(const bench::JournalFixture& root, const std::string& session = {},
                    const std::string& executable = {}) {
    e2e::SpawnOptions spawn;
    spawn.env = e2e::isolated_environment(root.environment());
    if (!executable.empty()) spawn.executable = executable;
    auto agent = e2e::AgentProcess::spawn(spawn);
    if (!agent) fail("the agent did not start: " + agent.error());
    if (!agent->wait_for_stderr("Stdio server initialized", 30s)) fail("the agent did not come up");
    std::this_thread::sleep_for(100ms);
    auto [run, answer] =
        measure_request(*agent, R"({"version":"0.1","id":"i","method":"initialize","params":{"client_name":"bench",)"
                                R"("client_version":"1","storage_root":)" +
                                    json::write_compact(json::Value(root.root().string())) + "}}\n");
    if (session.empty() && answer && answer->find(R"("result":)") != std::string::npos) {
        agent->write_stdin(R"({"version":"0.1","id":"l","method":"session/list","params":{}})"
                           "\n");
        const std::optional<std::string> listed = agent->read_stdout_line(600s);
        if (!listed || listed->find(R"("result":)") == std::string::npos) {
            fail("session/list did not succeed: " + listed.value_or("(no answer)").substr(0, 400));
        }
        run.peak_growth = bench::status_bytes(agent->pid(), "VmHWM:") - run.idle;
    }
    if (!session.empty() && answer && answer->find(R"("result":)") != std::string::npos) {
        // The source turn is not one of the session's: the answer is a
        // refusal, which comes after the look for queued work.
        std::tie(run, answer) = measure_request(
            *agent, R"({"version":"0.1","id":"c","method":"turn/start","params":{"session_id":")" + session +
                        R"(","turn_id":"bench-continued","user_message":"go on","continuation":{)"
                        R"("source_turn_id":"bench-no-such-turn","reason":"retry_after_failure"}}})"
                        "\n");
        if (!answer || answer->find("The continuation source is not present") == std::string::npos) {
            fail("the continuation was not refused for its source: " + answer.value_or("(no answer)").substr(0, 400));
        }
        answer = R"({"result":{}})";
    }
    const e2e::Finished finished = agent->finish(60s);
    if (!answer || answer->find(R"("result":)") == std::string::npos) {
        fail("initialize did not succeed: " + answer.value_or("(no answer)").substr(0, 400) + "\n" + finished.err);
    }
    // Its standard error holds the start-up, trace and client lines, and
    // nothing that warns.
    std::string lowered = agent->stderr_so_far() + finished.err;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.find("warn") != std::string::npos) fail("initialize logged a warning:\n" + finished.err);
    return run;
}

// One thread's CPU seconds for a simdjson DOM parse of every line of the
// journals.
double simdjson_parse_seconds(const std::vector<std::string>& journals) {
    simdjson::dom::parser parser;
    std::string buffer;
    timespec start{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (const std::string& path : journals) {
        const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!fd || ::fstat(fd.get(), &status) != 0) fail("cannot open " + path);
        const auto size = static_cast<std::size_t>(status.st_size);
        // The parser reads up to its padding past the end of a line.
        if (buffer.size() < size + simdjson::SIMDJSON_PADDING) buffer.resize(size + simdjson::SIMDJSON_PADDING);
        std::size_t filled = 0;
        while (filled < size) {
            const ssize_t got = ::read(fd.get(), buffer.data() + filled, size - filled);
            if (got <= 0) fail("cannot read " + path);
            filled += static_cast<std::size_t>(got);
        }
        for (std::size_t at = 0; at < size;) {
            const char* feed = static_cast<const char*>(std::memchr(buffer.data() + at, '\n', size - at));
            const std::size_t end = feed != nullptr ? static_cast<std::size_t>(feed - buffer.data()) : size;
            if (parser.parse(buffer.data() + at, end - at, false).error() != simdjson::SUCCESS) {
                fail("simdjson refused a line of " + path);
            }
            at = end + 1;
        }
    }
    timespec stop{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &stop);
    return static_cast<double>(stop.tv_sec - start.tv_sec) + static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9;
}

// This process and every child it starts from here run on two CPUs, the
// first two it may use: the agent and its anchors see the same machine.
void run_on_two_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("cannot read the CPU affinity");
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    if (::sched_setaffinity(0, sizeof two, &two) != 0) fail("cannot set the CPU affinity");
}

// The build to compare with, when one is named.
std::string baseline_agent() {
    const char* path = std::getenv("VEZ_BENCH_BASELINE_AGENT");
    return path != nullptr ? std::string(path) : std::string();
}

struct Measured {
    bench::Paired cpu;                // agent CPU s, cat CPU s
    bench::Paired parse;              // agent CPU s, simdjson parse CPU s
    bench::Paired memory;             // peak growth MiB, all journals MiB
    std::vector<double> after;        // MiB above idle once answered
    std::vector<double> own_cpu;      // CPU s, where there is no anchor
    bench::Paired baseline_parse;     // the baseline build's CPU s, simdjson parse CPU s
    bench::Paired baseline_vs_agent;  // the baseline build's CPU s, this build's
    std::vector<double> baseline_peak;  // the baseline build's peak growth MiB
    double journal_mib = 0;
    double build_seconds = 0;         // growing the root to this size
    std::string load;                 // the load average as the rounds began
};

bench::JournalFixture& fixture() {
    static bench::JournalFixture root;
    return root;
}

// The rounds of one root size, measured once for both of its rows. Sizes
// must be asked for in growing order: the root only grows.
const Measured& measured(int sessions) {
    static std::map<int, Measured> by_size;
    if (auto it = by_size.find(sessions); it != by_size.end()) return it->second;
    bench::JournalFixture& root = fixture();
    const auto start = std::chrono::steady_clock::now();
    root.grow_to(sessions);
    const double build_seconds = bench::seconds_since(start);
    run_on_two_cpus();
    std::vector<std::string> cat{"cat"};
    cat.insert(cat.end(), root.files().begin(), root.files().end());
    std::vector<std::string> journals;
    for (const std::string& file : root.files()) {
        if (file.ends_with("events.jsonl")) journals.push_back(file);
    }
    Measured m;
    m.build_seconds = build_seconds;
    m.journal_mib = static_cast<double>(root.bytes()) / kMiB;
    m.load = load_average();
    const std::string baseline = baseline_agent();
    for (int round = 0; round < kRounds; ++round) {
        const Run ours = initialize_once(root);
        std::optional<Run> old;
        if (!baseline.empty()) old = initialize_once(root, {}, baseline);
        const auto theirs = bench::run_child(cat);
        if (!theirs || !bench::exited_with(*theirs, 0)) fail("cat failed");
        m.cpu.add(ours.cpu_seconds, theirs->cpu_seconds);
        const double parse = simdjson_parse_seconds(journals);
        m.parse.add(ours.cpu_seconds, parse);
        m.memory.add(ours.peak_growth / kMiB, m.journal_mib);
        m.after.push_back(ours.after_growth / kMiB);
        if (old) {
            m.baseline_parse.add(old->cpu_seconds, parse);
            m.baseline_vs_agent.add(old->cpu_seconds, ours.cpu_seconds);
            m.baseline_peak.push_back(old->peak_growth / kMiB);
        }
    }
    return by_size.emplace(sessions, std::move(m)).first->second;
}

// The continuation's rounds on the root as it stands after measured(sessions).
const Measured& continued(int sessions) {
    static std::map<int, Measured> by_size;
    if (auto it = by_size.find(sessions); it != by_size.end()) return it->second;
    const bench::JournalFixture& root = fixture();
    Measured m;
    m.journal_mib = static_cast<double>(root.bytes()) / kMiB;
    m.load = load_average();
    for (int round = 0; round < kRounds; ++round) {
        const Run ours = initialize_once(root, "sess-1700000000000-0");
        m.memory.add(ours.peak_growth / kMiB, m.journal_mib);
        m.own_cpu.push_back(ours.cpu_seconds);
        m.after.push_back(ours.after_growth / kMiB);
    }
    return by_size.emplace(sessions, std::move(m)).first->second;
}

std::string sessions_text(int sessions) {
    return sessions == 1000 ? "1,000" : sessions == 3000 ? "3,000" : std::to_string(sessions);
}

void BM_Ratio_InitializeCpu(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    for (auto _ : state) (void)measured(sessions);
    const Measured& m = measured(sessions);
    state.counters["journal_MiB"] = m.journal_mib;
    state.counters["root_build_s"] = m.build_seconds;
    state.counters["events"] = static_cast<double>(fixture().events_per_session()) * sessions;
    const std::string figure = "initialize CPU (user+sys), " + sessions_text(sessions) + " sessions x 1,008 events";
    const std::string note = std::to_string(static_cast<int>(m.journal_mib)) + " MiB of journals; load " + m.load;
    bench::report(state, m.cpu, {figure, "cat of the same files to /dev/null (user+sys)", "s", "<= 4x", note});
}

void BM_Ratio_InitializeCpuAgainstParse(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    for (auto _ : state) (void)measured(sessions);
    const Measured& m = measured(sessions);
    const std::string figure = "initialize CPU (user+sys), " + sessions_text(sessions) + " sessions x 1,008 events";
    const std::string note = std::string("simdjson ") + simdjson::get_active_implementation()->name() + "; " +
                             std::to_string(static_cast<int>(m.journal_mib)) + " MiB of journals; load " + m.load;
    bench::report(state, m.parse,
                  {figure, "simdjson DOM parse of every journal line, one thread (CPU)", "s", "<= 2x", note});
    if (!m.baseline_parse.ratio.empty()) {
        state.counters["baseline_agent"] = bench::median(m.baseline_parse.agent);
        state.counters["baseline_ratio"] = bench::median(m.baseline_parse.ratio);
        state.counters["baseline_over_agent"] = bench::median(m.baseline_vs_agent.ratio);
    }
}

void BM_Ratio_InitializeMemory(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    for (auto _ : state) (void)measured(sessions);
    const Measured& m = measured(sessions);
    state.counters["after_MiB_over_idle"] = bench::median(m.after);
    if (!m.baseline_peak.empty()) state.counters["baseline_peak_MiB"] = bench::median(m.baseline_peak);
    const std::string figure =
        "initialize and session/list peak RSS growth, " + sessions_text(sessions) + " sessions x 1,008 events";
    const std::string note = "after initialize: " + std::to_string(bench::median(m.after)) + " MiB over idle";
    bench::report(state, m.memory,
                  {figure, "all the journals' size", "MiB", "< 64 MiB; after: within 16 MiB of idle", note});
}

void BM_Ratio_ContinuationMemory(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    (void)measured(sessions);
    for (auto _ : state) (void)continued(sessions);
    const Measured& m = continued(sessions);
    const std::string figure =
        "continuation check peak RSS growth, " + sessions_text(sessions) + " sessions x 1,008 events";
    const std::string note = "CPU " + std::to_string(bench::median(m.own_cpu)) + " s; load " + m.load;
    bench::report(state, m.memory, {figure, "all the journals' size", "MiB", "< 64 MiB", note});
}

// In this order: the root grows from 1,000 sessions to 3,000.
BENCHMARK(BM_Ratio_InitializeCpu)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_InitializeCpuAgainstParse)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_InitializeMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_ContinuationMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_InitializeCpu)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_InitializeCpuAgainstParse)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_InitializeMemory)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_ContinuationMemory)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
