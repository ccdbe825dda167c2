#include "records/context_records.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace records {

bool operator==(const UserMessagePart& a, const UserMessagePart& b) {
    if (a.media_type != b.media_type) return false;
    if (a.bytes == b.bytes) return true;
    if (!a.bytes || !b.bytes) return false;
    return *a.bytes == *b.bytes;
}

std::string ProjectInstructions::serialize() const { return json::write_compact(*this); }

std::string AssistantToolCall::serialize() const { return json::write_compact(*this); }

std::string SingleToolObservation::serialize() const { return json::write_compact(*this); }

std::string ContextBlock::serialize() const { return json::write_compact(*this); }

std::string AgentContext::serialize() const { return json::write_compact(*this); }

}  // namespace records

namespace json {

namespace {

using records::ContextBlock;

// Reads the body of the kind at `index` into that alternative.
template <std::size_t I = 0>
bool read_block_body(std::size_t index, Value&& body, ContextBlock::Kind& out, ValueCtx& ctx) {
    if constexpr (I == std::variant_size_v<ContextBlock::Kind>) {
        // The tag reader hands out only indices of known kinds.
        return ctx.fail("unknown context block kind");
    } else {
        if (index != I) return read_block_body<I + 1>(index, std::move(body), out, ctx);
        std::variant_alternative_t<I, ContextBlock::Kind> alternative{};
        if (!Codec<decltype(alternative)>::read_value(std::move(body), alternative, ctx)) return false;
        out = std::move(alternative);
        return true;
    }
}

static_assert(std::variant_size_v<ContextBlock::Kind> == records::kContextBlockKinds.size());

}  // namespace

bool Codec<ContextBlock>::read_value(Value&& v, ContextBlock& out, ValueCtx& ctx) {
    TaggedContent tagged;
    if (!read_tagged_value(std::move(v), records::kContextBlockKinds, tagged, ctx)) return false;
    return read_block_body(tagged.index, std::move(tagged.content), out.kind, ctx);
}

void Codec<ContextBlock>::write(Writer& w, const ContextBlock& block) {
    w.begin_object();
    w.key(records::kContextBlockKinds[block.kind.index()]);
    std::visit([&](const auto& body) { Codec<std::remove_cvref_t<decltype(body)>>::write(w, body); }, block.kind);
    w.end_object();
}

Value Codec<ContextBlock>::to_value(const ContextBlock& block) {
    Value body = std::visit([](const auto& b) { return Codec<std::remove_cvref_t<decltype(b)>>::to_value(b); },
                            block.kind);
    Object wrapper;
    wrapper.set(std::string(records::kContextBlockKinds[block.kind.index()]), std::move(body));
    return Value(std::move(wrapper));
}

}  // namespace json
