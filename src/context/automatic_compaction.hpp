#pragma once
// Context preparation before each model call of a turn with automatic
// compaction on: measure, check the part that can never be dropped, run an
// automatic compaction, fit. Also the turn's bookkeeping that bounds its
// summary requests and keeps a refused summary from being asked for again
// while the context is unchanged.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "context/compaction_stats.hpp"
#include "context/context_engine.hpp"
#include "context/context_error.hpp"
#include "context/deterministic_compaction.hpp"
#include "context/summary_requests.hpp"
#include "records/context_records.hpp"

namespace context {

// Per turn: how many summary requests it has sent, and the fingerprint of a
// context whose model summary was asked for and not accepted.
class TurnSummaryBudget {
public:
    // Fingerprints hash the whole context, so both calls take them from
    // `fingerprint` only while a refusal is remembered or about to be: a turn
    // that never had a summary refused pays nothing for this guard.
    using Fingerprint = std::function<std::uint64_t()>;

    // The request limit for a run on a context with this fingerprint: 0 while
    // it is the remembered one, else what is left of the turn's 24.
    [[nodiscard]] std::uint32_t limit_for(const Fingerprint& fingerprint) const;

    // After a successful fit, with the fingerprint of the context holding the
    // fitted blocks: remembers it when the run's summary was refused, else
    // forgets a remembered one that no longer matches.
    void after_fit(const CompactionStats& stats, const Fingerprint& fitted);
    // After a run or fit that failed: its requests still count.
    void after_failure(const CompactionStats& stats);

    [[nodiscard]] std::uint32_t requests_sent() const { return requests_sent_; }

private:
    void count(const CompactionStats& stats);

    std::uint32_t requests_sent_ = 0;
    std::optional<std::uint64_t> refused_;
};

// Full measure, mandatory check, automatic compaction run (request limit
// from `summary_budget`, the turn's cancellation in `request`), then the fit.
// The statistics travel in the result, or inside a CompiledContextOverBudget
// or SummarizationFailed error; `summary_budget` is updated either way. A
// turn passes its own `remembered` measures, so that each step measures
// only the blocks that are new or changed.
std::expected<CompiledContext, ContextError> compile_context_with_compaction(
    const records::AgentContext& context, const ContextBudget& budget, const ToolDefinitions& tools,
    const SummaryRequestContext& request, TurnSummaryBudget& summary_budget, BlockMeasures* remembered = nullptr);
// The same on `blocks`, handed over by a caller that keeps no copy of them
// (the blocks of `instructions` are not read): the history is compacted
// where it lies and comes back in the result, or is gone on failure.
std::expected<CompiledContext, ContextError> compile_context_with_compaction(
    const records::AgentContext& instructions, std::vector<records::ContextBlock> blocks, const ContextBudget& budget,
    const ToolDefinitions& tools, const SummaryRequestContext& request, TurnSummaryBudget& summary_budget,
    BlockMeasures* remembered = nullptr);

}  // namespace context
