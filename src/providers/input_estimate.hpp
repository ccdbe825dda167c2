#pragma once
// One deterministic estimate of a request's input tokens, used wherever a
// request's size must be known before it is sent: no tokenizer, 3.5
// characters per token, 4,096 tokens per image.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "providers/chat_messages.hpp"
#include "records/tool_definition.hpp"

namespace providers {

inline constexpr std::uint64_t kImageTokens = 4096;

// The raw counts behind an estimate. Tallies of separate parts of a request
// add up to the tally of the whole, so a caller that changes one part can
// adjust a running total instead of counting everything again.
struct InputTally {
    std::uint64_t fragments = 0;        // texts joined with line feeds
    std::uint64_t text_characters = 0;  // their characters, separators not counted
    std::uint64_t image_tokens = 0;

    // max(1, n * 10 / 35) for the n characters of the joined text (nothing
    // for no text), plus the images; saturating.
    [[nodiscard]] std::uint64_t tokens() const;

    InputTally& operator+=(const InputTally& other);
    InputTally& operator-=(const InputTally& other);
    friend bool operator==(const InputTally&, const InputTally&) = default;
};

// Reads only the "messages" and "tools" members of a chat request body.
InputTally tally_input(const json::Value& body);

// Reads only the "messages" and "tools" members of a chat request body.
std::uint64_t estimate_input_tokens(const json::Value& body);

// The tally of the body these messages and tools make, read straight from
// them: equal to tally_input of that body.
InputTally tally_provider_input(const std::vector<ProviderMessage>& messages,
                                const std::vector<records::ToolDefinition>& tools);
// The tally of one message of such a body; a body's messages add up.
InputTally tally_provider_message(const ProviderMessage& message);

std::uint64_t estimate_provider_input(const std::vector<ProviderMessage>& messages,
                                      const std::vector<records::ToolDefinition>& tools);

// The tokens one text counts for on its own: max(1, chars * 10 / 35) for a
// text of chars Unicode scalar values, none for an empty one.
std::uint64_t fragment_tokens(std::string_view text);

// One part of a request, each of its texts counted on its own: the tokens
// of each text (fragment_tokens), its bytes and one item per text.
struct PartSize {
    std::uint64_t estimated_tokens = 0;
    std::uint64_t serialized_bytes = 0;
    std::uint64_t item_count = 0;

    void count(std::string_view text);
    PartSize& operator+=(const PartSize& other);
    PartSize& operator-=(const PartSize& other);
    friend bool operator==(const PartSize&, const PartSize&) = default;
};

// A request's size by the role of its messages, each message counted as
// the compact text of its direct form (ProviderMessage::serialize), and of
// its tool list, counted as one text of one item per tool. The parts of
// separate messages add up, so a running total can be kept.
struct RequestParts {
    PartSize system;
    PartSize user;
    PartSize assistant;
    PartSize tool;
    PartSize tools;

    RequestParts& operator+=(const RequestParts& other);
    RequestParts& operator-=(const RequestParts& other);
    friend bool operator==(const RequestParts&, const RequestParts&) = default;
};

// The size of `message` in a request body (write_provider_message's text)
// and as the text of its direct form (what count_message counts), found
// without writing its content out: the rest of the message is written
// around a one-character stand-in, and the content's share is counted.
struct MessageSize {
    std::uint64_t body_bytes = 0;
    PartSize direct;
};
MessageSize message_size(const ProviderMessage& message, std::string& scratch);

// The part of `parts` a message of `role` counts in.
PartSize& role_part(RequestParts& parts, records::MessageRole role);

// Adds `message` to its role's part; `scratch` is a buffer lent for the text.
void count_message(RequestParts& parts, const ProviderMessage& message, std::string& scratch);
// Sets the tool list's part.
void count_tools(RequestParts& parts, const std::vector<records::ToolDefinition>& tools, std::string& scratch);

// An empty buffer with room for the text of any one of `messages`, sized at
// once for the largest content (escapes and the other members mostly fit in
// the margin): grown by doubling from empty, it would copy a large tool
// output a dozen times over and end up twice its size.
std::string message_text_buffer(const std::vector<ProviderMessage>& messages);
// The room such a buffer needs for a message of `content_bytes` of content.
std::size_t message_text_room(std::size_t content_bytes);

RequestParts request_parts(const std::vector<ProviderMessage>& messages,
                           const std::vector<records::ToolDefinition>& tools);

}  // namespace providers
