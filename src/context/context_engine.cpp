/*
 * Measures a model request, checks it against the token and byte limits, and hands the blocks back
 * only if they fit. Compiling runs in a fixed order: the full request is measured, the mandatory
 * blocks are checked alone, then the whole is fitted using the measure already taken. With
 * remembered measures the figures are summed block by block; without them the request is really
 * built and written as JSON, and both ways are meant to give the same numbers. Nothing is
 * shortened or dropped to make a request fit: an overflow comes back as a ContextError.
 */
#include "context/context_engine.hpp"

#include <fmt/core.h>

#include <utility>
#include <variant>

#include "context/block_measures.hpp"
#include "json/json.hpp"
#include "providers/input_estimate.hpp"

namespace context {

namespace {

using records::AgentContext;
using records::ContextBlock;

// Joins the instructions of `context` to another list of blocks. The blocks of `context` itself
// are not read, so callers may pass a context that serves only for its instructions.
AgentContext with_blocks(const AgentContext& context, std::vector<ContextBlock> blocks) {
    return AgentContext{.system_instruction = context.system_instruction,
                        .project_instructions = context.project_instructions,
                        .blocks = std::move(blocks)};
}

// The share of tokens saved: 1000 full and 750 compiled give 0.25, while 1200 compiled would give
// -0.2, so the result is not confined to 0 and above.
double reduction_ratio(std::uint64_t full_tokens, std::uint64_t compiled_tokens) {
    // An empty full figure would otherwise divide by zero and put an infinity or NaN into the
    // result.
    if (full_tokens == 0) return 0.0;
    return 1.0 - static_cast<double>(compiled_tokens) / static_cast<double>(full_tokens);
}

}  // namespace

// Writes the whole text just to learn its length, then drops it, so the cost grows with the full
// request. No path in here returns an error, but callers test for one as the type allows it.
std::expected<ContextSizeEstimate, ContextError> measure_provider_input(
    const std::vector<providers::ProviderMessage>& messages, const ToolDefinitions& tools) {
    // The keys in byte order, as the request body's writer has them.
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("messages");
    w.begin_array();
    for (const providers::ProviderMessage& message : messages) providers::write_provider_message(w, message);
    w.end_array();
    w.key("tools");
    w.begin_array();
    for (const records::ToolDefinition& tool : tools) providers::write_tool_definition(w, tool);
    w.end_array();
    w.end_object();
    // The bytes include the frame around the two lists: with no messages and no tools the text is
    // {"messages":[],"tools":[]}, which is 26 bytes.
    return ContextSizeEstimate{.estimated_tokens = providers::tally_provider_input(messages, tools).tokens(),
                               .serialized_bytes = w.text().size()};
}

std::vector<ContextBlock> mandatory_context_blocks(const std::vector<ContextBlock>& blocks) {
    // One past the end stands for "no user message": the index in the second loop never reaches
    // it, so only the instruction blocks are then kept.
    std::size_t last_user = blocks.size();
    // Runs from the back so that the first match is the latest message. The counter stays one
    // above the index because an unsigned index could not go below 0 to end the loop.
    for (std::size_t i = blocks.size(); i > 0; --i) {
        if (std::holds_alternative<ContextBlock::UserMessage>(blocks[i - 1].kind)) {
            last_user = i - 1;
            break;
        }
    }
    std::vector<ContextBlock> out;
    // A second pass from the front keeps the original order. For System, UserMessage, another
    // kind, UserMessage the search gives index 3, and blocks 0 and 3 are copied out.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& kind = blocks[i].kind;
        if (i == last_user || std::holds_alternative<ContextBlock::System>(kind) ||
            std::holds_alternative<ContextBlock::ProjectInstruction>(kind)) {
            out.push_back(blocks[i]);
        }
    }
    return out;
}

std::expected<void, ContextError> check_mandatory_context(const AgentContext& context, const ContextBudget& budget,
                                                          const ToolDefinitions& tools, BlockMeasures* remembered) {
    return check_mandatory_context(context, context.blocks, budget, tools, remembered);
}

std::expected<void, ContextError> check_mandatory_context(const AgentContext& instructions,
                                                          const std::vector<ContextBlock>& blocks,
                                                          const ContextBudget& budget, const ToolDefinitions& tools,
                                                          BlockMeasures* remembered) {
    // These are copies, so the caller's full list is still whole when it is fitted afterwards.
    std::vector<ContextBlock> mandatory = mandatory_context_blocks(blocks);
    std::expected<ContextSizeEstimate, ContextError> measure;
    // Summing remembered measures yields a plain estimate and cannot fail; only the other branch
    // can hand on an error.
    if (remembered != nullptr) {
        measure = estimate_context_usage(instructions, mandatory, tools, remembered);
    } else {
        measure = measure_provider_input(
            providers::to_provider_messages(with_blocks(instructions, std::move(mandatory))), tools);
    }
    if (!measure) return std::unexpected(measure.error());
    // Both limits are inclusive and both must hold: with the default budget 128000 tokens and
    // 524288 bytes pass, and one more of either fails.
    if (measure->estimated_tokens <= budget.max_estimated_tokens &&
        measure->serialized_bytes <= budget.max_serialized_bytes) {
        return {};
    }
    // Estimating with an empty message list gives the tokens of the tools alone, so the error can
    // tell how much of the required figure is tool schemas.
    return std::unexpected(ContextError::mandatory_over_budget(
        measure->estimated_tokens, budget.max_estimated_tokens, providers::estimate_provider_input({}, tools)));
}

std::expected<CompiledContext, ContextError> compile_context(const AgentContext& context, const ContextBudget& budget,
                                                             const ToolDefinitions& tools, BlockMeasures* remembered) {
    // The parameter is taken by value, so the blocks are copied here and the caller's context
    // keeps its own.
    return compile_context(context, context.blocks, budget, tools, remembered);
}

std::expected<CompiledContext, ContextError> compile_context(const AgentContext& instructions,
                                                             std::vector<ContextBlock> blocks,
                                                             const ContextBudget& budget, const ToolDefinitions& tools,
                                                             BlockMeasures* remembered) {
    std::expected<ContextSizeEstimate, ContextError> full;
    std::optional<providers::RequestParts> parts;
    if (remembered != nullptr) {
        // The measure is taken while `blocks` is still filled, since it is moved away below.
        // History applies because this is the whole list, each block at its own place.
        const RunningMeasure measure(instructions, blocks, tools, remembered, Placement::History);
        full = measure.estimate();
        parts = measure.parts();
    } else {
        // Copies the blocks instead of moving them, as the mandatory check and the fit still need
        // them.
        full = measure_provider_input(providers::to_provider_messages(with_blocks(instructions, blocks)), tools);
    }
    if (!full) return std::unexpected(full.error());
    // Comes before the fit so that a request whose mandatory part alone is too large gets that
    // error, which says that dropping other blocks could not help.
    if (auto mandatory = check_mandatory_context(instructions, blocks, budget, tools, remembered); !mandatory) {
        return std::unexpected(mandatory.error());
    }
    // Nothing is compacted here: the compiled context is the full one, and
    // its measures are the ones just taken.
    auto fitted = fit_compiled_context(instructions, budget, full->estimated_tokens, full->serialized_bytes,
                                       std::move(blocks), CompactionStats{}, tools, *full);
    // The fit leaves the parts empty, so they are added afterwards; without remembered measures
    // they stay empty.
    if (fitted) fitted->parts = std::move(parts);
    return fitted;
}

std::expected<CompiledContext, ContextError> fit_compiled_context(const AgentContext& context,
                                                                  const ContextBudget& budget,
                                                                  std::uint64_t full_estimated_tokens,
                                                                  std::uint64_t full_serialized_bytes,
                                                                  std::vector<ContextBlock> blocks,
                                                                  CompactionStats stats, const ToolDefinitions& tools,
                                                                  std::optional<ContextSizeEstimate> known) {
    AgentContext fitted = with_blocks(context, std::move(blocks));
    // A known measure is used as it is, without a second look at the blocks. It must belong to
    // exactly these instructions, blocks and tools, or the limits are tested against the wrong
    // request.
    const auto measure = known ? std::expected<ContextSizeEstimate, ContextError>(*known)
                               : measure_provider_input(providers::to_provider_messages(fitted), tools);
    if (!measure) return std::unexpected(measure.error());

    if (measure->estimated_tokens > budget.max_estimated_tokens ||
        measure->serialized_bytes > budget.max_serialized_bytes) {
        // The flags go in before the stats are moved into the error, which is the only way they
        // reach the caller on this path. The blocks are not returned.
        stats.hard_budget_overflow = true;
        stats.headroom_target_met = false;
        stats.task_request_locally_blocked = true;
        return std::unexpected(ContextError::compiled_over_budget(measure->estimated_tokens,
                                                                  budget.max_estimated_tokens,
                                                                  measure->serialized_bytes,
                                                                  budget.max_serialized_bytes, std::move(stats)));
    }
    return CompiledContext{
        .stats = std::move(stats),
        .blocks = std::move(fitted.blocks),
        .full_estimated_tokens = full_estimated_tokens,
        .full_serialized_bytes = full_serialized_bytes,
        .compiled_estimated_tokens = measure->estimated_tokens,
        .compiled_serialized_bytes = measure->serialized_bytes,
        .context_reduction_ratio = reduction_ratio(full_estimated_tokens, measure->estimated_tokens),
        .parts = std::nullopt,
    };
}

std::string compaction_disabled_failure_text(const ContextError& error) {
    // Only the two over-budget kinds get the advice about compaction, since turning it on would
    // not cure the others.
    if (error.kind != ContextErrorKind::MandatoryContextOverBudget &&
        error.kind != ContextErrorKind::CompiledContextOverBudget) {
        return error.to_string();
    }
    return fmt::format(
        "Automatic compaction is disabled for this turn, and the preserved context does not fit the configured hard "
        "budget. No context was truncated. Enable Automatic Compaction for a future turn or use /compact manually. {}",
        error.to_string());
}

}  // namespace context
