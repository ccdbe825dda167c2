#include "agent/metrics.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace agent {

namespace {

void add_counter(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& report) {
    if (report) total = saturating_add(total.value_or(0), *report);
}

}  // namespace

double round3(double value) { return std::round(value * 1000.0) / 1000.0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

void add_usage(records::TurnMetrics& metrics, const records::DetailedUsage& report) {
    auto& usage = metrics.cumulative_usage;
    add_counter(usage.prompt_tokens, report.prompt_tokens);
    add_counter(usage.completion_tokens, report.completion_tokens);
    add_counter(usage.cached_prompt_tokens, report.cached_prompt_tokens);
    add_counter(usage.reasoning_tokens, report.reasoning_tokens);
    add_counter(usage.total_tokens, report.total_tokens);
    recompute_derived(metrics);
}

void recompute_derived(records::TurnMetrics& metrics) {
    metrics.total_turn_duration_ms = metrics.elapsed_ms;
    if (metrics.full_estimated_tokens != 0) {
        metrics.context_reduction_ratio = round3(1.0 - static_cast<double>(metrics.compiled_estimated_tokens) /
                                                           static_cast<double>(metrics.full_estimated_tokens));
    } else {
        metrics.context_reduction_ratio.reset();
    }
    const auto& usage = metrics.cumulative_usage;
    if (usage.prompt_tokens.value_or(0) != 0 && usage.cached_prompt_tokens) {
        metrics.cache_hit_token_ratio =
            round3(static_cast<double>(*usage.cached_prompt_tokens) / static_cast<double>(*usage.prompt_tokens));
    }
    if (metrics.tool_calls_executed != 0) {
        metrics.tool_error_ratio = round3(static_cast<double>(metrics.tool_errors) /
                                          static_cast<double>(metrics.tool_calls_executed));
    }
}

}  // namespace agent
