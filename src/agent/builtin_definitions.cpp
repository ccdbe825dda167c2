/*
 * Builds the three tool definitions the runtime offers the model: asking the user, activating a
 * skill and reading a skill's file. Each takes its name from the header's constants, so code
 * comparing against those constants matches what the model was offered. The parameter schemas come
 * from two small JSON helpers, and nothing is cached: a call returns a fresh value.
 */
#include "agent/builtin_definitions.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace agent {

namespace {

json::Value string_schema() { return json::Value(json::Object{{"type", json::Value("string")}}); }

// Names in `required` must also be keys of `properties`; nothing here checks that. For
// activate_skill the result is
// {"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}.
json::Value object_schema(json::Object properties, std::initializer_list<std::string_view> required) {
    json::Array names;
    for (const auto name : required) names.emplace_back(name);
    return json::Value(json::Object{{"type", json::Value("object")},
                                    {"properties", json::Value(std::move(properties))},
                                    {"required", json::Value(std::move(names))}});
}

}  // namespace

records::ToolDefinition ask_user_definition() {
    // A list of strings; it is left out of the required names below, so the model may ask an open
    // question with no options.
    json::Value options(json::Object{{"type", json::Value("array")}, {"items", string_schema()}});
    return records::ToolDefinition{
        .name = std::string(kAskUserTool),
        .description = "Ask the user a question and wait for their answer. Use when a decision or missing "
                       "preference blocks planning.",
        .parameters = object_schema(json::Object{{"question", string_schema()}, {"options", std::move(options)}},
                                    {"question"}),
    };
}

records::ToolDefinition activate_skill_definition() {
    return records::ToolDefinition{
        .name = std::string(kActivateSkillTool),
        .description = "Load the instructions for one relevant skill from the available skill catalog. Use only "
                       "when the skill description matches the current task.",
        .parameters = object_schema(json::Object{{"name", string_schema()}}, {"name"}),
    };
}

// Both arguments are required, as a path has meaning only within the skill it is named with.
records::ToolDefinition read_skill_resource_definition() {
    return records::ToolDefinition{
        .name = std::string(kReadSkillResourceTool),
        .description = "Read a file from scripts/, references/, or assets/ under an activated skill. This never "
                       "executes scripts.",
        .parameters = object_schema(json::Object{{"skill_name", string_schema()}, {"path", string_schema()}},
                                    {"skill_name", "path"}),
    };
}

}  // namespace agent
