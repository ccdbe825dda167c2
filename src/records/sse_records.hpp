#pragma once
// Parts of one chunk of a provider's event stream, read straight from the
// chunk's text. Providers leave out whatever a chunk does not carry, so no
// key is required; keys the records do not name (a choice's index, the
// delta's role, a tool call's type, ...) are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"

namespace records {

struct SseFunction {
    std::optional<std::string> name;
    std::optional<std::string> arguments;  // a fragment of the arguments text
    friend bool operator==(const SseFunction&, const SseFunction&) = default;
};

// One fragment of a tool call; fragments with the same index belong to the
// same call.
struct SseToolCall {
    json::usize index = 0;
    std::optional<std::string> id;
    std::optional<SseFunction> function;
    friend bool operator==(const SseToolCall&, const SseToolCall&) = default;
};

struct SseDelta {
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> reasoning;
    std::optional<std::vector<SseToolCall>> tool_calls;
    friend bool operator==(const SseDelta&, const SseDelta&) = default;
};

struct SseChoice {
    SseDelta delta;
    std::optional<std::string> finish_reason;
    friend bool operator==(const SseChoice&, const SseChoice&) = default;
};

struct SsePromptDetails {
    std::optional<std::uint64_t> cached_tokens;
    friend bool operator==(const SsePromptDetails&, const SsePromptDetails&) = default;
};

struct SseCompletionDetails {
    std::optional<std::uint64_t> reasoning_tokens;
    friend bool operator==(const SseCompletionDetails&, const SseCompletionDetails&) = default;
};

struct SseUsage {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<std::uint64_t> total_tokens;
    std::optional<SsePromptDetails> prompt_tokens_details;
    std::optional<SseCompletionDetails> completion_tokens_details;
    friend bool operator==(const SseUsage&, const SseUsage&) = default;
};

// One "data:" payload. An empty object is a valid chunk that carries nothing.
// `error` is an endpoint's report of a failure inside the stream, kept as it
// came: endpoints disagree on its shape.
struct SseChunk {
    std::vector<SseChoice> choices;
    std::optional<SseUsage> usage;
    std::optional<json::Value> error;
    friend bool operator==(const SseChunk&, const SseChunk&) = default;
};

}  // namespace records

template <>
struct json::Schema<records::SseFunction> {
    using R = records::SseFunction;
    static constexpr std::string_view name = "SseFunction";
    static constexpr auto fields = std::make_tuple(
        json::optional("name", &R::name),
        json::optional("arguments", &R::arguments));
};

template <>
struct json::Schema<records::SseToolCall> {
    using R = records::SseToolCall;
    static constexpr std::string_view name = "SseToolCall";
    static constexpr auto fields = std::make_tuple(
        json::defaulted("index", &R::index, json::usize{0}),
        json::optional("id", &R::id),
        json::optional("function", &R::function));
};

template <>
struct json::Schema<records::SseDelta> {
    using R = records::SseDelta;
    static constexpr std::string_view name = "SseDelta";
    static constexpr auto fields = std::make_tuple(
        json::optional("content", &R::content),
        json::optional("reasoning_content", &R::reasoning_content),
        json::optional("reasoning", &R::reasoning),
        json::optional("tool_calls", &R::tool_calls));
};

// Both fields have defaults, so a short array never fails: a choice has no
// positional length text. The finish reason is defaulted rather than
// optional for exactly that reason.
template <>
struct json::Schema<records::SseChoice> {
    using R = records::SseChoice;
    static constexpr std::string_view name = "SseChoice";
    static constexpr auto fields = std::make_tuple(
        json::defaulted("delta", &R::delta),
        json::defaulted("finish_reason", &R::finish_reason));
};

template <>
struct json::Schema<records::SsePromptDetails> {
    using R = records::SsePromptDetails;
    static constexpr std::string_view name = "SsePromptDetails";
    static constexpr auto fields = std::make_tuple(json::optional("cached_tokens", &R::cached_tokens));
};

template <>
struct json::Schema<records::SseCompletionDetails> {
    using R = records::SseCompletionDetails;
    static constexpr std::string_view name = "SseCompletionDetails";
    static constexpr auto fields = std::make_tuple(json::optional("reasoning_tokens", &R::reasoning_tokens));
};

template <>
struct json::Schema<records::SseUsage> {
    using R = records::SseUsage;
    static constexpr std::string_view name = "SseUsage";
    static constexpr auto fields = std::make_tuple(
        json::optional("prompt_tokens", &R::prompt_tokens),
        json::optional("completion_tokens", &R::completion_tokens),
        json::optional("total_tokens", &R::total_tokens),
        json::optional("prompt_tokens_details", &R::prompt_tokens_details),
        json::optional("completion_tokens_details", &R::completion_tokens_details));
};

// A null choice list rejects the payload; a null usage or error reads as
// absent.
template <>
struct json::Schema<records::SseChunk> {
    using R = records::SseChunk;
    static constexpr std::string_view name = "SseChunk";
    static constexpr auto fields = std::make_tuple(
        json::defaulted("choices", &R::choices),
        json::defaulted("usage", &R::usage),
        json::defaulted("error", &R::error));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_SSE_RECORDS_ROADS(mode)              \
    VEZ_TEXT_READER(mode, records::SseFunction)          \
    VEZ_TEXT_READER(mode, records::SseToolCall)          \
    VEZ_TEXT_READER(mode, records::SseDelta)             \
    VEZ_TEXT_READER(mode, records::SseChoice)            \
    VEZ_TEXT_READER(mode, records::SsePromptDetails)     \
    VEZ_TEXT_READER(mode, records::SseCompletionDetails) \
    VEZ_TEXT_READER(mode, records::SseUsage)             \
    VEZ_TEXT_READER(mode, records::SseChunk)
VEZ_RECORDS_SSE_RECORDS_ROADS(VEZ_ROADS_EXTERN)
