/*
 * Parses a call's argument text and gives events a null value when the parsing failed.
 */
#include "agent/tool_arguments.hpp"

#include "json/json.hpp"

namespace agent {

ParsedArguments parse_arguments(const records::AssistantToolCall& call) { return json::parse_value(call.arguments); }

json::Value shown_arguments(const ParsedArguments& arguments) { return arguments ? *arguments : json::Value(); }

}  // namespace agent
