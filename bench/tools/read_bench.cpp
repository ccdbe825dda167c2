// read_file on one 10 MB text file, under the agent's allocator settings
// (allocator_settings.cpp): CPU seconds of the call as the first of a turn
// (after the end of turn's release of free memory) and as a later call of
// the same turn. The result holds the file's text, so each call makes one
// file-sized string whatever it reads into; these figures show what the
// read costs beside that.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "platform/free_memory.hpp"
#include "support/paired.hpp"
#include "support/temp_dir.hpp"
#include "tools/read_file.hpp"

namespace {

void BM_ReadFile_TenMegabyteFile(benchmark::State& state) {
    const test_support::TempDir folder("vez-read-bench");
    {
        std::string text;
        for (int line = 0; text.size() < 10'000'000; ++line) {
            text += "    const std::size_t value_" + std::to_string(line) + " = compute(buffer, index);\n";
        }
        std::ofstream(folder.path() / "big.cpp", std::ios::binary) << text;
    }
    const auto tool = tools::make_read_file_tool();
    const tools::ToolWorkspace workspace{folder.path(), true};
    const auto call_cpu = [&]() -> double {
        const double before = bench::process_cpu_seconds();
        auto outcome = tool->execute(workspace, json::Object{{"path", "big.cpp"}});
        const double spent = bench::process_cpu_seconds() - before;
        if (!outcome) state.SkipWithError(outcome.error().to_string().c_str());
        return spent;
    };
    std::vector<double> first;
    std::vector<double> later;
    for (auto _ : state) {
        platform::release_free_memory();
        first.push_back(call_cpu());
        later.push_back(call_cpu());
    }
    state.counters["first_call_of_turn_ms"] = bench::median(first) * 1e3;
    state.counters["later_call_ms"] = bench::median(later) * 1e3;
}
BENCHMARK(BM_ReadFile_TenMegabyteFile)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
