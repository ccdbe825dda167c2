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

void accumulate_turn_usage(records::TurnMetrics& metrics, const context::CompactionStats& stats) {
    metrics.model_calls = saturating_add(metrics.model_calls, stats.model_summary_requests);
    if (stats.model_summary_requests == 0) return;
    records::DetailedUsage report{
        .prompt_tokens = stats.model_summary_input_tokens,
        .completion_tokens = stats.model_summary_output_tokens,
        .cached_prompt_tokens = stats.model_summary_cached_tokens,
        .reasoning_tokens = stats.model_summary_reasoning_tokens,
        .total_tokens = std::nullopt,
    };
    if (report.prompt_tokens && report.completion_tokens) {
        report.total_tokens = saturating_add(*report.prompt_tokens, *report.completion_tokens);
    }
    add_usage(metrics, report);
}

void count_fragment(session::SizeEstimate& estimate, std::string_view text) {
    const std::uint64_t chars = json::count_code_points(text);
    if (chars > 0) {
        estimate.estimated_tokens = saturating_add(estimate.estimated_tokens, std::max<std::uint64_t>(1, chars * 10 / 35));
    }
    estimate.serialized_bytes = saturating_add(estimate.serialized_bytes, text.size());
    saturating_increment(estimate.item_count);
}

session::RequestSizeEstimates estimate_context_token_breakdown(const std::vector<providers::ProviderMessage>& messages,
                                                               const std::vector<records::ToolDefinition>& tools) {
    return estimate_context_token_breakdown(messages, tools, providers::estimate_provider_input(messages, tools));
}

session::RequestSizeEstimates estimate_context_token_breakdown(const std::vector<providers::ProviderMessage>& messages,
                                                               const std::vector<records::ToolDefinition>& tools,
                                                               std::uint64_t effective_input_tokens) {
    session::RequestSizeEstimates estimates;
    estimates.effective_input_tokens = effective_input_tokens;
    // Every message is written into the same buffer, sized at once for the
    // largest content (escapes and the other members mostly fit in the
    // margin): grown by doubling, it would end up twice the largest message.
    std::size_t largest = 0;
    for (const auto& message : messages) largest = std::max(largest, message.content.size());
    std::string text;
    text.reserve(largest + largest / 16 + 1024);
    for (const auto& message : messages) {
        session::SizeEstimate* bucket = &estimates.user_messages;
        switch (message.role) {
            case records::MessageRole::System:
                bucket = &estimates.system_messages;
                break;
            case records::MessageRole::Assistant:
                bucket = &estimates.assistant_messages;
                break;
            case records::MessageRole::Tool:
                bucket = &estimates.tool_messages;
                break;
            case records::MessageRole::User:
                break;
        }
        json::Writer w(json::Layout::Compact, std::move(text));
        json::write(w, message);
        count_fragment(*bucket, w.text());
        text = w.take();
    }
    json::Writer w(json::Layout::Compact, std::move(text));
    json::write(w, tools);
    count_fragment(estimates.tool_definitions, w.text());
    estimates.tool_definitions.item_count = tools.size();
    return estimates;
}

}  // namespace agent
