#pragma once
// The decoded items of a provider's streamed answer. A failure travels in
// the same stream as the events, as an unexpected value.

#include <expected>
#include <string>
#include <variant>

#include "providers/provider_error.hpp"
#include "records/context_records.hpp"

namespace providers {

namespace stream_event {

struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ReasoningDelta {
    std::string text;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
// The first fragment of a call; the name may be empty.
struct ToolCallStarted {
    std::string id;
    std::string name;
    friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
// More of a started call's name, to be appended.
struct ToolCallNameDelta {
    std::string id;
    std::string name;
    friend bool operator==(const ToolCallNameDelta&, const ToolCallNameDelta&) = default;
};
// More of a call's arguments text, to be appended.
struct ToolCallArgumentsDelta {
    std::string id;
    std::string arguments;
    friend bool operator==(const ToolCallArgumentsDelta&, const ToolCallArgumentsDelta&) = default;
};
struct ToolCallCompleted {
    std::string id;
    friend bool operator==(const ToolCallCompleted&, const ToolCallCompleted&) = default;
};
// The response's request identifier; only ever first in a stream.
struct ProviderRequestId {
    std::string id;
    friend bool operator==(const ProviderRequestId&, const ProviderRequestId&) = default;
};
// Exactly as received, before its checks.
struct FinishReason {
    std::string reason;
    friend bool operator==(const FinishReason&, const FinishReason&) = default;
};
struct Usage {
    records::DetailedUsage usage;
    friend bool operator==(const Usage&, const Usage&) = default;
};
// An accepted "[DONE]"; the stream may still go on after it.
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};

}  // namespace stream_event

using ProviderStreamEvent =
    std::variant<stream_event::TextDelta, stream_event::ReasoningDelta, stream_event::ToolCallStarted,
                 stream_event::ToolCallNameDelta, stream_event::ToolCallArgumentsDelta,
                 stream_event::ToolCallCompleted, stream_event::ProviderRequestId, stream_event::FinishReason,
                 stream_event::Usage, stream_event::Done>;

// One item of a stream: an event, or a failure reported in-band.
using StreamItem = std::expected<ProviderStreamEvent, ProviderError>;

}  // namespace providers
