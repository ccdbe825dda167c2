/*
 * Works out how large a request a context makes, block by block, and remembers the measures so
 * that unchanged blocks are not measured again. A history block is first compared with the copy
 * kept for its place, then looked up by a hash of its raw content, and only then turned into
 * provider messages and measured. Instructions and tools form a base that is measured as one.
 * RunningMeasure adds the base and the blocks into a sum that can be corrected when one block
 * changes.
 */
#include "context/block_measures.hpp"

#include <highwayhash/sip_hash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <variant>

#include "context/block_identity.hpp"
#include "json/json.hpp"
#include "providers/chat_messages.hpp"

namespace context {

namespace {

using records::AgentContext;
using records::ContextBlock;
using Measure = BlockMeasures::Measure;

// Bounds the map keyed by hash. Reaching it costs only time, because a forgotten block is simply
// measured again.
constexpr std::size_t kRememberedMeasures = 4'096;

AgentContext instructions_only(const AgentContext& context) {
    return AgentContext{.system_instruction = context.system_instruction,
                        .project_instructions = context.project_instructions,
                        .blocks = {}};
}

// The block's messages are measured one at a time as they are made: no
// copy of the block or list of its messages is built, and no content is
// written out only to be measured.
Measure measure_block_afresh(const ContextBlock& block) {
    Measure out;
    std::string text;
    providers::ProviderMessage answer;
    providers::visit_block_messages(block, answer, [&](const providers::ProviderMessage& message) {
        const providers::MessageSize size = providers::message_size(message, text);
        // Each message adds one byte beyond its body, so three messages add their bodies plus 3,
        // and block sizes can be summed directly.
        out.bytes += size.body_bytes + 1;
        providers::role_part(out.parts, message.role) += size.direct;
        out.tally += providers::tally_provider_message(message);
    });
    return out;
}

// Measures a request that has no blocks, so that instructions and tools are counted once and the
// blocks' measures can be added on top.
Measure measure_base_afresh(const AgentContext& context, const ToolDefinitions& tools) {
    const std::vector<providers::ProviderMessage> messages = providers::to_provider_messages(instructions_only(context));
    // A measure never fails; its tally is needed whole, not only its tokens.
    return Measure{.tally = providers::tally_provider_input(messages, tools),
                   .bytes = measure_provider_input(messages, tools).value_or(ContextSizeEstimate{}).serialized_bytes,
                   .parts = providers::request_parts(messages, tools)};
}

// SipHash-1-3 of bytes fed in pieces, as of the pieces joined. Small pieces
// gather in a buffer; a large text goes in where it lies.
class StreamingHash {
public:
    void add(const char* bytes, std::size_t size) {
        total_ += size;
        // A piece that fits is only gathered. With 4,090 bytes held, a piece of 6 still fits,
        // while one of 8 goes on below.
        if (size <= sizeof buffer_ - filled_) {
            std::memcpy(buffer_ + filled_, bytes, size);
            filled_ += size;
            return;
        }
        // Whole packets of the buffer, then of the piece; what remains of
        // the packet in hand waits in the buffer.
        const std::size_t head = std::min(size, (kPacket - filled_ % kPacket) % kPacket);
        // Tops the buffer up to a packet boundary: 4,090 held is 2 past one, so 6 bytes go in and
        // make 4,096. The buffer size is a multiple of the packet size, so this cannot overrun it.
        std::memcpy(buffer_ + filled_, bytes, head);
        filled_ += head;
        bytes += head;
        size -= head;
        // Empties the buffer before the rest of the piece is hashed, which keeps the bytes in
        // order and frees the start of the buffer for the tail.
        hash_buffered(filled_);
        for (; size >= kPacket; bytes += kPacket, size -= kPacket) state_.Update(bytes);
        // Fewer than 8 bytes are left by now.
        std::memcpy(buffer_, bytes, size);
        filled_ = size;
    }

    [[nodiscard]] std::uint64_t total() const { return total_; }

    // Leaves 0 to 7 bytes for the padded last packet, which also takes in the total length. This
    // changes the state, so it is called once, after the last add.
    std::uint64_t finish() {
        hash_buffered(filled_ - filled_ % kPacket);
        highwayhash::PaddedUpdate(total_, buffer_, filled_, &state_);
        return state_.Finalize();
    }

private:
    static constexpr std::size_t kPacket = 8;

    // Hashes the first `bytes` (whole packets) of the buffer and moves the
    // rest to its start.
    void hash_buffered(std::size_t bytes) {
        for (std::size_t at = 0; at < bytes; at += kPacket) state_.Update(buffer_ + at);
        // When no whole packet was held, source and target are the same bytes, which memmove
        // allows and memcpy does not.
        std::memmove(buffer_, buffer_ + bytes, filled_ - bytes);
        filled_ -= bytes;
    }

    // A fixed key: the hashes are compared within one process only.
    static constexpr highwayhash::HH_U64 kKey[2] = {0, 0};
    highwayhash::SipHash13State state_{kKey};
    char buffer_[4096];  // not cleared: only what was added is read
    std::size_t filled_ = 0;
    std::uint64_t total_ = 0;
};

// The raw content of a block, every text preceded by its length, so that
// two hash alike only when their content is the same. An image adds only its
// media type and size: they alone decide its measure.
class RawContent {
public:
    explicit RawContent(StreamingHash& out) : out_(out) {}

    void block(const ContextBlock& block) {
        // The kind goes first, so a system instruction and an assistant response with the same
        // words hash apart.
        number(block.kind.index());
        // The held alternative selects its fields() overload. A new field that affects a block's
        // measure must be fed in there as well, or blocks differing only in that field would share
        // one measure.
        std::visit([this](const auto& b) { fields(b); }, block.kind);
    }

private:
    // The machine's own byte order will do, as the hashes are not compared outside the process.
    void number(std::uint64_t n) { out_.add(reinterpret_cast<const char*>(&n), sizeof n); }
    // The length marks where a text ends: "ab" then "c" feeds 2, ab, 1, c, while "a" then "bc"
    // feeds 1, a, 2, bc.
    void text(std::string_view s) {
        number(s.size());
        out_.add(s.data(), s.size());
    }

    void instructions(const records::ProjectInstructions& i) {
        text(i.content);
        text(i.content_hash);
        text(i.path);
        number(i.truncated ? 1 : 0);
        number(i.original_size);
    }

    void fields(const ContextBlock::System& b) { text(b.instruction); }
    void fields(const ContextBlock::ProjectInstruction& b) { instructions(b.instructions); }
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
            content(observation.content);
            number(observation.is_error ? 1 : 0);
            // The flag keeps a missing hash apart from one that is present but empty.
            number(observation.content_hash ? 1 : 0);
            if (observation.content_hash) text(*observation.content_hash);
        }
    }

    // A result held as text hashes apart from every value (its kind is
    // none of theirs): the same result held either way is measured twice
    // at most, never mistaken for another.
    void content(const records::ToolContent& c) {
        if (const json::Value* tree = c.tree()) return value(*tree);
        number(kHeldAsText);
        text(c.text());
    }
    static constexpr std::uint64_t kHeldAsText = 0x100;

    void value(const json::Value& v) {
        // The kind keeps equal bits apart, such as true, an unsigned 1 and a signed 1.
        number(static_cast<std::uint64_t>(v.kind()));
        switch (v.kind()) {
            case json::Kind::Null: return;
            case json::Kind::Bool: number(v.as_bool() ? 1 : 0); return;
            case json::Kind::U64: number(v.as_u64()); return;
            case json::Kind::I64: number(static_cast<std::uint64_t>(v.as_i64())); return;
            // Hashing the bits separates 0.0 from -0.0, which compare equal but are written
            // differently.
            case json::Kind::F64: number(std::bit_cast<std::uint64_t>(v.as_f64())); return;
            case json::Kind::String: text(v.as_string()); return;
            case json::Kind::Array:
                // The count shows where nesting ends: [[1],2] feeds counts 2 and 1, [[1,2]] feeds
                // 1 and 2.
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

    StreamingHash& out_;
};

Measure measure_block(const ContextBlock& block, BlockMeasures* remembered) {
    return remembered != nullptr ? remembered->of(block) : measure_block_afresh(block);
}

}  // namespace

// Looks a block up by its content hash. The number of bytes hashed must match as well, so a
// collision between contents of different lengths counts as a miss, and the newer block then takes
// over the entry.
Measure BlockMeasures::of(const ContextBlock& block) {
    StreamingHash content;
    RawContent(content).block(block);
    const std::uint64_t bytes = content.total();
    const std::uint64_t hash = content.finish();
    if (auto it = remembered_.find(hash); it != remembered_.end() && it->second.content_bytes == bytes) {
        return it->second.measure;
    }
    const Measure measure = measure_block_afresh(block);
    // Clears the whole map rather than choosing entries to drop. Measures are handed out by value,
    // so no caller is left with a reference into it.
    if (remembered_.size() >= kRememberedMeasures) remembered_.clear();
    remembered_[hash] = Remembered{.content_bytes = bytes, .measure = measure};
    return measure;
}

// Comparing with the copy kept for this place spares hashing the block. An empty place or a
// changed block falls back to the lookup by hash.
Measure BlockMeasures::at(std::size_t place, const ContextBlock& block) {
    if (place < placed_.size() && placed_[place].block && written_alike(*placed_[place].block, block)) {
        return placed_[place].measure;
    }
    const Measure measure = of(block);
    // Grown before the reference below is taken, since resizing can move the elements.
    if (place >= placed_.size()) placed_.resize(place + 1);
    Placed& placed = placed_[place];
    // The old copy goes first, so that its bytes no longer count against the total when the new
    // one is checked. A block over either limit leaves the place empty and is looked up by hash
    // next time.
    forget(placed);
    const std::uint64_t copied = copied_bytes(block, measure);
    if (copied <= kPlacedBlockBytes && placed_bytes_ + copied <= kPlacedTotalBytes) {
        placed.block = block;
        placed.measure = measure;
        placed.copied_bytes = copied;
        placed_bytes_ += copied;
    }
    return measure;
}

// Approximates the text a kept copy holds, for use against the limits. A tool exchange counts its
// calls and observation labels but not the result contents: an id of 5 bytes, a name of 4 and
// arguments of 20 add 29.
std::uint64_t BlockMeasures::copied_bytes(const ContextBlock& block, const Measure& measure) {
    const auto* exchange = std::get_if<ContextBlock::ToolExchange>(&block.kind);
    if (exchange == nullptr) return measure.bytes;
    std::uint64_t bytes = 0;
    for (const records::AssistantToolCall& call : exchange->assistant_calls) {
        bytes += call.id.size() + call.name.size() + call.arguments.size();
    }
    for (const records::SingleToolObservation& observation : exchange->observations) {
        bytes += observation.call_id.size() + observation.tool_name.size() + observation.content_hash.value_or("").size();
    }
    return bytes;
}

void BlockMeasures::history_holds(std::size_t count) {
    // Shrinking the vector alone would drop the copies yet leave their bytes in the total. With 5
    // places and a count of 3, places 3 and 4 are given up first.
    for (std::size_t place = count; place < placed_.size(); ++place) forget(placed_[place]);
    if (count < placed_.size()) placed_.resize(count);
}

void BlockMeasures::forget(Placed& placed) {
    // An emptied place keeps its old byte count, so the check stops a second call from subtracting
    // it again.
    if (placed.block) placed_bytes_ -= placed.copied_bytes;
    placed.block.reset();
}

BlockMeasures::OfferedTools::OfferedTools(BlockMeasures& measures, const ToolDefinitions& tools,
                                          std::string_view written)
    : measures_(measures) {
    // The tools are known by their address, so the written text serves only base() calls given
    // this very object, not an equal copy of it.
    measures_.offered_ = Offered{.tools = &tools, .written = written};
}

// Without this, another list later placed at the same address could be taken for the one offered.
// It resets to no offer rather than an earlier one, so these scopes do not nest.
BlockMeasures::OfferedTools::~OfferedTools() { measures_.offered_ = Offered{}; }

Measure BlockMeasures::base(const AgentContext& context, const ToolDefinitions& tools) {
    const bool offered = offered_.tools == &tools;
    const auto same_tools = [&] {
        // Definitions written alike measure alike, whatever their trees.
        if (offered && base_->tools_written) return *base_->tools_written == offered_.written;
        // Without a written text on both sides, the definitions themselves are compared. Equality
        // has to be settled first, because numbers_alike walks both trees in step and relies on
        // their having the same shape.
        if (base_->tools != tools) return false;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            if (!numbers_alike(base_->tools[i].parameters, tools[i].parameters)) return false;
        }
        return true;
    };
    // The tools are compared last: the lambda reads base_ unchecked, and it is skipped when the
    // instructions already differ.
    if (base_ && base_->system_instruction == context.system_instruction &&
        base_->project_instructions == context.project_instructions && same_tools()) {
        return base_->measure;
    }
    // A single base is kept, so a change to the instructions or tools replaces it.
    base_ = Base{.system_instruction = context.system_instruction,
                 .project_instructions = context.project_instructions,
                 .tools = tools,
                 .tools_written = offered ? std::optional<std::string>(offered_.written) : std::nullopt,
                 .measure = measure_base_afresh(context, tools)};
    return base_->measure;
}

RunningMeasure::RunningMeasure(const AgentContext& context, const std::vector<ContextBlock>& blocks,
                               const ToolDefinitions& tools, BlockMeasures* remembered, Placement placement)
    : remembered_(remembered) {
    add(remembered != nullptr ? remembered->base(context, tools) : measure_base_afresh(context, tools));
    blocks_.reserve(blocks.size());
    // Places describe the history alone. Another list measured by place would overwrite the copies
    // kept for the history, and the next step would find few matches.
    const bool in_place = remembered != nullptr && placement == Placement::History;
    if (in_place) remembered->expect_history(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks_.push_back(in_place ? remembered->at(i, blocks[i]) : measure_block(blocks[i], remembered_));
        add(blocks_.back());
    }
    // A history that has become shorter gives up the copies beyond its new end.
    if (in_place) remembered->history_holds(blocks.size());
}

// Swaps one block's share of the sum: with a sum of 1,000 bytes, a block going from 100 to 40
// leaves 940. The index must lie within the blocks given at construction, as it is not checked.
// The new block is looked up by hash, so the copies kept by place stay as they are.
void RunningMeasure::update(std::size_t index, const ContextBlock& block) {
    remove(blocks_[index]);
    blocks_[index] = measure_block(block, remembered_);
    add(blocks_[index]);
}

ContextSizeEstimate estimate_context_usage(const AgentContext& context, const std::vector<ContextBlock>& blocks,
                                           const ToolDefinitions& tools, BlockMeasures* remembered) {
    // Block by block pays only with measures to take from memory; without,
    // one measure of the whole request is cheaper.
    if (remembered != nullptr) return RunningMeasure(context, blocks, tools, remembered).estimate();
    // The conversion takes a whole context, so the given blocks are put into a copy of the
    // instructions; the blocks of `context` itself are not read.
    AgentContext scratch = instructions_only(context);
    scratch.blocks = blocks;
    return measure_provider_input(providers::to_provider_messages(scratch), tools).value_or(ContextSizeEstimate{});
}

}  // namespace context
