#pragma once
// A tool call's arguments, parsed once when the model's answer is taken in:
// the gates, the paths that decide which AGENTS.md files apply, the
// telemetry fingerprint, the events and the tool itself all use that one
// value.

#include <expected>

#include "json/error.hpp"
#include "json/value.hpp"
#include "records/context_records.hpp"

namespace agent {

// The parsed value, or the reader's error when the text is not JSON.
using ParsedArguments = std::expected<json::Value, json::Error>;

ParsedArguments parse_arguments(const records::AssistantToolCall& call);

// What events show of the arguments: the parsed value, or null.
json::Value shown_arguments(const ParsedArguments& arguments);

}  // namespace agent
