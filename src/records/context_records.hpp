#pragma once
// The conversation history the model sees, and the token usage of a model
// call.
//
// The compact text of a block is hashed (context fingerprint) and quoted in
// summary requests, so the direct writers here are fixed down to the byte.
// The generic-value forms go into journal payloads and are read back by
// session recovery.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "records/enums.hpp"

namespace records {

// A snapshot of one AGENTS.md file.
struct ProjectInstructions {
    std::string content;
    std::string content_hash;  // SHA-256, lowercase hex
    std::string path;          // '/' as separator
    bool truncated = false;
    std::uint64_t original_size = 0;  // bytes

    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const ProjectInstructions&, const ProjectInstructions&) = default;
};

struct AssistantToolCall {
    std::string id;
    std::string name;
    // Exactly as the model produced it; never parsed, so it may not be JSON.
    std::string arguments;

    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const AssistantToolCall&, const AssistantToolCall&) = default;
};

// A tool's result as the context holds it. One made in this process is
// its generic value, with its compact text beside it when a tool or
// compaction made it (with_compact_text). One restored from the journal is
// held as its compact text alone, shared and never changed, which is what
// the request body, the block's compact text and the journal take of it:
// the tree is read back only where something looks inside. Either way
// every writer gives the same bytes.
//
// The value is shared too and never changed once held: a result goes into
// the context, the event that journals it and the blocks a step measures,
// and copying it is then a count, not a copy of a large tree. Whatever
// holds one content holds the same bytes for as long as it holds it, which
// is what lets a turn keep the text it wrote of a result for the next step.
class ToolContent {
public:
    ToolContent() = default;
    // Not explicit: every tool makes its result as a value.
    ToolContent(json::Value value) : tree_(std::make_shared<json::Value>(std::move(value))) {}

    // Held as `size` bytes at `text`, which must be what json::write_compact
    // gives of a value.
    static ToolContent compact_text(std::shared_ptr<const char> text, std::size_t size);
    // Held as the value and, beside it, its compact text, written once: a
    // new result is written whole into its journal record, its
    // notifications and every checkpoint while it stays in the context, and
    // each of those then copies the text instead of escaping it again.
    static ToolContent with_compact_text(json::Value value);

    // Held as text alone (the value is read back where it is looked into).
    [[nodiscard]] bool held_as_text() const { return text_ != nullptr && tree_ == nullptr; }
    // The value held; nullptr when held as text alone.
    [[nodiscard]] const json::Value* tree() const;
    // The compact text held; empty when held as a value alone.
    [[nodiscard]] std::string_view text() const { return {text_.get(), text_size_}; }
    // The generic value: a copy of the one held, or read back from the text.
    [[nodiscard]] json::Value value() const;
    // The value, moved out when nothing else holds it.
    [[nodiscard]] json::Value into_value() &&;
    // The compact text, written into `buffer` (emptied first, capacity kept).
    [[nodiscard]] std::string compact(std::string buffer = {}) const;
    [[nodiscard]] std::size_t compact_size() const;
    void write(json::Writer& w) const;

    // What is held, kept alive by the pointer returned; the same for every
    // copy of this content, and for no other content while it is kept.
    [[nodiscard]] std::shared_ptr<const void> held() const;

    // Equal values, whichever way each is held.
    friend bool operator==(const ToolContent& a, const ToolContent& b);

private:
    std::shared_ptr<json::Value> tree_;  // null when held as text alone, or for a null value
    std::shared_ptr<const char> text_;   // null when held as a value alone
    std::size_t text_size_ = 0;
};

struct SingleToolObservation {
    std::string call_id;
    std::string tool_name;
    ToolContent content;  // null is a valid result
    bool is_error = false;
    std::optional<std::string> content_hash;  // written as null when absent, never left out

    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const SingleToolObservation&, const SingleToolObservation&) = default;
};

// Token usage of one model call or of a whole turn. The prompt and
// completion counts are always written (null when unknown); the other three
// only when known.
struct DetailedUsage {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<std::uint64_t> cached_prompt_tokens;
    std::optional<std::uint64_t> reasoning_tokens;
    std::optional<std::uint64_t> total_tokens;

    friend bool operator==(const DetailedUsage&, const DetailedUsage&) = default;
};

// One image input of a user message. The bytes are shared, never copied,
// because contexts are copied several times per model call.
struct UserMessagePart {
    std::string media_type;  // "image/png", ...
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;

    // Equal content, whether or not the buffer is the same one.
    friend bool operator==(const UserMessagePart& a, const UserMessagePart& b);
};

// One entry of the history. Written as {"Kind": {...fields...}}; read from a
// generic value only (journal payloads), the body in object form only.
struct ContextBlock {
    struct System {
        std::string instruction;
        friend bool operator==(const System&, const System&) = default;
    };
    struct ProjectInstruction {
        ProjectInstructions instructions;
        friend bool operator==(const ProjectInstruction&, const ProjectInstruction&) = default;
    };
    struct UserMessage {
        std::string content;
        // Held in memory only: not written, and a message read back has none,
        // so image inputs do not survive the journal.
        std::vector<UserMessagePart> parts;
        friend bool operator==(const UserMessage&, const UserMessage&) = default;
    };
    struct AssistantResponse {
        std::string text;
        friend bool operator==(const AssistantResponse&, const AssistantResponse&) = default;
    };
    struct ToolExchange {
        std::vector<AssistantToolCall> assistant_calls;
        std::vector<SingleToolObservation> observations;
        ContextPriority priority = ContextPriority::Normal;
        friend bool operator==(const ToolExchange&, const ToolExchange&) = default;
    };

    // Alternatives in the order of kContextBlockKinds.
    using Kind = std::variant<System, ProjectInstruction, UserMessage, AssistantResponse, ToolExchange>;
    Kind kind;

    // Compact text, one key (the kind) holding the fields in declaration order.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const ContextBlock&, const ContextBlock&) = default;
};

// The JSON names of the block kinds, in declaration order; a refused name
// lists them in this order.
inline constexpr std::array<std::string_view, 5> kContextBlockKinds{
    "System", "ProjectInstruction", "UserMessage", "AssistantResponse", "ToolExchange"};

// The model input before it becomes a chat request. Only ever written (the
// turn hashes it to fingerprint the model input).
struct AgentContext {
    std::string system_instruction;
    std::optional<ProjectInstructions> project_instructions;  // the workspace root's; null when absent
    std::vector<ContextBlock> blocks;                         // oldest first

    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const AgentContext&, const AgentContext&) = default;
};

}  // namespace records

template <>
struct json::Schema<records::ProjectInstructions> {
    using T = records::ProjectInstructions;
    static constexpr std::string_view name = "ProjectInstructions";
    static constexpr auto fields = std::make_tuple(
        json::required("content", &T::content),
        json::required("content_hash", &T::content_hash),
        json::required("path", &T::path),
        json::required("truncated", &T::truncated),
        json::required("original_size", &T::original_size));
};

template <>
struct json::Schema<records::AssistantToolCall> {
    using T = records::AssistantToolCall;
    static constexpr std::string_view name = "AssistantToolCall";
    static constexpr auto fields = std::make_tuple(
        json::required("id", &T::id),
        json::required("name", &T::name),
        json::required("arguments", &T::arguments));
};

// Read and written as the generic value it holds.
template <>
struct json::Codec<records::ToolContent> {
    static std::string expecting() { return Codec<Value>::expecting(); }
    static bool read_text(TextReader& r, records::ToolContent& out);
    static bool read_value(Value&& v, records::ToolContent& out, ValueCtx& ctx);
    static void write(Writer& w, const records::ToolContent& content) { content.write(w); }
    static Value to_value(const records::ToolContent& content) { return content.value(); }
};

// Held as text, the content is what writing its value gives.
template <>
struct json::KeyOrder<records::ToolContent> {
    static void write(Writer& w, const records::ToolContent& content) { content.write(w); }
};

template <>
struct json::Schema<records::SingleToolObservation> {
    using T = records::SingleToolObservation;
    static constexpr std::string_view name = "SingleToolObservation";
    static constexpr auto fields = std::make_tuple(
        json::required("call_id", &T::call_id),
        json::required("tool_name", &T::tool_name),
        json::required("content", &T::content),
        json::required("is_error", &T::is_error),
        json::optional("content_hash", &T::content_hash));
};

// Optional, not defaulted: the positional form must give all five elements.
template <>
struct json::Schema<records::DetailedUsage> {
    using T = records::DetailedUsage;
    static constexpr std::string_view name = "DetailedUsage";
    static constexpr auto fields = std::make_tuple(
        json::optional("prompt_tokens", &T::prompt_tokens),
        json::optional("completion_tokens", &T::completion_tokens),
        json::optional("cached_prompt_tokens", &T::cached_prompt_tokens).omit_if_absent(),
        json::optional("reasoning_tokens", &T::reasoning_tokens).omit_if_absent(),
        json::optional("total_tokens", &T::total_tokens).omit_if_absent());
};

// The bodies of the block kinds. Their names never show in a refusal: the
// tag reader turns away every body that is not an object before the body's
// own reader sees it.
template <>
struct json::Schema<records::ContextBlock::System> {
    using T = records::ContextBlock::System;
    static constexpr std::string_view name = "System";
    static constexpr auto fields = std::make_tuple(json::required("instruction", &T::instruction));
};

template <>
struct json::Schema<records::ContextBlock::ProjectInstruction> {
    using T = records::ContextBlock::ProjectInstruction;
    static constexpr std::string_view name = "ProjectInstruction";
    static constexpr auto fields = std::make_tuple(json::required("instructions", &T::instructions));
};

// `parts` is deliberately not declared: it has no JSON form.
template <>
struct json::Schema<records::ContextBlock::UserMessage> {
    using T = records::ContextBlock::UserMessage;
    static constexpr std::string_view name = "UserMessage";
    static constexpr auto fields = std::make_tuple(json::required("content", &T::content));
};

template <>
struct json::Schema<records::ContextBlock::AssistantResponse> {
    using T = records::ContextBlock::AssistantResponse;
    static constexpr std::string_view name = "AssistantResponse";
    static constexpr auto fields = std::make_tuple(json::required("text", &T::text));
};

template <>
struct json::Schema<records::ContextBlock::ToolExchange> {
    using T = records::ContextBlock::ToolExchange;
    static constexpr std::string_view name = "ToolExchange";
    static constexpr auto fields = std::make_tuple(
        json::required("assistant_calls", &T::assistant_calls),
        json::required("observations", &T::observations),
        json::required("priority", &T::priority));
};

// The externally tagged choice: the tag through json::read_tagged_value, the
// body through its record. Only the value road exists; nothing reads blocks
// straight from text.
template <>
struct json::Codec<records::ContextBlock> {
    static std::string expecting() { return "enum ContextBlock"; }
    static bool read_value(Value&& v, records::ContextBlock& out, ValueCtx& ctx);
    static void write(Writer& w, const records::ContextBlock& block);
    static Value to_value(const records::ContextBlock& block);
};

template <>
struct json::KeyOrder<records::ContextBlock> {
    static void write(Writer& w, const records::ContextBlock& block);
};

template <>
struct json::Schema<records::AgentContext> {
    using T = records::AgentContext;
    static constexpr std::string_view name = "AgentContext";
    static constexpr auto fields = std::make_tuple(
        json::required("system_instruction", &T::system_instruction),
        json::optional("project_instructions", &T::project_instructions),
        json::required("blocks", &T::blocks));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_CONTEXT_RECORDS_ROADS(mode)                       \
    VEZ_VALUE_READER(mode, records::ProjectInstructions)              \
    VEZ_WRITER(mode, records::ProjectInstructions)                    \
    VEZ_VALUE_WRITER(mode, records::ProjectInstructions)              \
    VEZ_VALUE_READER(mode, records::AssistantToolCall)                \
    VEZ_WRITER(mode, records::AssistantToolCall)                      \
    VEZ_VALUE_WRITER(mode, records::AssistantToolCall)                \
    VEZ_VALUE_READER(mode, records::SingleToolObservation)            \
    VEZ_WRITER(mode, records::SingleToolObservation)                  \
    VEZ_VALUE_WRITER(mode, records::SingleToolObservation)            \
    VEZ_VALUE_READER(mode, records::DetailedUsage)                    \
    VEZ_WRITER(mode, records::DetailedUsage)                          \
    VEZ_VALUE_WRITER(mode, records::DetailedUsage)                    \
    VEZ_VALUE_READER(mode, records::ContextBlock::System)             \
    VEZ_WRITER(mode, records::ContextBlock::System)                   \
    VEZ_VALUE_WRITER(mode, records::ContextBlock::System)             \
    VEZ_VALUE_READER(mode, records::ContextBlock::ProjectInstruction) \
    VEZ_WRITER(mode, records::ContextBlock::ProjectInstruction)       \
    VEZ_VALUE_WRITER(mode, records::ContextBlock::ProjectInstruction) \
    VEZ_VALUE_READER(mode, records::ContextBlock::UserMessage)        \
    VEZ_WRITER(mode, records::ContextBlock::UserMessage)              \
    VEZ_VALUE_WRITER(mode, records::ContextBlock::UserMessage)        \
    VEZ_VALUE_READER(mode, records::ContextBlock::AssistantResponse)  \
    VEZ_WRITER(mode, records::ContextBlock::AssistantResponse)        \
    VEZ_VALUE_WRITER(mode, records::ContextBlock::AssistantResponse)  \
    VEZ_VALUE_READER(mode, records::ContextBlock::ToolExchange)       \
    VEZ_WRITER(mode, records::ContextBlock::ToolExchange)             \
    VEZ_VALUE_WRITER(mode, records::ContextBlock::ToolExchange)       \
    VEZ_WRITER(mode, records::AgentContext)
VEZ_RECORDS_CONTEXT_RECORDS_ROADS(VEZ_ROADS_EXTERN)
