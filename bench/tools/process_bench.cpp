// What supervision costs per program: a trivial program (/bin/true) started
// and waited for by a bare posix_spawn + waitpid, by the process supervisor
// (own group, pipes read to their end, pidfd, group sweep), and by the
// run_command tool (arguments read, folder checked, result object built).
// Real time is what a tool call waits, so that is what is measured.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stop_token>

#include "json/value.hpp"
#include "tools/process_supervisor.hpp"
#include "tools/run_command.hpp"

extern char** environ;

namespace {

constexpr const char* kProgram = "/bin/true";

void BM_BarePosixSpawn(benchmark::State& state) {
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Supervisor(benchmark::State& state) {
    const tools::SupervisedCommand command{kProgram, {}, std::filesystem::current_path(), {},
                                           std::chrono::seconds(10), 131'072, 131'072, -1, {},
                                           platform::ReadConfinement::unconfined()};
    for (auto _ : state) {
        auto run = tools::supervise_process(command, std::stop_token{});
        if (!run || run->state != records::ProcessCleanupState::Verified) {
            state.SkipWithError("supervised run failed");
            break;
        }
        benchmark::DoNotOptimize(run->exit_code);
    }
}
BENCHMARK(BM_Supervisor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunCommandTool(benchmark::State& state) {
    const tools::ToolWorkspace workspace{std::filesystem::canonical(std::filesystem::current_path()), true};
    const tools::RunCommandTool tool;
    for (auto _ : state) {
        auto outcome = tool.execute(workspace, json::Object{{"command", kProgram}});
        if (!outcome) {
            state.SkipWithError("run_command failed");
            break;
        }
        benchmark::DoNotOptimize(outcome->duration_ms);
    }
}
BENCHMARK(BM_RunCommandTool)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
