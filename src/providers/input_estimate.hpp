#pragma once
// One deterministic estimate of a request's input tokens, used wherever a
// request's size must be known before it is sent: no tokenizer, 3.5
// characters per token, 4,096 tokens per image.

#include <cstdint>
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

std::uint64_t estimate_provider_input(const std::vector<ProviderMessage>& messages,
                                      const std::vector<records::ToolDefinition>& tools);

}  // namespace providers
