#include "agent/runtime_tools.hpp"

#include <cstddef>
#include <utility>

#include "agent/cancellable_wait.hpp"

namespace agent {

namespace {

json::Value string_schema() { return json::Object{{"type", json::Value("string")}}; }

json::Value object_schema(json::Object properties, json::Array required) {
    return json::Object{{"type", json::Value("object")},
                        {"properties", json::Value(std::move(properties))},
                        {"required", json::Value(std::move(required))}};
}

constexpr std::size_t kMaxUserOptions = 5;

}  // namespace

tools::ToolDefinition ask_user_definition() {
    return tools::ToolDefinition{
        .name = std::string(kAskUserTool),
        .description = "Ask the user a question and wait for their answer. Use when a decision or missing preference "
                       "blocks planning.",
        .parameters = object_schema(
            json::Object{{"question", string_schema()},
                         {"options", json::Object{{"type", json::Value("array")}, {"items", string_schema()}}}},
            json::Array{json::Value("question")}),
    };
}

tools::ToolDefinition activate_skill_definition() {
    return tools::ToolDefinition{
        .name = std::string(kActivateSkillTool),
        .description = "Load the instructions for one relevant skill from the available skill catalog. Use only "
                       "when the skill description matches the current task.",
        .parameters = object_schema(json::Object{{"name", string_schema()}}, json::Array{json::Value("name")}),
    };
}

tools::ToolDefinition read_skill_resource_definition() {
    return tools::ToolDefinition{
        .name = std::string(kReadSkillResourceTool),
        .description = "Read a file from scripts/, references/, or assets/ under an activated skill. This never "
                       "executes scripts.",
        .parameters = object_schema(json::Object{{"skill_name", string_schema()}, {"path", string_schema()}},
                                    json::Array{json::Value("skill_name"), json::Value("path")}),
    };
}

void append_runtime_tool_definitions(tools::ToolDefinitions& definitions, const tools::ToolRegistry& registry,
                                     const RuntimeToolOffer& offer) {
    if (offer.user_input_available && registry.is_allowed(kAskUserTool)) definitions.push_back(ask_user_definition());
    if (offer.skill_catalog_offered) definitions.push_back(activate_skill_definition());
    if (offer.skill_active) definitions.push_back(read_skill_resource_definition());
}

UserQuestion read_user_question(const json::Value& arguments) {
    UserQuestion question{.question = "What would you prefer?", .options = {}};
    if (const json::Value* text = arguments.find("question"); text != nullptr && text->is_string()) {
        question.question = text->as_string();
    }
    const json::Value* options = arguments.find("options");
    if (options == nullptr || !options->is_array()) return question;
    for (const json::Value& option : options->as_array()) {
        if (question.options.size() == kMaxUserOptions) break;
        if (option.is_string()) question.options.push_back(option.as_string());
    }
    return question;
}

std::expected<std::string, std::string> ask_user(const std::shared_ptr<UserInputHandler>& handler,
                                                 const UserInputRequest& request, const std::stop_token& cancellation) {
    if (!handler) return std::unexpected(std::string("User input is unavailable"));
    auto answer = wait_unless_cancelled<std::expected<std::string, std::string>>(
        [handler, request](std::stop_token token) { return handler->request_user_input(request, std::move(token)); },
        cancellation);
    if (!answer) return std::unexpected(std::string("Turn cancelled"));
    return std::move(*answer);
}

}  // namespace agent
