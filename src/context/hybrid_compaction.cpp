/*
 * Brings a history back under its budget in two stages: deterministic shortening first, then a
 * model summary if that leaves too little room, or if a manual run finds no summary yet. The
 * summary is built as a separate candidate and measured, while the deterministic blocks stay at
 * hand as the fallback. One CompactionStats value travels through both stages and ends up in the
 * result or in the error. An error is returned only when summarization fails and the deterministic
 * result cannot stand in for it.
 */
#include "context/hybrid_compaction.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "context/deterministic_compaction.hpp"
#include "context/structured_summary.hpp"
#include "platform/log.hpp"

namespace context {

namespace {

// Rounds down: 85 percent of 1,000 is 850, of 99 is 84. If the product would overflow, the result
// is what a product capped at the largest value gives after the division by 100. The zero test
// guards the division in the overflow check.
std::uint64_t percent_of(std::uint64_t limit, std::uint64_t percent) {
    if (limit != 0 && percent > std::numeric_limits<std::uint64_t>::max() / limit) {
        return std::numeric_limits<std::uint64_t>::max() / 100;
    }
    return limit * percent / 100;
}

// The view points into the optional's own string, so the caller must keep that string alive while
// using it.
std::string_view or_unknown(const std::optional<std::string>& text) {
    if (text) return *text;
    return "unknown";
}

// Both limits are inclusive, and both must hold: few tokens do not make up for too many bytes.
bool fits(const ContextSizeEstimate& estimate, std::uint64_t token_limit, std::uint64_t byte_limit) {
    return estimate.estimated_tokens <= token_limit && estimate.serialized_bytes <= byte_limit;
}

// The outcome when the deterministic result is what the run returns.
HybridCompactionResult keep_deterministic(CompactedBlocks deterministic, CompactionStats stats, bool needs_room,
                                          const ContextSizeEstimate& before) {
    // Flags are set again from needs_room, since the run may have tried a summary in between. The
    // token figures in stats are left alone and still describe the deterministic result.
    stats.headroom_target_met = !needs_room;
    stats.headroom_shortfall = needs_room;
    // Counted before the blocks are moved into the result below.
    stats.blocks_retained = deterministic.blocks.size();
    return HybridCompactionResult{.blocks = std::move(deterministic.blocks),
                                  .stats = std::move(stats),
                                  .before = before,
                                  .after = deterministic.estimate,
                                  .after_parts = deterministic.parts};
}

}  // namespace

// From 1,000 to 250 tokens gives 75; growth from 1,000 to 1,500 gives -50. A zero `before` has no
// meaningful ratio and reports 0.
std::int32_t percent_reduction(std::uint64_t before, std::uint64_t after) {
    if (before == 0) return 0;
    // Both figures become doubles before the subtraction, because an unsigned difference would
    // wrap when `after` is the larger.
    const double percent =
        (static_cast<double>(before) - static_cast<double>(after)) * 100.0 / static_cast<double>(before);
    if (std::isnan(percent)) return 0;
    const double rounded = std::round(percent);  // half away from zero
    // Clamped before the cast, as converting a double outside the int32 range is undefined
    // behaviour. Growth from 1 token to 100 million, for instance, is far below the minimum.
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(rounded);
}

// This text becomes the reason of the SummarizationFailed error, so it carries the figures needed
// to diagnose the failure; details that were not recorded print as "unknown".
std::string format_summary_failure(const CompactionStats& stats) {
    return fmt::format(
        "Structured summary failed (contract=v{}, category={}, schema_field={}, response_format={}, output_bytes={}, "
        "attempts={}, finish_reason={}); previous context and checkpoint were preserved.",
        stats.model_summary_contract_version, or_unknown(stats.model_summary_failure_category),
        or_unknown(stats.model_summary_schema_field), or_unknown(stats.model_summary_response_format),
        stats.model_summary_output_bytes, stats.model_summary_requests, or_unknown(stats.model_summary_finish_reason));
}

std::expected<HybridCompactionResult, ContextError> run_hybrid_compaction(
    const records::AgentContext& context, const ContextBudget& budget, std::uint32_t request_limit, bool manual,
    const SummaryRequestContext& request, const ToolDefinitions& tools, std::optional<ContextSizeEstimate> known_before,
    BlockMeasures* remembered) {
    // Passing context.blocks by value copies the history, so the caller's context stays unchanged.
    // No running measure is handed on, so the deterministic stage makes its own.
    return run_hybrid_compaction(context, context.blocks, budget, request_limit, manual, request, tools, known_before,
                                 remembered);
}

std::expected<HybridCompactionResult, ContextError> run_hybrid_compaction(
    const records::AgentContext& context, std::vector<records::ContextBlock> blocks, const ContextBudget& budget,
    std::uint32_t request_limit, bool manual, const SummaryRequestContext& request, const ToolDefinitions& tools,
    std::optional<ContextSizeEstimate> known_before, BlockMeasures* remembered, RunningMeasure* measured) {
    // Taken before the blocks are moved away and before the deterministic stage updates `measured`
    // in place; read later, it would show the shortened size. The cheapest source wins: the
    // running measure, then the known figure, and a full measure only without either.
    const ContextSizeEstimate before = measured != nullptr ? measured->estimate()
                                       : known_before      ? *known_before
                                                           : estimate_context_usage(context, blocks, tools, remembered);
    CompactedBlocks deterministic =
        compact_tool_observations(context, std::move(blocks), budget, tools, remembered, measured);
    CompactionStats stats = std::move(deterministic.stats);
    const ContextSizeEstimate compacted = deterministic.estimate;
    stats.estimated_tokens_before = before.estimated_tokens;
    stats.estimated_tokens_after = compacted.estimated_tokens;
    stats.reduction_percent = percent_reduction(before.estimated_tokens, compacted.estimated_tokens);

    // Headroom means 85 percent of both limits, so a request can be within budget and still need
    // room: 90,000 of 100,000 tokens does.
    const bool needs_room = !within_headroom(compacted, budget);
    stats.headroom_target_met = !needs_room;
    stats.summarizable_history_available = has_summarizable_history(deterministic.blocks);
    stats.active_tool_exchanges = count_active_tool_exchanges(deterministic.blocks);

    bool summarize = false;
    if (request_limit > 0 && stats.summarizable_history_available) {
        // An automatic run pays for a model request only when shortening was not enough. A manual
        // run also summarizes a history that has room, unless it already contains a summary block.
        // A request limit of 0 rules out a summary in both cases.
        summarize = manual ? (!contains_summary_block(deterministic.blocks) || needs_room) : needs_room;
    }
    if (!summarize) {
        auto result = keep_deterministic(std::move(deterministic), std::move(stats), needs_room, before);
        // A step whose context needed nothing done is not worth a line of its
        // own: most steps of most turns are such steps.
        if (!manual && result.stats.blocks_compacted == 0 && !result.stats.headroom_shortfall) return result;
        platform::log::info(
            "context compaction completed estimated_tokens_before={} estimated_tokens_after={} reduction_percent={} "
            "headroom_target_met={} headroom_shortfall={} summarizable_history_available={} "
            "model_summary_invoked=false success=true",
            result.stats.estimated_tokens_before, result.stats.estimated_tokens_after,
            result.stats.reduction_percent, result.stats.headroom_target_met, result.stats.headroom_shortfall,
            result.stats.summarizable_history_available);
        return result;
    }

    stats.model_summary_invoked = true;
    const auto started = std::chrono::steady_clock::now();
    // Works on the shortened blocks, so the model reads the reduced outputs. The time is recorded
    // whether or not the call succeeds, as the failure log prints it too.
    auto summary = summarize_context_history(deterministic.blocks, budget, request, request_limit, stats);
    stats.model_summary_duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

    if (summary) {
        stats.model_summary_succeeded = true;
        // Kept apart from deterministic.blocks, which must remain whole until the candidate is
        // accepted, because a rejection returns them.
        std::vector<records::ContextBlock> candidate = render_compacted_summary(deterministic.blocks, *summary);
        const RunningMeasure candidate_measure(context, candidate, tools, remembered);
        const ContextSizeEstimate measured = candidate_measure.estimate();
        // A manual run accepts a summary that fits the full budget, an automatic one only within
        // 85 percent. With a budget of 100,000 tokens, a candidate of 90,000 passes a manual run
        // and fails an automatic one, whose target is 85,000.
        const std::uint64_t token_target =
            manual ? budget.max_estimated_tokens : percent_of(budget.max_estimated_tokens, 85);
        const std::uint64_t byte_target =
            manual ? budget.max_serialized_bytes : percent_of(budget.max_serialized_bytes, 85);
        // Tokens must drop strictly below the deterministic result; a summary of equal size would
        // lose detail for no gain.
        if (measured.estimated_tokens < compacted.estimated_tokens && fits(measured, token_target, byte_target)) {
            stats.model_summary_accepted = true;
            // Adds the summary to the blocks already counted by the deterministic stage, while the
            // figures below are replaced by the candidate's.
            stats.blocks_compacted += 1;
            stats.blocks_retained = candidate.size();
            stats.estimated_tokens_after = measured.estimated_tokens;
            stats.reduction_percent = percent_reduction(stats.estimated_tokens_before, measured.estimated_tokens);
            stats.headroom_target_met = true;
            stats.headroom_shortfall = false;
            platform::log::info(
                "context compaction completed estimated_tokens_before={} estimated_tokens_after={} "
                "reduction_percent={} headroom_target_met=true model_summary_invoked=true "
                "model_summary_duration_ms={} success=true",
                stats.estimated_tokens_before, stats.estimated_tokens_after, stats.reduction_percent,
                stats.model_summary_duration_ms);
            return HybridCompactionResult{.blocks = std::move(candidate),
                                          .stats = std::move(stats),
                                          .before = before,
                                          .after = measured,
                                          .after_parts = candidate_measure.parts()};
        }
        // A summary that does not help is not an error. The deterministic blocks are returned with
        // their own token figures, possibly still over budget, which headroom_shortfall reports.
        stats.model_summary_accepted = false;
        stats.model_summary_rejected = true;
        platform::log::warn(
            "ineffective summary rejected; retaining deterministic context for hard-budget preflight "
            "effective_tokens={} candidate_tokens={} target_tokens={} headroom_shortfall={}",
            compacted.estimated_tokens, measured.estimated_tokens, token_target, needs_room);
        return keep_deterministic(std::move(deterministic), std::move(stats), needs_room, before);
    }

    // With no request made there was no model answer to reject.
    stats.model_summary_rejected = stats.model_summary_requests != 0;
    // Measured against the full limits, not the 85 percent headroom: a result of 90,000 out of
    // 100,000 tokens may still be used.
    const bool deterministic_fits = fits(compacted, budget.max_estimated_tokens, budget.max_serialized_bytes);
    // A drop in either measure is enough, even if the other stayed the same.
    const bool deterministic_reduced = compacted.estimated_tokens < before.estimated_tokens ||
                                       compacted.serialized_bytes < before.serialized_bytes;
    // Only a badly formed summary can be passed over here; other failures go on to the error. A
    // manual run must also have shrunk something, otherwise the user would be told of success
    // although nothing changed.
    if (is_summary_format_failure(stats.model_summary_failure_category) && deterministic_fits &&
        (!manual || deterministic_reduced)) {
        platform::log::warn("invalid model summary rejected; retaining safe deterministic context failure_category={} "
                            "summary_requests={}",
                            or_unknown(stats.model_summary_failure_category), stats.model_summary_requests);
        return keep_deterministic(std::move(deterministic), std::move(stats), needs_room, before);
    }
    platform::log::warn(
        "model-based context summarization failed; previous context preserved estimated_tokens_before={} "
        "estimated_tokens_after={} duration_ms={} contract_version={} response_format={} failure_category={} "
        "schema_field={} output_bytes={} summary_requests={} finish_reason={} checkpoint_write_attempted=false "
        "previous_context_preserved=true success=false",
        stats.estimated_tokens_before, stats.estimated_tokens_after, stats.model_summary_duration_ms,
        stats.model_summary_contract_version, or_unknown(stats.model_summary_response_format),
        or_unknown(stats.model_summary_failure_category), or_unknown(stats.model_summary_schema_field),
        stats.model_summary_output_bytes, stats.model_summary_requests,
        or_unknown(stats.model_summary_finish_reason));
    // Formatted in its own statement because stats is moved into the error below, and the order in
    // which arguments are evaluated is not fixed.
    std::string text = format_summary_failure(stats);
    return std::unexpected(ContextError::summarization_failed(std::move(text), std::move(stats)));
}

}  // namespace context
