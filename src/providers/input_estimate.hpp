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

// Reads only the "messages" and "tools" members of a chat request body.
std::uint64_t estimate_input_tokens(const json::Value& body);

std::uint64_t estimate_provider_input(const std::vector<ProviderMessage>& messages,
                                      const std::vector<records::ToolDefinition>& tools);

}  // namespace providers
