// The deterministic compaction pass on a long turn: 2,000 blocks, about
// 400 KB of request. The pass measures the request after every block it
// shortens; it keeps running totals, so the whole pass stays linear. A full
// measure is timed alongside: re-measuring the whole request after each
// shortened block would cost that figure once per shortened block.
// The "Remembered" case shows a turn's later steps, whose blocks were all
// measured before.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "context/context_model.hpp"
#include "context/deterministic_compaction.hpp"
#include "json/json.hpp"

namespace {

// One user request, then 1,999 blocks: every third a short answer, every
// 100th a command with a large output, every 25th a repeated read of one
// file, the rest small search results.
records::AgentContext long_turn() {
    records::AgentContext ctx{.system_instruction = "You are a coding agent working in a repository.",
                              .project_instructions = std::nullopt,
                              .blocks = {}};
    context::push_user_message(ctx, "Find and fix the failing test in the parser module.");
    const std::string small(16, 's');
    const std::string large(5'000, 'L');
    for (int i = 1; i < 2'000; ++i) {
        const std::string id = "call_" + std::to_string(i);
        json::Value content;
        std::string tool = "search_text";
        std::optional<std::string> hash;
        if (i % 3 == 0) {
            context::push_assistant_response(ctx, "Checked that file; moving on.");
            continue;
        }
        if (i % 100 == 0) {
            tool = "run_command";
            content = json::Object{{"exit_code", 1}, {"stdout", large}};
        } else if (i % 25 == 0) {
            tool = "read_file";
            hash = "f00d";
            content = json::Object{{"path", "src/parser.cpp"}, {"content", small}, {"start_line", 1}};
        } else {
            content = json::Object{{"matches", json::Array{json::Value(small)}}};
        }
        context::push_tool_exchange(ctx, {{.id = id, .name = tool, .arguments = R"({"path":"src"})"}},
                                    {{.call_id = id, .tool_name = tool, .content = std::move(content),
                                      .is_error = false, .content_hash = hash}});
    }
    return ctx;
}

const records::AgentContext& turn() {
    static const records::AgentContext ctx = long_turn();
    return ctx;
}

void report_size(benchmark::State& state) {
    const auto size = context::estimate_context_usage(turn(), turn().blocks, {});
    state.counters["blocks"] = static_cast<double>(turn().blocks.size());
    state.counters["request_bytes"] = static_cast<double>(size.serialized_bytes);
}

void run_compaction(benchmark::State& state, const context::ContextBudget& budget) {
    std::uint64_t shortened = 0;
    for (auto _ : state) shortened = context::compact_tool_observations(turn(), budget, {}).stats.tool_outputs_compacted;
    state.counters["shortened"] = static_cast<double>(shortened);
    report_size(state);
}

// Every large output shortened in both rounds: the budget is out of reach.
void BM_CompactionBothRounds(benchmark::State& state) {
    const context::ContextBudget budget{.max_estimated_tokens = 1, .max_serialized_bytes = 1};
    run_compaction(state, budget);
}
BENCHMARK(BM_CompactionBothRounds)->Unit(benchmark::kMillisecond);

// Headroom reached about half-way through round one.
void BM_CompactionStopsAtHeadroom(benchmark::State& state) {
    const auto full = context::estimate_context_usage(turn(), turn().blocks, {});
    const context::ContextBudget budget{.max_estimated_tokens = full.estimated_tokens * 2,
                                        .max_serialized_bytes = full.serialized_bytes * 100 / 85 * 95 / 100};
    run_compaction(state, budget);
}
BENCHMARK(BM_CompactionStopsAtHeadroom)->Unit(benchmark::kMillisecond);

void BM_FullMeasure(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(context::estimate_context_usage(turn(), turn().blocks, {}));
    report_size(state);
}
BENCHMARK(BM_FullMeasure)->Unit(benchmark::kMillisecond);

void BM_FullMeasureRemembered(benchmark::State& state) {
    context::BlockMeasures remembered;
    (void)context::estimate_context_usage(turn(), turn().blocks, {}, &remembered);
    for (auto _ : state) {
        benchmark::DoNotOptimize(context::estimate_context_usage(turn(), turn().blocks, {}, &remembered));
    }
    report_size(state);
}
BENCHMARK(BM_FullMeasureRemembered)->Unit(benchmark::kMillisecond);

}  // namespace
