/*
 * Turns the turn's history and the step's tools into the compiled input for one model call, and
 * ends the turn when that fails. The history is moved out of the turn, compiled with or without
 * model-written summaries, then moved back in compacted form. On success the statistics become
 * events and metrics, and the compiled input is returned. On failure the events that explain it go
 * out first, and the turn's closing call comes last.
 */
#include "agent/context_preparation.hpp"

#include <utility>

#include "agent/metrics.hpp"
#include "agent/model_endpoint.hpp"
#include "context/automatic_compaction.hpp"
#include "json/json.hpp"
#include "platform/checked_arithmetic.hpp"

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

// The turn ends here; the history it handed to the compilation is gone.
void report_context_failure(Turn& turn, const context::ContextError& error) {
    // Checked before the error's kind, because a summary given up on cancellation also arrives
    // here as an error; the turn must then end as cancelled, not as failed.
    if (is_cancel_signalled(turn.cancellation)) {
        turn.end_cancelled(std::nullopt);
        return;
    }
    // The events below copy this text; it may be moved only in the final call.
    std::string text = turn.limits.automatic_compaction ? error.to_string()
                                                        : context::compaction_disabled_failure_text(error);
    switch (error.kind) {
        case context::ContextErrorKind::CompiledContextOverBudget: {
            // The error may carry no statistics; the blocked flag is set afterwards, so the event
            // shows it either way.
            context::CompactionStats stats = error.stats.value_or(context::CompactionStats{});
            stats.task_request_locally_blocked = true;
            accumulate_turn_usage(turn.metrics, stats);
            turn.emit(event::ContextHardBudgetOverflow{json::to_value(stats), text});
            // Usage changes only if summaries were requested. The statistics are added above
            // first, so the event carries the new total.
            if (stats.model_summary_requests != 0) turn.emit(event::UsageUpdated{turn.metrics.cumulative_usage});
            break;
        }
        case context::ContextErrorKind::MandatoryContextOverBudget:
            turn.emit(event::ContextHardBudgetOverflow{json::to_value(mandatory_overflow_stats()), text});
            break;
        case context::ContextErrorKind::SummarizationFailed: {
            // The failed summary's usage still counts towards the turn, and is reported before the
            // rejection.
            const context::CompactionStats stats = error.stats.value_or(context::CompactionStats{});
            accumulate_turn_usage(turn.metrics, stats);
            turn.emit(event::UsageUpdated{turn.metrics.cumulative_usage});
            turn.emit(event::ContextCompactionRejected{json::to_value(stats)});
            break;
        }
        // Other kinds have no event of their own; the failure text alone explains them.
        default:
            break;
    }
    turn.end_failed(std::move(text), std::nullopt, /*move_state=*/false);
}

// The turn hands its history over (the compilation gives it back, compacted,
// and a failure ends the turn), so the history is never copied.
std::expected<context::CompiledContext, context::ContextError> compile_step_context(
    Turn& turn, const std::vector<records::ToolDefinition>& tools) {
    std::vector<records::ContextBlock> history = std::move(turn.context.blocks);
    // A moved-from vector has no promised content, so it is emptied explicitly: the compilation
    // gets the history as its own argument and must not meet it again in the context.
    turn.context.blocks.clear();
    if (!turn.limits.automatic_compaction) {
        return context::compile_context(turn.context, std::move(history), turn.budget, tools, &turn.block_measures);
    }
    // Summaries are asked of the turn's own model, and give up as soon as the
    // turn is cancelled.
    const auto provider = endpoint_provider(turn.runtime.provider);
    const context::SummaryRequestContext request{.provider = *provider,
                                                 .model_id = turn.model_id,
                                                 .reasoning = turn.reasoning,
                                                 .session_id = turn.config.session_id,
                                                 .cancel = turn.cancellation,
                                                 .time_limit = turn.runtime.summary_time_limit};
    return context::compile_context_with_compaction(turn.context, std::move(history), turn.budget, tools, request,
                                                    turn.summary_budget, &turn.block_measures);
}

}  // namespace

std::optional<context::CompiledContext> prepare_step_context(Turn& turn,
                                                             const std::vector<records::ToolDefinition>& tools) {
    // Taken before compiling, so the duration includes any summary requests.
    const auto step_start = Clock::now();
    auto compiled = compile_step_context(turn, tools);
    if (!compiled) {
        report_context_failure(turn, compiled.error());
        return std::nullopt;
    }
    const context::CompactionStats& stats = compiled->stats;
    // The turn goes on from the compiled history.
    turn.context.blocks = std::move(compiled->blocks);
    // A refused summary does not fail the step. Compaction of other blocks may still have worked,
    // so one step can emit both events: with a refused summary and blocks_compacted at 3, the
    // rejection goes out first, then the success.
    if (stats.model_summary_invoked && !stats.model_summary_accepted) {
        turn.emit(event::ContextCompactionRejected{json::to_value(stats)});
    }
    // The failure path does its own adding and has already returned, so no compilation is counted
    // twice.
    accumulate_turn_usage(turn.metrics, stats);
    if (stats.blocks_compacted != 0) {
        // Reads the blocks from the turn, since they were moved out of `compiled` above; the event
        // gets its own copy while the turn goes on using them.
        turn.emit(event::ContextCompactionSucceeded{json::to_value(stats), turn.context.blocks});
    }
    if (stats.headroom_shortfall) turn.emit(event::ContextCompactionHeadroomShortfall{json::to_value(stats)});
    turn.last_compaction = stats;
    turn.metrics.context_compile_duration_ms = turn.context_compile.add_since(step_start);
    turn.metrics.full_estimated_tokens = compiled->full_estimated_tokens;
    turn.metrics.compiled_estimated_tokens = compiled->compiled_estimated_tokens;
    // `stats` refers into `compiled`, so this move has to stay last. The result's blocks were
    // already moved out; the history now lives in the turn's context.
    return std::move(*compiled);
}

}  // namespace agent
