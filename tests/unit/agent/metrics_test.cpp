// Usage summed over a turn and the ratios derived from the counters.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "agent/metrics.hpp"

namespace {

using records::DetailedUsage;
using records::TurnMetrics;

// A counter missing from one report keeps its running sum, and one missing from both stays absent
// instead of becoming zero: completion tokens go from absent to 3, while reasoning tokens end with
// no value.
TEST(TurnMetricsTest, UsageAddsOnlyReportedCountersAndSaturates) {
    TurnMetrics metrics;
    agent::add_usage(metrics, DetailedUsage{.prompt_tokens = 10, .completion_tokens = std::nullopt,
                                            .cached_prompt_tokens = std::nullopt, .reasoning_tokens = std::nullopt,
                                            .total_tokens = std::numeric_limits<std::uint64_t>::max()});
    // The total already stands at the 64-bit maximum, where adding 8 in plain unsigned arithmetic
    // would wrap round to 7.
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
    // The ratio comes from the accumulated counters, not from a single report: the 4 cached tokens
    // came first with nothing to divide by, and these 6 prompt tokens complete the pair, so 4 / 6
    // rounds to 0.667. add_usage has to refresh the ratio itself, since nothing here calls
    // recompute_derived.
    agent::add_usage(metrics, DetailedUsage{.prompt_tokens = 6, .completion_tokens = std::nullopt,
                                            .cached_prompt_tokens = std::nullopt, .reasoning_tokens = std::nullopt,
                                            .total_tokens = std::nullopt});
    EXPECT_EQ(metrics.cache_hit_token_ratio, 0.667);
}

TEST(TurnMetricsTest, DerivedRatios) {
    TurnMetrics metrics;
    metrics.elapsed_ms = 1234;
    metrics.full_estimated_tokens = 1000;
    // The reduction is the share saved, not the share kept: 1 - 667 / 1000 = 0.333. The error
    // ratio below is 3 / 7 = 0.42857..., rounded to 0.429.
    metrics.compiled_estimated_tokens = 667;
    metrics.tool_errors = 3;
    metrics.tool_calls_executed = 7;
    agent::recompute_derived(metrics);
    EXPECT_EQ(metrics.total_turn_duration_ms, 1234U);
    EXPECT_EQ(metrics.context_reduction_ratio, 0.333);
    EXPECT_EQ(metrics.tool_error_ratio, 0.429);

    // Equal sizes are a known reduction of zero, so the ratio is present.
    metrics.compiled_estimated_tokens = 1000;
    agent::recompute_derived(metrics);
    EXPECT_EQ(metrics.context_reduction_ratio, 0.0);

    // Without a full size there is nothing to divide by, and the 0.0 from the previous call must
    // be cleared, not kept.
    metrics.full_estimated_tokens = 0;
    agent::recompute_derived(metrics);
    EXPECT_FALSE(metrics.context_reduction_ratio.has_value());
}

// 0.0625 is exact in binary, so in thousandths it is a true tie at 62.5; rounding half to even
// would give 0.062.
TEST(TurnMetricsTest, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(agent::round3(0.0625), 0.063);
    EXPECT_EQ(agent::round3(-0.0625), -0.063);
}

TEST(TurnMetricsTest, SummaryRequestsOfACompactionCountAsModelCalls) {
    TurnMetrics metrics;
    context::CompactionStats stats;
    // Empty stats must leave the token counters absent, not set them to zero.
    agent::accumulate_turn_usage(metrics, stats);
    EXPECT_EQ(metrics.model_calls, 0U);
    EXPECT_FALSE(metrics.cumulative_usage.prompt_tokens.has_value());

    stats.model_summary_requests = 2;
    stats.model_summary_input_tokens = 100;
    stats.model_summary_output_tokens = 20;
    stats.model_summary_cached_tokens = 50;
    // The total is derived as 100 + 20 = 120, and the cache ratio as 50 / 100.
    agent::accumulate_turn_usage(metrics, stats);
    EXPECT_EQ(metrics.model_calls, 2U);
    EXPECT_EQ(metrics.cumulative_usage.total_tokens, 120U);
    EXPECT_EQ(metrics.cache_hit_token_ratio, 0.5);

    stats.model_summary_output_tokens.reset();  // no total without both counts
    // Each call adds the stats again: prompt tokens reach 100 + 100 = 200 while the total stays
    // where it was.
    agent::accumulate_turn_usage(metrics, stats);
    EXPECT_EQ(metrics.cumulative_usage.total_tokens, 120U);
    EXPECT_EQ(metrics.cumulative_usage.prompt_tokens, 200U);
}

TEST(TurnMetricsTest, RequestSizeBreakdownByRole) {
    providers::ProviderMessage system;
    system.role = records::MessageRole::System;
    system.content = "s";
    // The role is left at its default, which must count as a user message.
    providers::ProviderMessage user;
    user.content = "h\xC3\xA9llo";  // six bytes, five characters
    const auto estimates = agent::estimate_context_token_breakdown({system, user, user}, {});
    EXPECT_EQ(estimates.system_messages.item_count, 1U);
    EXPECT_EQ(estimates.user_messages.item_count, 2U);
    EXPECT_EQ(estimates.user_messages.serialized_bytes, 2 * user.serialize().size());
    // An empty tool list still costs two bytes and one token, though it holds no items.
    EXPECT_EQ(estimates.tool_definitions,
              (session::SizeEstimate{.estimated_tokens = 1, .serialized_bytes = 2, .item_count = 0}));
    EXPECT_GT(estimates.effective_input_tokens, 0U);

    session::SizeEstimate fragment;
    // An empty fragment adds an item but no bytes or tokens, hence three items and 0 + 6 + 35 = 41
    // bytes below.
    agent::count_fragment(fragment, "");
    agent::count_fragment(fragment, "h\xC3\xA9llo");                 // 5 characters: 1 token
    agent::count_fragment(fragment, std::string(35, 'x'));            // 10 tokens
    EXPECT_EQ(fragment, (session::SizeEstimate{.estimated_tokens = 11, .serialized_bytes = 41, .item_count = 3}));
}

// Characters are counted eight bytes at a time: texts whose characters of
// one to four bytes straddle those blocks, either side of the 35 characters
// that make a tenth token.
TEST(TurnMetricsTest, FragmentCharactersAcrossLongTexts) {
    std::string mixed;
    for (int i = 0; i < 8; ++i) mixed += "a\u00e9\u20ac\U0001F600";  // 4 characters, 10 bytes
    // Tokens are characters / 3.5 rounded down: 32 + 3 = 35 gives 10, 34 gives 9, 70 gives 20 and
    // 69 gives 19. The leading "x" shifts each character by one byte against the blocks.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {mixed + "abc", 10}, {mixed + "ab", 9}, {"x" + mixed + "ab", 10}, {mixed + "\u00e9\u00e9\u00e9", 10},
        {mixed + "\u00e9\u00e9", 9}, {std::string(69, 'z') + "\U0001F600", 20}, {std::string(68, 'z') + "\u20ac", 19},
    };
    for (const auto& [text, tokens] : cases) {
        session::SizeEstimate fragment;
        agent::count_fragment(fragment, text);
        EXPECT_EQ(fragment.estimated_tokens, tokens) << text;
        EXPECT_EQ(fragment.serialized_bytes, text.size()) << text;
    }
}

}  // namespace
