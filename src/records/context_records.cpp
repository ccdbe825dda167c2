/*
 * Builds, compares and serializes the records that make up a model's context. Tool content can be
 * held as a JSON tree, as compact JSON text, or as both; its methods use whichever form is at hand
 * and convert when the other is needed. Both forms sit behind shared pointers, so copies share
 * them. The codecs at the end read and write a context block as an object with one key, the name
 * of its kind. That name is looked up by the variant's index, so the list of names and the variant
 * must keep the same order.
 */
#include "records/context_records.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace records {

bool operator==(const UserMessagePart& a, const UserMessagePart& b) {
    if (a.media_type != b.media_type) return false;
    // The same pointer, or none on both sides, settles it without comparing contents. Past the
    // next line both pointers are set and may be followed.
    if (a.bytes == b.bytes) return true;
    if (!a.bytes || !b.bytes) return false;
    return *a.bytes == *b.bytes;
}

namespace {

// Lets tree() return a valid address for content that holds neither tree nor text.
const json::Value kNullContent;

}  // namespace

// The text must be compact JSON: value() parses it and write() copies it into the output as it is.
// The length comes from size, not from a terminator.
ToolContent ToolContent::compact_text(std::shared_ptr<const char> text, std::size_t size) {
    ToolContent out;
    out.text_ = std::move(text);
    out.text_size_ = size;
    return out;
}

ToolContent ToolContent::with_compact_text(json::Value value) {
    ToolContent out(std::move(value));
    // Written into room of exactly its size, counted first: the text is
    // kept as long as the result stays whole in the context, and a buffer
    // grown by doubling would hold up to twice that.
    std::string room;
    room.reserve(json::compact_size(*out.tree_));
    auto text = std::make_shared<const std::string>(json::write_compact(*out.tree_, std::move(room)));
    out.text_size_ = text->size();
    // Points at the characters but shares ownership of the whole string, which lives as long as a
    // copy of this pointer does.
    out.text_ = std::shared_ptr<const char>(text, text->data());
    return out;
}

// Null means the content is held as text alone; the caller then has to go through value() or
// compact().
const json::Value* ToolContent::tree() const {
    if (held_as_text()) return nullptr;
    return tree_ ? tree_.get() : &kNullContent;
}

json::Value ToolContent::value() const {
    // Each call gives a separate value: a copy of the tree, or a fresh parse when there is only
    // text.
    if (!held_as_text()) return *tree();
    // The text was written from a value, so it reads back.
    auto read = json::parse_value(text());
    return read ? std::move(*read) : json::Value();
}

json::Value ToolContent::into_value() && {
    if (held_as_text() || !tree_) return value();
    // Another holder keeps its bytes: it gets no moved-from tree.
    if (tree_.use_count() > 1) return *tree_;
    // The tree has no other holder, so it can be moved out. The text goes with it, or the emptied
    // content would still write its old value.
    json::Value out = std::move(*tree_);
    tree_.reset();
    text_.reset();
    text_size_ = 0;
    return out;
}

std::string ToolContent::compact(std::string buffer) const {
    // Tests the text itself, so content holding both forms reuses its text instead of writing the
    // tree again.
    if (text_ == nullptr) return json::write_compact(*tree(), std::move(buffer));
    buffer.assign(text());
    return buffer;
}

std::size_t ToolContent::compact_size() const { return text_ != nullptr ? text_size_ : json::compact_size(*tree()); }

void ToolContent::write(json::Writer& w) const {
    // The stored text has the compact layout and fits no other. For another layout, content held
    // as text alone is parsed first and then written.
    if (text_ != nullptr && w.layout() == json::Layout::Compact) {
        w.raw(text());
    } else if (held_as_text()) {
        w.value(value());
    } else {
        w.value(*tree());
    }
}

std::shared_ptr<const void> ToolContent::held() const {
    if (held_as_text()) return text_;
    return tree_;
}

bool operator==(const ToolContent& a, const ToolContent& b) {
    if (!a.held_as_text() && !b.held_as_text()) return a.tree_ == b.tree_ || *a.tree() == *b.tree();
    if (a.held_as_text() && b.held_as_text()) {
        return (a.text_ == b.text_ && a.text_size_ == b.text_size_) || a.text() == b.text();
    }
    // One side has only text, so both are compared as compact text, written from the tree where
    // there is none.
    return a.compact() == b.compact();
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
    // Ends the recursion. The branch must be chosen at compile time, since the variant has no
    // alternative at this index.
    if constexpr (I == std::variant_size_v<ContextBlock::Kind>) {
        // The tag reader hands out only indices of known kinds.
        return ctx.fail("unknown context block kind");
    } else {
        // Turns a runtime index into a type: for index 2, the steps for 0 and 1 pass the body on
        // unread and the step for 2 reads it.
        if (index != I) return read_block_body<I + 1>(index, std::move(body), out, ctx);
        std::variant_alternative_t<I, ContextBlock::Kind> alternative{};
        // Read into a local first, so a failed read leaves the caller's block unchanged.
        if (!Codec<decltype(alternative)>::read_value(std::move(body), alternative, ctx)) return false;
        out = std::move(alternative);
        return true;
    }
}

// Catches a kind added on one side only. It compares counts, so two names in swapped order would
// still pass.
static_assert(std::variant_size_v<ContextBlock::Kind> == records::kContextBlockKinds.size());

}  // namespace

bool Codec<records::ToolContent>::read_text(TextReader& r, records::ToolContent& out) {
    Value value;
    if (!Codec<Value>::read_text(r, value)) return false;
    out = records::ToolContent(std::move(value));
    return true;
}

bool Codec<records::ToolContent>::read_value(Value&& v, records::ToolContent& out, ValueCtx& ctx) {
    Value value;
    if (!Codec<Value>::read_value(std::move(v), value, ctx)) return false;
    out = records::ToolContent(std::move(value));
    return true;
}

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

// Same shape as the plain writer, but the body's keys come in key order; the wrapper has a single
// key and needs no sorting.
void KeyOrder<ContextBlock>::write(Writer& w, const ContextBlock& block) {
    w.begin_object();
    w.key(records::kContextBlockKinds[block.kind.index()]);
    std::visit([&](const auto& body) { write_in_key_order(w, body); }, block.kind);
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
