// The turn loop's own cost per step: a model that answers at once, so what
// is measured is the loop (setup, context compilation, the model call's
// stream handling, events, the tool phase seam), not a model.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "agent/runtime.hpp"
#include "tools/registry.hpp"

namespace {

namespace ev = providers::stream_event;

// Replays a prepared list of items one at a time. Nothing in it waits, so the time a turn takes
// comes from its consumer and not from the stream.
class ImmediateStream final : public agent::ModelStream {
public:
    explicit ImmediateStream(std::vector<providers::StreamItem> items) : items_(std::move(items)) {}
    std::optional<providers::StreamItem> next() override {
        // The position never moves past the end, so further calls after the last item keep
        // returning nullopt.
        if (next_ == items_.size()) return std::nullopt;
        return items_[next_++];
    }

private:
    std::vector<providers::StreamItem> items_;
    std::size_t next_ = 0;
};

// Asks for one tool call per answer until the last step, which answers with
// text.
class ImmediateModel final : public agent::ModelEndpoint {
public:
    // The step count is the number of model calls in a turn, the final text answer included.
    explicit ImmediateModel(std::uint32_t steps) : steps_(steps) {}
    [[nodiscard]] std::string_view kind_name() const override { return "custom_openai_compatible"; }
    [[nodiscard]] std::string effective_model_id(std::string_view requested) const override {
        return requested.empty() ? std::string("bench-model") : std::string(requested);
    }
    [[nodiscard]] std::optional<records::ModelCapabilityMetadata> model_capabilities() const override {
        return std::nullopt;
    }
    [[nodiscard]] json::Value reasoning_request_fields(records::NormalizedReasoning /*reasoning*/) const override {
        return json::Value();
    }
    [[nodiscard]] std::expected<std::unique_ptr<agent::ModelStream>, providers::ProviderError> stream_chat(
        providers::ProviderRequest /*request*/, std::stop_token /*stop*/) const override {
        // Counting starts at 1. With steps_ = 100, calls 1 to 99 ask for a tool and call 100
        // answers with text; with steps_ = 1 the first call already ends the turn.
        const auto n = ++calls_;
        std::vector<providers::StreamItem> items;
        if (n < steps_) {
            // The call number makes each id unique within the turn (c1, c2, ...), and the start
            // and arguments items must carry the same one to belong together.
            const std::string id = "c" + std::to_string(n);
            items = {ev::TextDelta{"checking"}, ev::ToolCallStarted{id, "git_status"},
                     ev::ToolCallArgumentsDelta{id, "{}"}, ev::FinishReason{"tool_calls"}, ev::Done{}};
        } else {
            items = {ev::TextDelta{"done"}, ev::FinishReason{"stop"}, ev::Done{}};
        }
        return std::make_unique<ImmediateStream>(std::move(items));
    }

private:
    std::uint32_t steps_;
    // Mutable because stream_chat is const yet has to advance the count. The count is never reset,
    // so one model object serves one turn.
    mutable std::atomic<std::uint32_t> calls_{0};
};

void BM_TurnLoopSteps(benchmark::State& state) {
    const auto steps = static_cast<std::uint32_t>(state.range(0));
    // Built once outside the timed loop and shared as const, so the cost of creating the tools is
    // not part of any turn.
    auto registry = std::make_shared<const tools::ToolRegistry>(tools::ToolRegistry::with_builtin_tools());
    double total_us = 0;
    double loop_us = 0;
    std::uint64_t turns = 0;
    for (auto _ : state) {
        // Each iteration needs a new model: one that had already counted up to its steps would
        // answer "done" at once, and the turn would shrink to a single step.
        agent::AgentRuntime runtime{.provider = std::make_shared<ImmediateModel>(steps), .registry = registry,
                                    .approval = nullptr, .user_input = nullptr};
        agent::TurnLaunch launch;
        launch.config.turn_id = "bench";
        launch.config.limits = agent::RuntimeLimits{.tool_call_permits = 8, .max_steps = 0,
                                                    .max_total_tool_calls = 0, .automatic_compaction = false};
        launch.config.budget = context::ContextBudget{.max_estimated_tokens = 100'000'000,
                                                      .max_serialized_bytes = 1'000'000'000,
                                                      .max_project_instructions_bytes = 65'536,
                                                      .tool_output_compaction_threshold = 4'096};
        providers::ProviderMessage user;
        user.content = "go";
        launch.config.input_messages.push_back(user);
        // The counters use their own clock, started after the launch is filled in, so they leave
        // out setup that the library's own iteration time includes.
        const auto start = std::chrono::steady_clock::now();
        auto stream = agent::spawn_agent_turn(runtime, std::move(launch));
        std::uint64_t compile_ms = 0;
        // Draining the stream until it returns nothing is what waits for the turn to end; the
        // clock is read only after that. The compile time stays 0 if no TurnCompleted event
        // arrives.
        while (auto event = stream.next()) {
            if (const auto* done = std::get_if<agent::event::TurnCompleted>(&*event)) {
                compile_ms = done->metrics.context_compile_duration_ms;
            }
        }
        const auto wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        total_us += wall_us;
        // Compile time comes in whole milliseconds and is scaled to microseconds: a turn of 10,500
        // us with 3 ms of compilation adds 7,500 us here.
        loop_us += wall_us - static_cast<double>(compile_ms) * 1000.0;
        ++turns;
    }
    // Per step: everything, and everything but the context engine's
    // compilation (which grows with the conversation and is not the loop's).
    state.counters["us_per_step"] = total_us / static_cast<double>(turns * steps);
    // Both counters divide by turns times steps, so the runs with 1, 100 and 1000 steps can be
    // compared directly; a per-step figure that rises with the argument shows cost that grows with
    // the turn's length.
    state.counters["loop_us_per_step"] = loop_us / static_cast<double>(turns * steps);
}
// Wall time decides how many iterations run, since the CPU time of the benchmark thread would miss
// work done on any other thread.
BENCHMARK(BM_TurnLoopSteps)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
