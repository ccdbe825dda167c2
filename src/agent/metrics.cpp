/*
 * Keeps a turn's usage counters and the figures derived from them, and measures request and text
 * sizes for telemetry. Usage from a provider report or from compaction summaries is added to the
 * running totals first, and the ratios are then computed again from those totals. The size
 * functions leave the turn's metrics alone: they fill or return estimates built from the provider
 * module's measurements.
 */
#include "agent/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "json/code_points.hpp"
#include "json/json.hpp"
#include "platform/checked_arithmetic.hpp"
#include "providers/input_estimate.hpp"

namespace agent {

using platform::saturating_add;
using platform::saturating_increment;

double round3(double value) { return std::round(value * 1000.0) / 1000.0; }

void add_usage(records::TurnMetrics& metrics, const records::DetailedUsage& report) {
    auto& usage = metrics.cumulative_usage;
    platform::add_reported(usage.prompt_tokens, report.prompt_tokens);
    platform::add_reported(usage.completion_tokens, report.completion_tokens);
    platform::add_reported(usage.cached_prompt_tokens, report.cached_prompt_tokens);
    platform::add_reported(usage.reasoning_tokens, report.reasoning_tokens);
    platform::add_reported(usage.total_tokens, report.total_tokens);
    // Has to follow the additions, since ratios come from the totals and are not averages of
    // reports. Reports of 100 prompt with 50 cached tokens, then 300 with 0 cached, give 50 / 400
    // = 0.125.
    recompute_derived(metrics);
}

void recompute_derived(records::TurnMetrics& metrics) {
    // A plain copy, so `elapsed_ms` must be up to date before this call.
    metrics.total_turn_duration_ms = metrics.elapsed_ms;
    // Compiling 8000 estimated tokens down to 6000 gives 0.25. The division is done in double, so
    // a compiled size above the full one yields a negative ratio instead of wrapping around.
    if (metrics.full_estimated_tokens != 0) {
        metrics.context_reduction_ratio = round3(1.0 - static_cast<double>(metrics.compiled_estimated_tokens) /
                                                           static_cast<double>(metrics.full_estimated_tokens));
    } else {
        metrics.context_reduction_ratio.reset();
    }
    const auto& usage = metrics.cumulative_usage;
    // `value_or(0)` covers both an absent and a zero prompt count. A cached count reported as 0
    // gives a ratio of 0, whereas an absent one sets none.
    if (usage.prompt_tokens.value_or(0) != 0 && usage.cached_prompt_tokens) {
        metrics.cache_hit_token_ratio =
            round3(static_cast<double>(*usage.cached_prompt_tokens) / static_cast<double>(*usage.prompt_tokens));
    }
    // 3 errors in 8 executed calls give 0.375.
    if (metrics.tool_calls_executed != 0) {
        metrics.tool_error_ratio = round3(static_cast<double>(metrics.tool_errors) /
                                          static_cast<double>(metrics.tool_calls_executed));
    }
}

void accumulate_turn_usage(records::TurnMetrics& metrics, const context::CompactionStats& stats) {
    metrics.model_calls = saturating_add(metrics.model_calls, stats.model_summary_requests);
    // Without summary requests there is no usage to add, and the derived fields are not recomputed
    // either.
    if (stats.model_summary_requests == 0) return;
    records::DetailedUsage report{
        .prompt_tokens = stats.model_summary_input_tokens,
        .completion_tokens = stats.model_summary_output_tokens,
        .cached_prompt_tokens = stats.model_summary_cached_tokens,
        .reasoning_tokens = stats.model_summary_reasoning_tokens,
        .total_tokens = std::nullopt,
    };
    // Cached and reasoning counts stay out of the sum: 1200 prompt and 300 completion tokens make
    // 1500 whatever those two say. With one side unknown the total stays absent, and the turn's
    // total is then left alone.
    if (report.prompt_tokens && report.completion_tokens) {
        report.total_tokens = saturating_add(*report.prompt_tokens, *report.completion_tokens);
    }
    add_usage(metrics, report);
}

void count_fragment(session::SizeEstimate& estimate, std::string_view text) {
    // Tokens are rounded per fragment, so the way a text is split matters. Ten fragments of one
    // character count 10 tokens, while the same ten characters in one piece count fewer than 3.
    estimate.estimated_tokens = saturating_add(estimate.estimated_tokens, providers::fragment_tokens(text));
    estimate.serialized_bytes = saturating_add(estimate.serialized_bytes, text.size());
    // An empty fragment still counts as an item.
    saturating_increment(estimate.item_count);
}

namespace {

session::SizeEstimate size_estimate(const providers::PartSize& part) {
    return session::SizeEstimate{.estimated_tokens = part.estimated_tokens,
                                 .serialized_bytes = part.serialized_bytes,
                                 .item_count = part.item_count};
}

}  // namespace

session::RequestSizeEstimates request_size_estimates(const providers::RequestParts& parts,
                                                     std::uint64_t effective_input_tokens) {
    // The effective input figure is passed through as given and is not the sum of the five parts.
    return session::RequestSizeEstimates{.effective_input_tokens = effective_input_tokens,
                                         .system_messages = size_estimate(parts.system),
                                         .user_messages = size_estimate(parts.user),
                                         .assistant_messages = size_estimate(parts.assistant),
                                         .tool_messages = size_estimate(parts.tool),
                                         .tool_definitions = size_estimate(parts.tools)};
}

session::RequestSizeEstimates estimate_context_token_breakdown(const std::vector<providers::ProviderMessage>& messages,
                                                               const std::vector<records::ToolDefinition>& tools) {
    // Measures the whole input first, then lets the overload below measure the parts.
    return estimate_context_token_breakdown(messages, tools, providers::estimate_provider_input(messages, tools));
}

session::RequestSizeEstimates estimate_context_token_breakdown(const std::vector<providers::ProviderMessage>& messages,
                                                               const std::vector<records::ToolDefinition>& tools,
                                                               std::uint64_t effective_input_tokens) {
    return request_size_estimates(providers::request_parts(messages, tools), effective_input_tokens);
}

}  // namespace agent
