#include "context/deterministic_compaction.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <variant>

#include "context/structured_summary.hpp"
#include "json/code_points.hpp"
#include "json/json.hpp"
#include "platform/checked_arithmetic.hpp"
#include "providers/chat_messages.hpp"
#include "providers/input_estimate.hpp"

namespace context {

using platform::saturating_mul;

namespace {

using records::AgentContext;
using records::ContextBlock;

constexpr std::uint64_t kRoundOneLimit = 1'600;
constexpr std::uint64_t kRoundTwoLimit = 400;
constexpr std::size_t kProtectedExchanges = 3;
constexpr std::size_t kMaxWholeArray = 48;
constexpr std::size_t kArrayHead = 32;
constexpr std::size_t kArrayTail = 8;

std::string truncate_text(const std::string& text, std::uint64_t limit) {
    const std::uint64_t n = json::count_code_points(text);
    if (n <= limit) return text;
    const std::uint64_t head = std::max<std::uint64_t>(1, limit * 3 / 4);
    const std::uint64_t tail = head < limit ? limit - head : 0;
    const std::uint64_t omitted = n - head - tail;
    const std::size_t head_end = json::code_point_offset(text, head);
    const std::size_t tail_start = json::code_point_offset(text, n - tail);
    std::string out = text.substr(0, head_end);
    out += "\n\u2026[";
    out += std::to_string(omitted);
    out += " characters omitted from earlier context; full content remains in session history]\u2026\n";
    out.append(text, tail_start, std::string::npos);
    return out;
}

std::vector<std::size_t> protected_exchange_indices(const std::vector<ContextBlock>& blocks) {
    std::vector<std::size_t> out;
    for (std::size_t i = blocks.size(); i > 0 && out.size() < kProtectedExchanges; --i) {
        if (std::holds_alternative<ContextBlock::ToolExchange>(blocks[i - 1].kind)) out.push_back(i - 1);
    }
    return out;
}

bool has_marker(const records::ToolContent& content) {
    if (const json::Value* tree = content.tree()) return tree->find(kCompactionMarkerKey) != nullptr;
    return content.value().find(kCompactionMarkerKey) != nullptr;
}

// Whether two results of read_file show the same lines the same way; a key
// that one leaves out reads as null.
bool same_read(const json::Value& a, const json::Value& b) {
    static const json::Value kNull;
    for (std::string_view key : {"content", "start_line", "end_line", "total_lines", "truncated"}) {
        const json::Value* x = a.find(key);
        const json::Value* y = b.find(key);
        if (!((x != nullptr ? *x : kNull) == (y != nullptr ? *y : kNull))) return false;
    }
    return true;
}

// Replaces later identical reads of one file version by a note, and notes
// the index of each block changed in `changed` (ascending). The reads kept
// are compared in place: only later ones are replaced.
std::uint64_t deduplicate_reads(std::vector<ContextBlock>& blocks, std::vector<std::size_t>& changed) {
    struct Read {
        std::string_view hash;
        std::string_view path;  // in `content`
        const json::Value* content;
        records::SingleToolObservation* observation;
        std::size_t index;  // of its block
    };
    std::vector<Read> reads;
    // Results held as text, read back to be looked at.
    std::deque<json::Value> read_back;
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        auto* exchange = std::get_if<ContextBlock::ToolExchange>(&blocks[index].kind);
        if (exchange == nullptr) continue;
        for (records::SingleToolObservation& observation : exchange->observations) {
            if (observation.tool_name != "read_file" || observation.is_error || !observation.content_hash) continue;
            const bool read_back_here = observation.content.held_as_text();
            const json::Value* content =
                read_back_here ? &read_back.emplace_back(observation.content.value()) : observation.content.tree();
            const std::string* note = content->find_string("note");
            const std::string* path = content->find_string("path");
            if ((note != nullptr && *note == kUnchangedReadNote) || path == nullptr) {
                if (read_back_here) read_back.pop_back();
                continue;
            }
            reads.push_back(Read{*observation.content_hash, *path, content, &observation, index});
        }
    }
    // The reads of each file version side by side, each in history order:
    // sorted in place, without a node or a list per version, as this runs
    // over the whole history at every step.
    std::ranges::stable_sort(reads, [](const Read& a, const Read& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.path < b.path;
    });
    std::uint64_t duplicates = 0;
    const std::size_t changed_before = changed.size();
    std::vector<const json::Value*> kept;
    for (auto group = reads.begin(); group != reads.end();) {
        const auto group_end = std::find_if(group, reads.end(), [&](const Read& read) {
            return read.hash != group->hash || read.path != group->path;
        });
        kept.clear();
        for (auto read = group; read != group_end; ++read) {
            const auto same = [&](const json::Value* earlier) { return same_read(*earlier, *read->content); };
            if (std::ranges::none_of(kept, same)) {
                kept.push_back(read->content);
                continue;
            }
            json::Value replacement(json::Object{{"content_hash", std::string(read->hash)},
                                                 {"note", std::string(kUnchangedReadNote)},
                                                 {"path", std::string(read->path)}});
            read->observation->content = std::move(replacement);
            ++duplicates;
            changed.push_back(read->index);
        }
        group = group_end;
    }
    std::sort(changed.begin() + static_cast<std::ptrdiff_t>(changed_before), changed.end());
    changed.erase(std::unique(changed.begin() + static_cast<std::ptrdiff_t>(changed_before), changed.end()),
                  changed.end());
    return duplicates;
}

struct Round {
    std::uint64_t threshold;
    std::uint64_t limit;
    bool skip_protected_and_marked;
};

// One shortening round; true once the request is within headroom.
bool shorten_round(std::vector<ContextBlock>& blocks, RunningMeasure& measure, const ContextBudget& budget,
                   const Round& round, CompactionStats& stats) {
    const std::vector<std::size_t> protected_indices =
        round.skip_protected_and_marked ? protected_exchange_indices(blocks) : std::vector<std::size_t>{};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (std::ranges::find(protected_indices, i) != protected_indices.end()) continue;
        auto* exchange = std::get_if<ContextBlock::ToolExchange>(&blocks[i].kind);
        if (exchange == nullptr) continue;
        // The block as it was, kept once it changes: its results are
        // shared, so the copy is small.
        std::optional<ContextBlock> before;
        const ContextSizeEstimate measured_before = measure.estimate();
        std::uint64_t shortened = 0;
        for (records::SingleToolObservation& observation : exchange->observations) {
            if (observation.is_error) continue;
            if (round.skip_protected_and_marked && has_marker(observation.content)) continue;
            if (observation.content.compact_size() <= round.threshold) continue;
            if (!before) before = blocks[i];
            // Written once here: a shortened output stays in the context,
            // and in every checkpoint, for the rest of its history.
            const json::Value* tree = observation.content.tree();
            observation.content = records::ToolContent::with_compact_text(shorten_tool_output(
                tree != nullptr ? *tree : observation.content.value(), round.limit));
            ++shortened;
        }
        // A block in which nothing changed measures as before.
        if (shortened == 0) continue;
        measure.update(i, blocks[i]);
        const ContextSizeEstimate measured = measure.estimate();
        if (measured.serialized_bytes >= measured_before.serialized_bytes ||
            measured.estimated_tokens > measured_before.estimated_tokens) {
            // Cutting leaves short texts and short lists as they are, and the
            // marker makes an output longer: a block of outputs made only of
            // those would grow, and compaction must never turn a request
            // that fits into one that does not. It stays as it was.
            blocks[i] = std::move(*before);
            measure.update(i, blocks[i]);
            continue;
        }
        stats.tool_outputs_compacted += shortened;
        if (within_headroom(measured, budget)) return true;
    }
    return false;
}

}  // namespace

bool within_headroom(const ContextSizeEstimate& estimate, const ContextBudget& budget) {
    return saturating_mul(estimate.estimated_tokens, 100) <= saturating_mul(budget.max_estimated_tokens, 85) &&
           saturating_mul(estimate.serialized_bytes, 100) <= saturating_mul(budget.max_serialized_bytes, 85);
}

bool needs_compaction(const AgentContext& context, const std::vector<ContextBlock>& blocks,
                      const ContextBudget& budget, const ToolDefinitions& tools) {
    return !within_headroom(estimate_context_usage(context, blocks, tools), budget);
}

CompactedBlocks compact_tool_observations(const AgentContext& context, const ContextBudget& budget,
                                          const ToolDefinitions& tools, BlockMeasures* remembered) {
    return compact_tool_observations(context, context.blocks, budget, tools, remembered);
}

CompactedBlocks compact_tool_observations(const AgentContext& instructions, std::vector<ContextBlock> blocks,
                                          const ContextBudget& budget, const ToolDefinitions& tools,
                                          BlockMeasures* remembered, RunningMeasure* measured) {
    CompactedBlocks out{.blocks = std::move(blocks), .stats = {}, .estimate = {}, .parts = {}};
    std::vector<std::size_t> deduplicated;
    out.stats.duplicate_observations_eliminated = deduplicate_reads(out.blocks, deduplicated);

    // The caller's measure of the blocks as they came needs only the blocks
    // changed since; without one, every block is measured.
    std::optional<RunningMeasure> own;
    if (measured == nullptr) {
        measured = &own.emplace(instructions, out.blocks, tools, remembered);
    } else {
        for (const std::size_t index : deduplicated) measured->update(index, out.blocks[index]);
    }
    RunningMeasure& measure = *measured;
    if (!within_headroom(measure.estimate(), budget)) {
        const std::uint64_t threshold = std::max<std::uint64_t>(512, budget.tool_output_compaction_threshold);
        const Round first{.threshold = threshold, .limit = kRoundOneLimit, .skip_protected_and_marked = true};
        const Round second{.threshold = std::max<std::uint64_t>(256, threshold / 2),
                           .limit = kRoundTwoLimit,
                           .skip_protected_and_marked = false};
        if (!shorten_round(out.blocks, measure, budget, first, out.stats)) {
            shorten_round(out.blocks, measure, budget, second, out.stats);
        }
    }
    out.stats.blocks_compacted = out.stats.duplicate_observations_eliminated + out.stats.tool_outputs_compacted;
    out.stats.blocks_retained = out.blocks.size();
    out.estimate = measure.estimate();
    out.parts = measure.parts();
    return out;
}

json::Value shorten_tool_output(const json::Value& value, std::uint64_t limit) {
    json::Value truncated = truncate_json_value(value, limit);
    if (json::Object* object = truncated.if_object()) {
        object->set(std::string(kCompactionMarkerKey), std::string(kShortenedOutputNote));
        return truncated;
    }
    return json::Value(json::Object{{std::string(kCompactionMarkerKey), std::string(kShortenedOutputNote)},
                                    {"summary", std::move(truncated)}});
}

// Made anew from the value, which stays as it is: a result in the context
// is shared with the texts and records that still hold it whole, and a
// copy of it only to cut it would cost as much as the whole.
json::Value truncate_json_value(const json::Value& value, std::uint64_t limit) {
    switch (value.kind()) {
        case json::Kind::String:
            return json::Value(truncate_text(value.as_string(), limit));
        case json::Kind::Array: {
            const json::Array& items = value.as_array();
            json::Array out;
            if (items.size() <= kMaxWholeArray) {
                out.reserve(items.size());
                for (const json::Value& item : items) out.push_back(truncate_json_value(item, limit));
                return json::Value(std::move(out));
            }
            out.reserve(kArrayHead + 1 + kArrayTail);
            for (std::size_t i = 0; i < kArrayHead; ++i) out.push_back(truncate_json_value(items[i], limit));
            out.emplace_back(json::Object{{"context_compaction", "items omitted"},
                                          {"omitted_count", static_cast<std::uint64_t>(
                                                                items.size() - kArrayHead - kArrayTail)}});
            for (std::size_t i = items.size() - kArrayTail; i < items.size(); ++i) {
                out.push_back(truncate_json_value(items[i], limit));
            }
            return json::Value(std::move(out));
        }
        case json::Kind::Object: {
            std::vector<json::Member> members;
            members.reserve(value.as_object().size());
            for (const auto& [key, member] : value.as_object()) {
                members.emplace_back(key, truncate_json_value(member, limit));
            }
            return json::Value(json::Object::from_members(std::move(members)));
        }
        default:
            return value;
    }
}

std::size_t last_user_message_index(const std::vector<ContextBlock>& blocks) {
    for (std::size_t i = blocks.size(); i > 0; --i) {
        if (std::holds_alternative<ContextBlock::UserMessage>(blocks[i - 1].kind)) return i - 1;
    }
    return blocks.size();
}

bool has_summarizable_history(const std::vector<ContextBlock>& blocks) {
    return !summarizable_history_indices(blocks).empty();
}

std::uint64_t count_active_tool_exchanges(const std::vector<ContextBlock>& blocks) {
    const std::size_t last_user = last_user_message_index(blocks);
    if (last_user == blocks.size()) return 0;
    return static_cast<std::uint64_t>(
        std::count_if(blocks.begin() + static_cast<std::ptrdiff_t>(last_user) + 1, blocks.end(),
                      [](const ContextBlock& b) { return std::holds_alternative<ContextBlock::ToolExchange>(b.kind); }));
}

std::vector<std::string> context_block_json_texts(const std::vector<std::size_t>& indices,
                                                  const std::vector<ContextBlock>& blocks) {
    std::vector<std::string> out;
    out.reserve(indices.size());
    for (std::size_t index : indices) {
        if (index < blocks.size()) out.push_back(blocks[index].serialize());
    }
    return out;
}

}  // namespace context
