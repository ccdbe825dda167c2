#pragma once
// Updates of a turn's TurnMetrics record. The record belongs to the turn's
// task; events carry copies. Counters saturate, ratios are rounded to three
// decimals and left out rather than divided by zero.

#include <cstdint>
#include <string_view>
#include <vector>

#include "context/compaction_stats.hpp"
#include "providers/chat_messages.hpp"
#include "providers/input_estimate.hpp"
#include "records/context_records.hpp"
#include "records/session_records.hpp"
#include "records/tool_definition.hpp"
#include "session/telemetry.hpp"

namespace agent {

// round(x * 1000) / 1000, halves away from zero.
double round3(double value);

// Adds one usage report: every counter present in the report is added to
// the turn's (an absent turn counter counting as 0); absent ones leave the
// turn's value alone. Then recomputes the derived fields.
void add_usage(records::TurnMetrics& metrics, const records::DetailedUsage& report);

// Sets total_turn_duration_ms and the three ratios from the counters.
void recompute_derived(records::TurnMetrics& metrics);

// Adds the model summary requests of one compaction: their count to
// model_calls and, when there were any, their usage (total only when both
// prompt and completion counts are known).
void accumulate_turn_usage(records::TurnMetrics& metrics, const context::CompactionStats& stats);

// Counts one text fragment: max(1, chars * 10 / 35) tokens for a non-empty
// text (chars = Unicode scalar values), its bytes, and one item.
void count_fragment(session::SizeEstimate& estimate, std::string_view text);

// The figures of a request's parts, measured before.
session::RequestSizeEstimates request_size_estimates(const providers::RequestParts& parts,
                                                     std::uint64_t effective_input_tokens);

// The size of a request's input by message role, and of its tool list.
session::RequestSizeEstimates estimate_context_token_breakdown(const std::vector<providers::ProviderMessage>& messages,
                                                               const std::vector<records::ToolDefinition>& tools);
// The same, with the input estimate of these very messages and tools already
// known (the compiled context carries it), which spares one pass over them.
session::RequestSizeEstimates estimate_context_token_breakdown(const std::vector<providers::ProviderMessage>& messages,
                                                               const std::vector<records::ToolDefinition>& tools,
                                                               std::uint64_t effective_input_tokens);

}  // namespace agent
