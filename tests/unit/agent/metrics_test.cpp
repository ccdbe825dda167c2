// Usage summed over a turn and the ratios derived from the counters.
#include <gtest/gtest.h>

#include <limits>

#include "agent/metrics.hpp"

namespace {

using records::DetailedUsage;
using records::TurnMetrics;

TEST(TurnMetricsTest, UsageAddsOnlyReportedCountersAndSaturates) {
    TurnMetrics metrics;
    agent::add_usage(metrics, DetailedUsage{.prompt_tokens = 10, .completion_tokens = std::nullopt,
                                            .cached_prompt_tokens = std::nullopt, .reasoning_tokens = std::nullopt,
                                            .total_tokens = std::numeric_limits<std::uint64_t>::max()});
    agent::add_usage(metrics, DetailedUsage{.prompt_tokens = 5, .completion_tokens = 3,
                                            .cached_prompt_tokens = std::nullopt, .reasoning_tokens = std::nullopt,
                                            .total_tokens = 8});
    EXPECT_EQ(metrics.cumulative_usage.prompt_tokens, 15U);
    EXPECT_EQ(metrics.cumulative_usage.completion_tokens, 3U);
    EXPECT_FALSE(metrics.cumulative_usage.reasoning_tokens.has_value());
    EXPECT_EQ(metrics.cumulative_usage.total_tokens, std::numeric_limits<std::uint64_t>::max());
    // No cached count yet: no cache ratio.
    EXPECT_FALSE(metrics.cache_hit_token_ratio.has_value());
}

TEST(TurnMetricsTest, CacheRatioNeedsPromptTokens) {
    TurnMetrics metrics;
    agent::add_usage(metrics, DetailedUsage{.prompt_tokens = std::nullopt, .completion_tokens = std::nullopt,
                                            .cached_prompt_tokens = 4, .reasoning_tokens = std::nullopt,
                                            .total_tokens = std::nullopt});
    EXPECT_FALSE(metrics.cache_hit_token_ratio.has_value());
    agent::add_usage(metrics, DetailedUsage{.prompt_tokens = 6, .completion_tokens = std::nullopt,
                                            .cached_prompt_tokens = std::nullopt, .reasoning_tokens = std::nullopt,
                                            .total_tokens = std::nullopt});
    EXPECT_EQ(metrics.cache_hit_token_ratio, 0.667);
}

TEST(TurnMetricsTest, DerivedRatios) {
    TurnMetrics metrics;
    metrics.elapsed_ms = 1234;
    metrics.full_estimated_tokens = 1000;
    metrics.compiled_estimated_tokens = 667;
    metrics.tool_errors = 3;
    metrics.tool_calls_executed = 7;
    agent::recompute_derived(metrics);
    EXPECT_EQ(metrics.total_turn_duration_ms, 1234U);
    EXPECT_EQ(metrics.context_reduction_ratio, 0.333);
    EXPECT_EQ(metrics.tool_error_ratio, 0.429);

    metrics.compiled_estimated_tokens = 1000;
    agent::recompute_derived(metrics);
    EXPECT_EQ(metrics.context_reduction_ratio, 0.0);

    metrics.full_estimated_tokens = 0;
    agent::recompute_derived(metrics);
    EXPECT_FALSE(metrics.context_reduction_ratio.has_value());
}

TEST(TurnMetricsTest, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(agent::round3(0.0625), 0.063);
    EXPECT_EQ(agent::round3(-0.0625), -0.063);
}

}  // namespace
