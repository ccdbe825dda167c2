#pragma once
// Turns a context and the turn's tools into the messages of one model
// request, and makes sure the request fits its budget before it is sent.
// Synchronous, touches no files, and only ever works on copies: a failure
// leaves the caller's context as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "context/compaction_stats.hpp"
#include "context/context_error.hpp"
#include "json/value.hpp"
#include "providers/chat_messages.hpp"
#include "providers/input_estimate.hpp"
#include "records/context_records.hpp"
#include "records/tool_definition.hpp"

namespace context {

class BlockMeasures;

// Defaults are the fallback of a turn whose launch supplies no budget.
struct ContextBudget {
    std::uint64_t max_estimated_tokens = 128'000;
    std::uint64_t max_serialized_bytes = 524'288;
    std::uint64_t max_project_instructions_bytes = 65'536;
    std::uint64_t tool_output_compaction_threshold = 4'096;

    friend bool operator==(const ContextBudget&, const ContextBudget&) = default;
};

struct ContextSizeEstimate {
    std::uint64_t estimated_tokens = 0;
    std::uint64_t serialized_bytes = 0;

    friend bool operator==(const ContextSizeEstimate&, const ContextSizeEstimate&) = default;
};

struct CompiledContext {
    CompactionStats stats;
    // The turn continues with these, so later steps build on the fitted
    // history; the request's messages are made from them under the
    // instructions they were fitted to.
    std::vector<records::ContextBlock> blocks;
    std::uint64_t full_estimated_tokens = 0;
    std::uint64_t full_serialized_bytes = 0;
    std::uint64_t compiled_estimated_tokens = 0;
    std::uint64_t compiled_serialized_bytes = 0;
    // 1 - compiled / full tokens; 0.0 when the full figure is 0.
    double context_reduction_ratio = 0.0;
    // The request's parts by message role, when they were measured on the
    // way (block by block); else the caller measures the messages.
    std::optional<providers::RequestParts> parts;
};

using ToolDefinitions = std::vector<records::ToolDefinition>;

// The request's "messages" and "tools" parts as one compact JSON text
// (bytes), and the system's token estimate of the same messages and tools.
std::expected<ContextSizeEstimate, ContextError> measure_provider_input(
    const std::vector<providers::ProviderMessage>& messages, const ToolDefinitions& tools);

// The blocks that can never be dropped: every System and ProjectInstruction
// block and the last UserMessage, in their original order.
std::vector<records::ContextBlock> mandatory_context_blocks(const std::vector<records::ContextBlock>& blocks);

// A turn passes its own `remembered` measures to these, so that each step
// measures only the blocks that are new or changed. The forms that take
// `blocks` apart read no blocks of `instructions`.
std::expected<void, ContextError> check_mandatory_context(const records::AgentContext& context,
                                                          const ContextBudget& budget, const ToolDefinitions& tools,
                                                          BlockMeasures* remembered = nullptr);
std::expected<void, ContextError> check_mandatory_context(const records::AgentContext& instructions,
                                                          const std::vector<records::ContextBlock>& blocks,
                                                          const ContextBudget& budget, const ToolDefinitions& tools,
                                                          BlockMeasures* remembered = nullptr);

// Without compaction: measure, check the mandatory part, fit everything.
std::expected<CompiledContext, ContextError> compile_context(const records::AgentContext& context,
                                                             const ContextBudget& budget,
                                                             const ToolDefinitions& tools,
                                                             BlockMeasures* remembered = nullptr);
// The same on `blocks`, handed over by a caller that keeps no copy of them:
// they come back in the result, or are gone on failure.
std::expected<CompiledContext, ContextError> compile_context(const records::AgentContext& instructions,
                                                             std::vector<records::ContextBlock> blocks,
                                                             const ContextBudget& budget,
                                                             const ToolDefinitions& tools,
                                                             BlockMeasures* remembered = nullptr);

// Fits `blocks` under the instructions of `context`. On overflow the stats
// come back inside the error with the overflow flags set. `known` is the
// measure of the request with `blocks` when the caller already has it.
std::expected<CompiledContext, ContextError> fit_compiled_context(
    const records::AgentContext& context, const ContextBudget& budget, std::uint64_t full_estimated_tokens,
    std::uint64_t full_serialized_bytes, std::vector<records::ContextBlock> blocks, CompactionStats stats,
    const ToolDefinitions& tools, std::optional<ContextSizeEstimate> known = std::nullopt);

// The text a turn ends with when automatic compaction is off and the
// context does not fit (over-budget errors only; others read as they are).
std::string compaction_disabled_failure_text(const ContextError& error);

}  // namespace context
