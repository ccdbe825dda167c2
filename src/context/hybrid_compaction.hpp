#pragma once
// One compaction run: the deterministic pass, then, when it is still needed
// or the user asked for it, a model-written summary that replaces older
// history, kept only when it measurably helps. Serves the session compaction
// request (manual) and the turn loop's automatic compaction before a model
// call. Writes nothing durable; works on a copy of the context, or on the
// blocks its caller hands over.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "context/compaction_stats.hpp"
#include "context/context_engine.hpp"
#include "context/context_error.hpp"
#include "context/deterministic_compaction.hpp"
#include "context/summary_requests.hpp"
#include "records/context_records.hpp"

namespace context {

// The name under which a run's results are persisted.
inline constexpr std::string_view kHybridCompactorSource = "hybrid_context_compactor";

struct HybridCompactionResult {
    std::vector<records::ContextBlock> blocks;
    CompactionStats stats;
    // The request measures with the run's input blocks and with `blocks`.
    ContextSizeEstimate before;
    ContextSizeEstimate after;
    // The parts of the request with `blocks` by message role.
    providers::RequestParts after_parts;
};

// `request_limit` is the number of summary requests the run may still send
// (0: no model summary). A manual run also asks for a summary when the
// history holds none yet, and accepts one that fits the whole budget; an
// automatic run asks only when the deterministic result is outside the 85 %
// headroom, and accepts only a summary within it. The only error is
// SummarizationFailed, carrying the statistics at the failure. A caller that
// has just measured `context` passes that measure as `known_before`, which
// spares the run one pass over the whole request; measures of blocks
// measured before come from `remembered` when given.
std::expected<HybridCompactionResult, ContextError> run_hybrid_compaction(
    const records::AgentContext& context, const ContextBudget& budget, std::uint32_t request_limit, bool manual,
    const SummaryRequestContext& request, const ToolDefinitions& tools,
    std::optional<ContextSizeEstimate> known_before = std::nullopt, BlockMeasures* remembered = nullptr);
// The same run on `blocks`, handed over by a caller that keeps no copy of
// them (the blocks of `context` are not read), so the history is not copied.
// A caller that has measured `blocks` block by block may hand that measure
// over as `measured` (its estimate is then the one before), which spares
// the run a pass over every block; the run changes it as it goes.
std::expected<HybridCompactionResult, ContextError> run_hybrid_compaction(
    const records::AgentContext& context, std::vector<records::ContextBlock> blocks, const ContextBudget& budget,
    std::uint32_t request_limit, bool manual, const SummaryRequestContext& request, const ToolDefinitions& tools,
    std::optional<ContextSizeEstimate> known_before = std::nullopt, BlockMeasures* remembered = nullptr,
    RunningMeasure* measured = nullptr);

// 0 when `before` is 0, else (before - after) * 100 / before rounded half
// away from zero, saturated to 32 bits.
std::int32_t percent_reduction(std::uint64_t before, std::uint64_t after);

// "Structured summary failed (contract=v{}, category={}, ...); previous
// context and checkpoint were preserved." from the statistics.
std::string format_summary_failure(const CompactionStats& stats);

}  // namespace context
