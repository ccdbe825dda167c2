/*
 * Prepares a context for one model call, passing the first measure on to the compaction run and
 * the fit. The budget object carries state between calls: requests spent, and the fingerprint of a
 * context whose summary was refused, which brings the next limit down to 0. Once the run has
 * started, each exit whose statistics are known reports them to the budget, so failed attempts use
 * up requests too.
 */
#include "context/automatic_compaction.hpp"

#include <utility>

#include "context/context_fingerprint.hpp"
#include "context/hybrid_compaction.hpp"
#include "platform/checked_arithmetic.hpp"

namespace context {

std::uint32_t TurnSummaryBudget::limit_for(const Fingerprint& fingerprint) const {
    if (refused_ && *refused_ == fingerprint()) return 0;
    // The comparison keeps the unsigned subtraction from wrapping: with a limit of 24, 20 sent
    // leave 4, and 25 sent leave 0.
    return requests_sent_ >= kSummaryRequestLimit ? 0 : kSummaryRequestLimit - requests_sent_;
}

void TurnSummaryBudget::after_fit(const CompactionStats& stats, const Fingerprint& fitted) {
    if (stats.model_summary_invoked && !stats.model_summary_accepted) {
        // Taken from the fitted blocks, so the next call is held back only if it starts from this
        // same result.
        refused_ = fitted();
    } else if (refused_ && *refused_ != fitted()) {
        // A run that invoked no model comes this way too; if its fitted context still matches, the
        // refusal stays.
        refused_.reset();
    }
    count(stats);
}

void TurnSummaryBudget::after_failure(const CompactionStats& stats) { count(stats); }

void TurnSummaryBudget::count(const CompactionStats& stats) {
    // Saturating, because a count that wrapped to a small number would open the limit again.
    requests_sent_ = platform::saturating_add(requests_sent_, stats.model_summary_requests);
}

std::expected<CompiledContext, ContextError> compile_context_with_compaction(const records::AgentContext& context,
                                                                            const ContextBudget& budget,
                                                                            const ToolDefinitions& tools,
                                                                            const SummaryRequestContext& request,
                                                                            TurnSummaryBudget& summary_budget,
                                                                            BlockMeasures* remembered) {
    // Copies the blocks, since the other overload takes them by value and consumes them.
    return compile_context_with_compaction(context, context.blocks, budget, tools, request, summary_budget, remembered);
}

std::expected<CompiledContext, ContextError> compile_context_with_compaction(
    const records::AgentContext& instructions, std::vector<records::ContextBlock> blocks, const ContextBudget& budget,
    const ToolDefinitions& tools, const SummaryRequestContext& request, TurnSummaryBudget& summary_budget,
    BlockMeasures* remembered) {
    // Measured block by block when measures are remembered, so that the
    // compaction below goes on from this measure instead of taking its own.
    std::optional<RunningMeasure> measure;
    if (remembered != nullptr) measure.emplace(instructions, blocks, tools, remembered, Placement::History);
    const ContextSizeEstimate full =
        measure ? measure->estimate() : estimate_context_usage(instructions, blocks, tools, remembered);
    // Checked before any summary can be requested, so this failure leaves the summary budget
    // untouched.
    if (auto mandatory = check_mandatory_context(instructions, blocks, budget, tools, remembered); !mandatory) {
        return std::unexpected(mandatory.error());
    }
    const auto whole = [&](const std::vector<records::ContextBlock>& with) {
        return records::AgentContext{.system_instruction = instructions.system_instruction,
                                     .project_instructions = instructions.project_instructions,
                                     .blocks = with};
    };
    // The fingerprint reads `blocks`, so the limit has to be worked out before they are moved into
    // the run.
    const std::uint32_t limit = summary_budget.limit_for([&] { return context_fingerprint(whole(blocks), tools); });
    auto run = run_hybrid_compaction(instructions, std::move(blocks), budget, limit, /*manual=*/false, request, tools,
                                     full, remembered, measure ? &*measure : nullptr);
    if (!run) {
        if (run.error().stats) summary_budget.after_failure(*run.error().stats);
        return std::unexpected(std::move(run.error()));
    }
    auto fitted = fit_compiled_context(instructions, budget, full.estimated_tokens, full.serialized_bytes,
                                       std::move(run->blocks), std::move(run->stats), tools, run->after);
    if (!fitted) {
        if (fitted.error().stats) summary_budget.after_failure(*fitted.error().stats);
        return fitted;
    }
    summary_budget.after_fit(fitted->stats, [&] { return context_fingerprint(whole(fitted->blocks), tools); });
    // Only the blocks and statistics were moved out of the run; its part sizes are still there to
    // take.
    fitted->parts = run->after_parts;
    return fitted;
}

}  // namespace context
