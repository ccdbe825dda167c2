#include "providers/input_estimate.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace providers {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The texts of a request joined with line feeds, counted as they are added:
// no joined copy is built.
class Fragments {
public:
    void add(std::string_view text) {
        if (any_) ++characters_;  // the separating line feed
        any_ = true;
        std::size_t pos = 0;
        while (pos < text.size()) {
            // ASCII bytes are one character each; others go through the decoder.
            if (static_cast<unsigned char>(text[pos]) < 0x80) {
                ++pos;
            } else {
                json::next_code_point(text, pos);
            }
            ++characters_;
        }
    }
    // Absent or null adds nothing, a string its text, anything else its
    // compact JSON text.
    void add_value(const json::Value* v, bool null_counts = false) {
        if (v == nullptr || (v->is_null() && !null_counts)) return;
        if (const std::string* s = v->if_string()) {
            add(*s);
        } else {
            add(json::write_compact(*v));
        }
    }
    [[nodiscard]] std::uint64_t text_tokens() const {
        if (!any_) return 0;
        const std::uint64_t tokens = characters_ > std::numeric_limits<std::uint64_t>::max() / 10
                                         ? characters_ / 35 * 10
                                         : characters_ * 10 / 35;
        return tokens == 0 ? 1 : tokens;
    }

private:
    bool any_ = false;
    std::uint64_t characters_ = 0;
};

const json::Value* at_path(const json::Value& v, std::string_view first, std::string_view second) {
    const json::Value* outer = v.find(first);
    return outer == nullptr ? nullptr : outer->find(second);
}

}  // namespace

std::uint64_t estimate_input_tokens(const json::Value& body) {
    Fragments fragments;
    std::uint64_t image_tokens = 0;
    if (const json::Value* messages = body.find("messages"); messages != nullptr && messages->is_array()) {
        for (const json::Value& message : messages->as_array()) {
            if (!message.is_object()) continue;
            for (std::string_view key : {"role", "name", "tool_call_id"}) fragments.add_value(message.find(key));
            if (const json::Value* content = message.find("content"); content != nullptr && !content->is_null()) {
                if (const json::Array* parts = content->if_array()) {
                    for (const json::Value& part : *parts) {
                        const json::Value* type = part.find("type");
                        const std::string* type_text = type != nullptr ? type->if_string() : nullptr;
                        if (type_text != nullptr && *type_text == "image_url") {
                            fragments.add("[native image attachment]");
                            image_tokens = saturating_add(image_tokens, kImageTokens);
                        } else if (type_text != nullptr && *type_text == "text") {
                            const json::Value* text = part.find("text");
                            if (text != nullptr && text->is_string()) fragments.add(text->as_string());
                        } else {
                            fragments.add(json::write_compact(part));
                        }
                    }
                } else {
                    fragments.add_value(content);
                }
            }
            if (const json::Value* calls = message.find("tool_calls"); calls != nullptr && calls->is_array()) {
                for (const json::Value& call : calls->as_array()) {
                    fragments.add_value(call.find("id"));
                    fragments.add_value(at_path(call, "function", "name"));
                    fragments.add_value(at_path(call, "function", "arguments"));
                }
            }
        }
    }
    if (const json::Value* tools = body.find("tools"); tools != nullptr && tools->is_array()) {
        for (const json::Value& tool : tools->as_array()) {
            for (std::string_view key : {"name", "description", "parameters"}) {
                fragments.add_value(at_path(tool, "function", key), /*null_counts=*/true);
            }
        }
    }
    return saturating_add(image_tokens, fragments.text_tokens());
}

std::uint64_t estimate_provider_input(const std::vector<ProviderMessage>& messages,
                                      const std::vector<records::ToolDefinition>& tools) {
    json::Object body;
    body.set("messages", provider_messages_to_json(messages));
    body.set("tools", tool_definitions_to_json(tools));
    return estimate_input_tokens(json::Value(std::move(body)));
}

}  // namespace providers
