#include "providers/chat_messages.hpp"

#include <openssl/evp.h>

#include <memory>
#include <utility>

namespace providers {

namespace {

using records::MessageRole;

ProviderMessage text_message(MessageRole role, std::string content) {
    ProviderMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

ImageInput make_image_input(std::string media_type, std::vector<std::uint8_t> bytes) {
    return ImageInput{std::move(media_type), std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))};
}

std::string ProviderMessage::serialize() const { return json::write_compact(*this); }

std::vector<ProviderMessage> to_provider_messages(const records::AgentContext& context) {
    std::vector<ProviderMessage> out;
    out.push_back(text_message(MessageRole::System, context.system_instruction));
    if (context.project_instructions) {
        out.push_back(
            text_message(MessageRole::System, "[Workspace Root AGENTS.md]\n" + context.project_instructions->content));
    }
    for (const records::ContextBlock& block : context.blocks) {
        std::visit(
            [&out](const auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, records::ContextBlock::System>) {
                    out.push_back(text_message(MessageRole::System, b.instruction));
                } else if constexpr (std::is_same_v<B, records::ContextBlock::ProjectInstruction>) {
                    out.push_back(text_message(MessageRole::System, "[Project AGENTS.md: " + b.instructions.path +
                                                                        "]\n" + b.instructions.content));
                } else if constexpr (std::is_same_v<B, records::ContextBlock::UserMessage>) {
                    ProviderMessage m = text_message(MessageRole::User, b.content);
                    m.parts = b.parts;
                    out.push_back(std::move(m));
                } else if constexpr (std::is_same_v<B, records::ContextBlock::AssistantResponse>) {
                    out.push_back(text_message(MessageRole::Assistant, b.text));
                } else {
                    ProviderMessage call = text_message(MessageRole::Assistant, {});
                    call.tool_calls = b.assistant_calls;
                    out.push_back(std::move(call));
                    for (const records::SingleToolObservation& observation : b.observations) {
                        ProviderMessage answer = text_message(MessageRole::Tool, json::write_compact(observation.content));
                        answer.tool_call_id = observation.call_id;
                        out.push_back(std::move(answer));
                    }
                }
            },
            block.kind);
    }
    return out;
}

std::string image_data_url(const ImageInput& image) {
    static const std::vector<std::uint8_t> kNoBytes;
    return "data:" + image.media_type + ";base64," + base64(image.bytes ? *image.bytes : kNoBytes);
}

json::Value provider_message_to_json(const ProviderMessage& message) {
    json::Object out;
    out.set("role", json::Value(json::enum_name(message.role)));
    if (message.tool_calls) {
        out.set("tool_calls", assistant_tool_calls_to_json(*message.tool_calls));
        out.set("content", message.content.empty() ? json::Value() : json::Value(message.content));
    } else if (message.role == MessageRole::User && !message.parts.empty()) {
        json::Array content;
        content.reserve(message.parts.size() + 1);
        content.emplace_back(json::Object{{"type", "text"}, {"text", message.content}});
        for (const ImageInput& image : message.parts) {
            content.emplace_back(
                json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", image_data_url(image)}}}});
        }
        out.set("content", std::move(content));
    } else {
        out.set("content", message.content);
    }
    if (message.tool_call_id) out.set("tool_call_id", *message.tool_call_id);
    if (message.name) out.set("name", *message.name);
    return out;
}

json::Array provider_messages_to_json(const std::vector<ProviderMessage>& messages) {
    json::Array out;
    out.reserve(messages.size());
    for (const ProviderMessage& m : messages) out.push_back(provider_message_to_json(m));
    return out;
}

json::Array assistant_tool_calls_to_json(const std::vector<records::AssistantToolCall>& calls) {
    json::Array out;
    out.reserve(calls.size());
    for (const records::AssistantToolCall& call : calls) {
        out.emplace_back(json::Object{
            {"id", call.id},
            {"type", "function"},
            {"function", json::Object{{"name", call.name}, {"arguments", call.arguments}}},
        });
    }
    return out;
}

json::Value tool_definition_to_json(const records::ToolDefinition& tool) {
    return json::Object{
        {"type", "function"},
        {"function",
         json::Object{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}},
    };
}

json::Array tool_definitions_to_json(const std::vector<records::ToolDefinition>& tools) {
    json::Array out;
    out.reserve(tools.size());
    for (const records::ToolDefinition& tool : tools) out.push_back(tool_definition_to_json(tool));
    return out;
}

}  // namespace providers
