#include "agent/context_preparation.hpp"

#include <utility>

#include "agent/metrics.hpp"
#include "json/json.hpp"

namespace agent {

namespace {

// The statistics of a request that was never sent because the mandatory
// context alone is over the budget.
context::CompactionStats mandatory_overflow_stats() {
    context::CompactionStats stats;
    stats.hard_budget_overflow = true;
    stats.task_request_locally_blocked = true;
    return stats;
}

void report_context_failure(Turn& turn, const context::ContextError& error) {
    if (is_cancel_signalled(turn.cancellation)) {
        turn.end_cancelled(std::nullopt);
        return;
    }
    std::string text = turn.limits.automatic_compaction ? error.to_string()
                                                        : context::compaction_disabled_failure_text(error);
    if (error.kind == context::ContextErrorKind::CompiledContextOverBudget) {
        context::CompactionStats stats = error.stats.value_or(context::CompactionStats{});
        stats.task_request_locally_blocked = true;
        accumulate_turn_usage(turn.metrics, stats);
        turn.emit(event::ContextHardBudgetOverflow{json::to_value(stats), text});
        if (stats.model_summary_requests != 0) turn.emit(event::UsageUpdated{turn.metrics.cumulative_usage});
    } else if (error.kind == context::ContextErrorKind::MandatoryContextOverBudget) {
        turn.emit(event::ContextHardBudgetOverflow{json::to_value(mandatory_overflow_stats()), text});
    }
    turn.end_failed(std::move(text), std::nullopt, /*move_state=*/false);
}

}  // namespace

std::optional<context::CompiledContext> prepare_step_context(Turn& turn,
                                                             const std::vector<records::ToolDefinition>& tools) {
    const auto step_start = Clock::now();
    auto compiled = context::compile_context(turn.context, turn.budget, tools);
    if (!compiled) {
        report_context_failure(turn, compiled.error());
        return std::nullopt;
    }
    accumulate_turn_usage(turn.metrics, compiled->stats);
    turn.summary_requests = saturating_add(turn.summary_requests, compiled->stats.model_summary_requests);
    if (compiled->stats.blocks_compacted != 0) {
        turn.emit(event::ContextCompactionSucceeded{json::to_value(compiled->stats), compiled->blocks});
    }
    if (compiled->stats.headroom_shortfall) {
        turn.emit(event::ContextCompactionHeadroomShortfall{json::to_value(compiled->stats)});
    }
    // The turn goes on from the compiled history.
    turn.context.blocks = std::move(compiled->blocks);
    turn.metrics.context_compaction = json::to_value(compiled->stats);
    turn.metrics.context_compile_duration_ms =
        saturating_add(turn.metrics.context_compile_duration_ms, elapsed_ms(step_start));
    turn.metrics.full_estimated_tokens = compiled->full_estimated_tokens;
    turn.metrics.compiled_estimated_tokens = compiled->compiled_estimated_tokens;
    return std::move(*compiled);
}

}  // namespace agent
