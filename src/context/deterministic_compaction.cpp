#include "context/deterministic_compaction.hpp"

#include <highwayhash/sip_hash.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include "context/characters.hpp"
#include "context/structured_summary.hpp"
#include "json/json.hpp"
#include "providers/chat_messages.hpp"
#include "providers/input_estimate.hpp"

namespace context {

namespace {

using records::AgentContext;
using records::ContextBlock;

constexpr std::uint64_t kRoundOneLimit = 1'600;
constexpr std::uint64_t kRoundTwoLimit = 400;
constexpr std::size_t kProtectedExchanges = 3;
constexpr std::size_t kMaxWholeArray = 48;
constexpr std::size_t kArrayHead = 32;
constexpr std::size_t kArrayTail = 8;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

AgentContext instructions_only(const AgentContext& context) {
    return AgentContext{.system_instruction = context.system_instruction,
                        .project_instructions = context.project_instructions,
                        .blocks = {}};
}

using BlockMeasure = BlockMeasures::Measure;

BlockMeasure measure_block_afresh(const ContextBlock& block) {
    AgentContext single;
    single.blocks.push_back(block);
    std::vector<providers::ProviderMessage> messages = providers::to_provider_messages(single);
    messages.erase(messages.begin());  // the empty system instruction
    json::Array array = providers::provider_messages_to_json(messages);
    BlockMeasure out;
    for (const json::Value& message : array) out.bytes += json::write_compact(message).size() + 1;
    out.tally = providers::tally_input(json::Value(json::Object{{"messages", std::move(array)}}));
    return out;
}

// The raw content of a block, every text preceded by its length, so that
// two blocks give the same bytes only when their content is the same. An
// image adds only its media type and size: they alone decide its measure.
class BlockContent {
public:
    explicit BlockContent(std::string& out) : out_(out) { out_.clear(); }

    void block(const ContextBlock& block) {
        number(block.kind.index());
        std::visit([this](const auto& b) { fields(b); }, block.kind);
    }

private:
    void number(std::uint64_t n) { out_.append(reinterpret_cast<const char*>(&n), sizeof n); }
    void text(std::string_view s) {
        number(s.size());
        out_.append(s);
    }

    void fields(const ContextBlock::System& b) { text(b.instruction); }
    void fields(const ContextBlock::ProjectInstruction& b) {
        text(b.instructions.content);
        text(b.instructions.content_hash);
        text(b.instructions.path);
        number(b.instructions.truncated ? 1 : 0);
        number(b.instructions.original_size);
    }
    void fields(const ContextBlock::UserMessage& b) {
        text(b.content);
        number(b.parts.size());
        for (const records::UserMessagePart& part : b.parts) {
            text(part.media_type);
            number(part.bytes ? part.bytes->size() : 0);
        }
    }
    void fields(const ContextBlock::AssistantResponse& b) { text(b.text); }
    void fields(const ContextBlock::ToolExchange& b) {
        number(static_cast<std::uint64_t>(b.priority));
        number(b.assistant_calls.size());
        for (const records::AssistantToolCall& call : b.assistant_calls) {
            text(call.id);
            text(call.name);
            text(call.arguments);
        }
        number(b.observations.size());
        for (const records::SingleToolObservation& observation : b.observations) {
            text(observation.call_id);
            text(observation.tool_name);
            value(observation.content);
            number(observation.is_error ? 1 : 0);
            number(observation.content_hash ? 1 : 0);
            if (observation.content_hash) text(*observation.content_hash);
        }
    }

    void value(const json::Value& v) {
        number(static_cast<std::uint64_t>(v.kind()));
        switch (v.kind()) {
            case json::Kind::Null: return;
            case json::Kind::Bool: number(v.as_bool() ? 1 : 0); return;
            case json::Kind::U64: number(v.as_u64()); return;
            case json::Kind::I64: number(static_cast<std::uint64_t>(v.as_i64())); return;
            case json::Kind::F64: number(std::bit_cast<std::uint64_t>(v.as_f64())); return;
            case json::Kind::String: text(v.as_string()); return;
            case json::Kind::Array:
                number(v.as_array().size());
                for (const json::Value& item : v.as_array()) value(item);
                return;
            case json::Kind::Object:
                number(v.as_object().size());
                for (const auto& [key, member] : v.as_object()) {
                    text(key);
                    value(member);
                }
                return;
        }
    }

    std::string& out_;
};

constexpr std::size_t kRememberedMeasures = 4'096;

BlockMeasure measure_block(const ContextBlock& block, BlockMeasures* remembered) {
    return remembered != nullptr ? remembered->of(block) : measure_block_afresh(block);
}

// The measure of a request kept up to date block by block, so that a pass
// which changes one block at a time costs the size of that block, not of
// the whole request. Its figures are exactly those of a full measure.
class RunningMeasure {
public:
    RunningMeasure(const AgentContext& context, const std::vector<ContextBlock>& blocks, const ToolDefinitions& tools,
                   BlockMeasures* remembered)
        : remembered_(remembered) {
        const json::Value body(json::Object{
            {"messages", providers::provider_messages_to_json(providers::to_provider_messages(instructions_only(context)))},
            {"tools", engine_tool_definitions_to_json(tools)},
        });
        tally_ = providers::tally_input(body);
        bytes_ = json::write_compact(body).size();
        blocks_.reserve(blocks.size());
        for (const ContextBlock& block : blocks) {
            blocks_.push_back(measure_block(block, remembered_));
            add(blocks_.back());
        }
    }

    void update(std::size_t index, const ContextBlock& block) {
        remove(blocks_[index]);
        blocks_[index] = measure_block(block, remembered_);
        add(blocks_[index]);
    }

    [[nodiscard]] ContextSizeEstimate estimate() const {
        return ContextSizeEstimate{.estimated_tokens = tally_.tokens(), .serialized_bytes = bytes_};
    }

private:
    void add(const BlockMeasure& m) {
        tally_ += m.tally;
        bytes_ += m.bytes;
    }
    void remove(const BlockMeasure& m) {
        tally_ -= m.tally;
        bytes_ -= m.bytes;
    }

    BlockMeasures* remembered_;
    providers::InputTally tally_;
    std::uint64_t bytes_ = 0;
    std::vector<BlockMeasure> blocks_;
};

std::string truncate_text(const std::string& text, std::uint64_t limit) {
    const std::uint64_t n = character_count(text);
    if (n <= limit) return text;
    const std::uint64_t head = std::max<std::uint64_t>(1, limit * 3 / 4);
    const std::uint64_t tail = head < limit ? limit - head : 0;
    const std::uint64_t omitted = n - head - tail;
    const std::size_t head_end = byte_offset_of_character(text, head);
    const std::size_t tail_start = byte_offset_of_character(text, n - tail);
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

const std::string* string_member(const json::Value& content, std::string_view key) {
    const json::Value* member = content.find(key);
    return member != nullptr ? member->if_string() : nullptr;
}

bool has_marker(const json::Value& content) { return content.find(kCompactionMarkerKey) != nullptr; }

// Replaces later identical reads of one file version by a note.
std::uint64_t deduplicate_reads(std::vector<ContextBlock>& blocks) {
    std::map<std::pair<std::string, std::string>, std::vector<json::Value>> seen;
    std::uint64_t duplicates = 0;
    for (ContextBlock& block : blocks) {
        auto* exchange = std::get_if<ContextBlock::ToolExchange>(&block.kind);
        if (exchange == nullptr) continue;
        for (records::SingleToolObservation& observation : exchange->observations) {
            if (observation.tool_name != "read_file" || observation.is_error || !observation.content_hash) continue;
            const std::string* note = string_member(observation.content, "note");
            if (note != nullptr && *note == kUnchangedReadNote) continue;
            const std::string* path = string_member(observation.content, "path");
            if (path == nullptr) continue;
            json::Object signature;
            for (std::string_view key : {"content", "start_line", "end_line", "total_lines", "truncated"}) {
                const json::Value* v = observation.content.find(key);
                signature.set(std::string(key), v != nullptr ? *v : json::Value());
            }
            auto& signatures = seen[{*path, *observation.content_hash}];
            const json::Value signature_value(std::move(signature));
            if (std::ranges::find(signatures, signature_value) == signatures.end()) {
                signatures.push_back(signature_value);
                continue;
            }
            observation.content = json::Value(json::Object{{"content_hash", *observation.content_hash},
                                                           {"note", std::string(kUnchangedReadNote)},
                                                           {"path", *path}});
            ++duplicates;
        }
    }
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
        bool changed = false;
        for (records::SingleToolObservation& observation : exchange->observations) {
            if (observation.is_error) continue;
            if (round.skip_protected_and_marked && has_marker(observation.content)) continue;
            if (json::write_compact(observation.content).size() <= round.threshold) continue;
            observation.content = shorten_tool_output(std::move(observation.content), round.limit);
            ++stats.tool_outputs_compacted;
            changed = true;
        }
        // A block in which nothing changed measures as before.
        if (!changed) continue;
        measure.update(i, blocks[i]);
        if (within_headroom(measure.estimate(), budget)) return true;
    }
    return false;
}

}  // namespace

BlockMeasures::Measure BlockMeasures::of(const ContextBlock& block) {
    BlockContent(content_).block(block);
    HH_ALIGNAS(16) const highwayhash::HH_U64 key[2] = {0, 0};
    const std::uint64_t hash = highwayhash::SipHash13(key, content_.data(), content_.size());
    if (auto it = remembered_.find(hash); it != remembered_.end() && it->second.content_bytes == content_.size()) {
        return it->second.measure;
    }
    const Measure measure = measure_block_afresh(block);
    if (remembered_.size() >= kRememberedMeasures) remembered_.clear();
    remembered_[hash] = Remembered{.content_bytes = content_.size(), .measure = measure};
    if (content_.capacity() > (std::size_t{1} << 20)) std::string().swap(content_);
    return measure;
}

ContextSizeEstimate estimate_context_usage(const AgentContext& context, const std::vector<ContextBlock>& blocks,
                                           const ToolDefinitions& tools, BlockMeasures* remembered) {
    // Block by block pays only with measures to take from memory; without,
    // one measure of the whole request is cheaper.
    if (remembered != nullptr) return RunningMeasure(context, blocks, tools, remembered).estimate();
    AgentContext scratch = instructions_only(context);
    scratch.blocks = blocks;
    return measure_provider_input(providers::to_provider_messages(scratch), tools).value_or(ContextSizeEstimate{});
}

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
    CompactedBlocks out{.blocks = context.blocks, .stats = {}, .estimate = {}};
    out.stats.duplicate_observations_eliminated = deduplicate_reads(out.blocks);

    RunningMeasure measure(context, out.blocks, tools, remembered);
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
    return out;
}

json::Value shorten_tool_output(json::Value value, std::uint64_t limit) {
    json::Value truncated = truncate_json_value(std::move(value), limit);
    if (json::Object* object = truncated.if_object()) {
        object->set(std::string(kCompactionMarkerKey), std::string(kShortenedOutputNote));
        return truncated;
    }
    return json::Value(json::Object{{std::string(kCompactionMarkerKey), std::string(kShortenedOutputNote)},
                                    {"summary", std::move(truncated)}});
}

json::Value truncate_json_value(json::Value value, std::uint64_t limit) {
    switch (value.kind()) {
        case json::Kind::String:
            return json::Value(truncate_text(value.as_string(), limit));
        case json::Kind::Array: {
            json::Array& items = value.as_array();
            if (items.size() <= kMaxWholeArray) {
                for (json::Value& item : items) item = truncate_json_value(std::move(item), limit);
                return value;
            }
            json::Array out;
            out.reserve(kArrayHead + 1 + kArrayTail);
            for (std::size_t i = 0; i < kArrayHead; ++i) out.push_back(truncate_json_value(std::move(items[i]), limit));
            out.emplace_back(json::Object{{"context_compaction", "items omitted"},
                                          {"omitted_count", static_cast<std::uint64_t>(
                                                                items.size() - kArrayHead - kArrayTail)}});
            for (std::size_t i = items.size() - kArrayTail; i < items.size(); ++i) {
                out.push_back(truncate_json_value(std::move(items[i]), limit));
            }
            return json::Value(std::move(out));
        }
        case json::Kind::Object:
            for (auto& [key, member] : value.as_object()) member = truncate_json_value(std::move(member), limit);
            return value;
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
