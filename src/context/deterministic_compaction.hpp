#pragma once
// Shrinks old tool output without a model call and without dropping a block:
// a repeated read of an unchanged file becomes a short note, and older large
// outputs keep only a head and a tail of each long text, marked so that the
// model knows the full result is still in the session history. It stops as
// soon as the request is back within 85 % of its budget.
//
// Synchronous, works on copies, never touches the journal.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/block_measures.hpp"
#include "context/compaction_stats.hpp"
#include "context/context_engine.hpp"
#include "json/value.hpp"
#include "providers/input_estimate.hpp"
#include "records/context_records.hpp"

namespace context {

inline constexpr std::string_view kUnchangedReadNote = "File content unchanged since previous read; same content hash";
inline constexpr std::string_view kShortenedOutputNote =
    "Older successful tool output shortened for context. Full observation remains in session history; reread the "
    "file or rerun the tool for details.";
// The key a shortened output carries its note under.
inline constexpr std::string_view kCompactionMarkerKey = "_context_compaction";

// Within 85 % of both limits (products saturate, so a huge figure compares
// as the largest value instead of wrapping).
bool within_headroom(const ContextSizeEstimate& estimate, const ContextBudget& budget);

// True when the request made of these blocks is outside the 85 % headroom.
bool needs_compaction(const records::AgentContext& context, const std::vector<records::ContextBlock>& blocks,
                      const ContextBudget& budget, const ToolDefinitions& tools);

struct CompactedBlocks {
    std::vector<records::ContextBlock> blocks;
    CompactionStats stats;
    // The request measure with `blocks`, exactly what a full measure gives,
    // and the request's parts by message role.
    ContextSizeEstimate estimate;
    providers::RequestParts parts;
};

// Deduplicates repeated reads, then shortens older tool outputs in two rounds
// until the request is within headroom (or everything eligible is shortened).
// The context is not changed.
CompactedBlocks compact_tool_observations(const records::AgentContext& context, const ContextBudget& budget,
                                          const ToolDefinitions& tools, BlockMeasures* remembered = nullptr);
// The same on `blocks`, handed over by a caller that keeps no copy of them
// (the blocks of `instructions` are not read), so the history is not copied.
// A caller that has just measured `blocks` block by block passes that
// measure as `measured`, which the run keeps up to date as it changes them.
CompactedBlocks compact_tool_observations(const records::AgentContext& instructions,
                                          std::vector<records::ContextBlock> blocks, const ContextBudget& budget,
                                          const ToolDefinitions& tools, BlockMeasures* remembered = nullptr,
                                          RunningMeasure* measured = nullptr);

// Cuts every long text in `value` to `limit` characters (head, omission
// marker, tail) and every long array to 41 items, then marks the result.
json::Value shorten_tool_output(const json::Value& value, std::uint64_t limit);
json::Value truncate_json_value(const json::Value& value, std::uint64_t limit);

// Whether some block could be replaced by a model summary.
bool has_summarizable_history(const std::vector<records::ContextBlock>& blocks);
// ToolExchange blocks after the last UserMessage (0 without one): the
// exchanges of the request in progress.
std::uint64_t count_active_tool_exchanges(const std::vector<records::ContextBlock>& blocks);
// The compact text of each indexed block, in the given order; indices past
// the end are skipped.
std::vector<std::string> context_block_json_texts(const std::vector<std::size_t>& indices,
                                                  const std::vector<records::ContextBlock>& blocks);

// Index of the last UserMessage block, or blocks.size() when there is none.
std::size_t last_user_message_index(const std::vector<records::ContextBlock>& blocks);

}  // namespace context
