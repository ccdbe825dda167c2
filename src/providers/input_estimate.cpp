/*
 * Estimates what a chat request costs in tokens and bytes without a tokenizer, by two separate
 * measures. The first gathers the request's texts into an InputTally, either from a parsed JSON
 * body or straight from messages and tools, and turns the totals into tokens once at the end, so
 * rounding happens once. The second sizes each message as its own compact JSON text, rounds it on
 * its own and files it under the message's role, with the tool list as a further part. Results of
 * both kinds can be added and subtracted to keep a running total, with saturating arithmetic
 * throughout. The sizing functions pass one scratch string along, so a single buffer serves
 * message after message.
 */
#include "providers/input_estimate.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "json/code_points.hpp"
#include "json/format.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "platform/checked_arithmetic.hpp"

namespace providers {

using platform::saturating_add;
using platform::saturating_sub;

namespace {

// Counts the texts of a request as they are added: no joined copy is built.
class Fragments {
public:
    // An empty text still counts as a fragment: it adds no characters, but tokens() charges a line
    // feed for it.
    void add(std::string_view text) {
        ++tally_.fragments;
        tally_.text_characters = saturating_add(tally_.text_characters, json::count_code_points(text));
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
    // The placeholder counts as ordinary text on top of the flat charge. A tally of one image
    // alone is 25 characters, 250 / 35 = 7 tokens, plus 4096, so 4103.
    void add_image() {
        add("[native image attachment]");
        tally_.image_tokens = saturating_add(tally_.image_tokens, kImageTokens);
    }
    [[nodiscard]] const InputTally& tally() const { return tally_; }

private:
    InputTally tally_;
};

// Null when either step is missing, which add_value takes as nothing to count.
const json::Value* at_path(const json::Value& v, std::string_view first, std::string_view second) {
    const json::Value* outer = v.find(first);
    return outer == nullptr ? nullptr : outer->find(second);
}

}  // namespace

// Texts of 3 and 4 characters make 7 plus one line feed, 8 in all, and 80 / 35 gives 2 tokens. A
// tally holding only an empty text still costs 1. With no fragments the early return also keeps
// `fragments - 1` from wrapping.
std::uint64_t InputTally::tokens() const {
    if (fragments == 0) return image_tokens;
    // The line feeds between the texts count as characters too.
    const std::uint64_t characters = saturating_add(text_characters, fragments - 1);
    // Multiplying first keeps the precision, but would overflow above a tenth of the range; there
    // the division goes first, and the few tokens lost to rounding don't matter at that size.
    const std::uint64_t text_tokens = characters > std::numeric_limits<std::uint64_t>::max() / 10
                                          ? characters / 35 * 10
                                          : characters * 10 / 35;
    return saturating_add(image_tokens, text_tokens == 0 ? 1 : text_tokens);
}

InputTally& InputTally::operator+=(const InputTally& other) {
    fragments = saturating_add(fragments, other.fragments);
    text_characters = saturating_add(text_characters, other.text_characters);
    image_tokens = saturating_add(image_tokens, other.image_tokens);
    return *this;
}

// Stops at zero instead of wrapping. The result is exact only when `other` was added before and no
// sum has saturated.
InputTally& InputTally::operator-=(const InputTally& other) {
    fragments = saturating_sub(fragments, other.fragments);
    text_characters = saturating_sub(text_characters, other.text_characters);
    image_tokens = saturating_sub(image_tokens, other.image_tokens);
    return *this;
}

// Only counts are kept, so the order of the texts doesn't matter, but the set of texts must match
// what add_message and tally_provider_input add, or the two ways of tallying one request drift
// apart. Members of an unexpected type are skipped or counted as their JSON text, never rejected.
InputTally tally_input(const json::Value& body) {
    Fragments fragments;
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
                            fragments.add_image();
                        } else if (type_text != nullptr && *type_text == "text") {
                            const json::Value* text = part.find("text");
                            if (text != nullptr && text->is_string()) fragments.add(text->as_string());
                        } else {
                            // A part of unknown or missing type is charged for its whole JSON
                            // text, while a text part whose text isn't a string adds nothing.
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
                // A null here counts as the four characters of its JSON text, unlike a null in a
                // message; an absent member still adds nothing.
                fragments.add_value(at_path(tool, "function", key), /*null_counts=*/true);
            }
        }
    }
    return fragments.tally();
}

std::uint64_t estimate_input_tokens(const json::Value& body) { return tally_input(body).tokens(); }

namespace {

// The texts tally_input finds in the members write_provider_message and
// write_tool_definition write.
void add_message(Fragments& fragments, const ProviderMessage& message) {
    fragments.add(json::enum_name(message.role));
    if (message.name) fragments.add(*message.name);
    if (message.tool_call_id) fragments.add(*message.tool_call_id);
    // The presence of the list decides, not its length. Without it an empty content is added as an
    // empty fragment, which costs a separator.
    if (message.tool_calls) {
        // An empty content goes out as null, which counts nothing.
        if (!message.content.empty()) fragments.add(message.content);
        for (const records::AssistantToolCall& call : *message.tool_calls) {
            fragments.add(call.id);
            fragments.add(call.name);
            fragments.add(call.arguments);
        }
    } else {
        fragments.add(message.content);
        if (message.role == records::MessageRole::User) {
            for (std::size_t i = 0; i < message.parts.size(); ++i) fragments.add_image();
        }
    }
}

}  // namespace

InputTally tally_provider_message(const ProviderMessage& message) {
    Fragments fragments;
    add_message(fragments, message);
    return fragments.tally();
}

InputTally tally_provider_input(const std::vector<ProviderMessage>& messages,
                                const std::vector<records::ToolDefinition>& tools) {
    Fragments fragments;
    for (const ProviderMessage& message : messages) add_message(fragments, message);
    for (const records::ToolDefinition& tool : tools) {
        fragments.add(tool.name);
        fragments.add(tool.description);
        // Nulls count here as they do in tally_input, so that both give the same tally for a tool
        // with null parameters.
        fragments.add_value(&tool.parameters, /*null_counts=*/true);
    }
    return fragments.tally();
}

std::uint64_t estimate_provider_input(const std::vector<ProviderMessage>& messages,
                                      const std::vector<records::ToolDefinition>& tools) {
    return tally_provider_input(messages, tools).tokens();
}

namespace {

// The same rate as InputTally::tokens, for one text with no separators: 0 characters give 0, 1
// gives 1, 35 give 10. Since each text is rounded alone, sums differ from a joined estimate: two
// texts of 5 characters cost 1 + 1 = 2 here, but 11 joined characters cost 3.
std::uint64_t code_point_tokens(std::uint64_t chars) {
    if (chars == 0) return 0;
    return std::max<std::uint64_t>(1, chars > std::numeric_limits<std::uint64_t>::max() / 10 ? chars / 35 * 10
                                                                                               : chars * 10 / 35);
}

}  // namespace

std::uint64_t fragment_tokens(std::string_view text) { return code_point_tokens(json::count_code_points(text)); }

// Tokens follow code points while bytes follow the encoded length, so non-ASCII text raises the
// bytes faster. An empty text adds an item and no tokens.
void PartSize::count(std::string_view text) {
    estimated_tokens = saturating_add(estimated_tokens, fragment_tokens(text));
    serialized_bytes = saturating_add(serialized_bytes, text.size());
    item_count = saturating_add(item_count, std::uint64_t{1});
}

PartSize& PartSize::operator+=(const PartSize& other) {
    estimated_tokens = saturating_add(estimated_tokens, other.estimated_tokens);
    serialized_bytes = saturating_add(serialized_bytes, other.serialized_bytes);
    item_count = saturating_add(item_count, other.item_count);
    return *this;
}

PartSize& PartSize::operator-=(const PartSize& other) {
    estimated_tokens = saturating_sub(estimated_tokens, other.estimated_tokens);
    serialized_bytes = saturating_sub(serialized_bytes, other.serialized_bytes);
    item_count = saturating_sub(item_count, other.item_count);
    return *this;
}

RequestParts& RequestParts::operator+=(const RequestParts& other) {
    system += other.system;
    user += other.user;
    assistant += other.assistant;
    tool += other.tool;
    tools += other.tools;
    return *this;
}

RequestParts& RequestParts::operator-=(const RequestParts& other) {
    system -= other.system;
    user -= other.user;
    assistant -= other.assistant;
    tool -= other.tool;
    tools -= other.tools;
    return *this;
}

// The reference points into `parts`, so callers add to it in place. Any value without a case of
// its own lands in the user part.
PartSize& role_part(RequestParts& parts, records::MessageRole role) {
    switch (role) {
        case records::MessageRole::System: return parts.system;
        case records::MessageRole::Assistant: return parts.assistant;
        case records::MessageRole::Tool: return parts.tool;
        case records::MessageRole::User: break;
    }
    return parts.user;
}

MessageSize message_size(const ProviderMessage& message, std::string& scratch) {
    // Short contents are written as they are; a stand-in only pays for a
    // content that is long. An empty one is never replaced: it is written
    // as null beside tool calls, unlike any stand-in.
    constexpr std::size_t kWrittenWhole = 256;
    const bool stand_in = message.content.size() > kWrittenWhole;
    ProviderMessage skeleton;
    if (stand_in) {
        skeleton.role = message.role;
        skeleton.content = "x";
        // The parts are copied for the body's size alone, as the direct form leaves them out; the
        // image bytes are shared, so the copy is cheap.
        skeleton.parts = message.parts;
        skeleton.name = message.name;
        skeleton.tool_call_id = message.tool_call_id;
        skeleton.tool_calls = message.tool_calls;
    }
    const ProviderMessage& written = stand_in ? skeleton : message;
    // Escapes stand for ASCII bytes with ASCII bytes: each added byte is one
    // added character.
    const std::uint64_t content_bytes = stand_in ? json::quoted_size(message.content) - json::quoted_size("x") : 0;
    const std::uint64_t content_chars =
        stand_in ? json::count_code_points(message.content) - 1 + (content_bytes - (message.content.size() - 1)) : 0;

    MessageSize size;
    // The buffer travels from `scratch` through both writers and back, keeping its capacity. The
    // sizes rely on a writer starting with empty text even when the buffer still holds an earlier
    // message, and body.text() must be read before take() gives the buffer away.
    json::Writer body(json::Layout::Compact, std::move(scratch));
    write_provider_message(body, written);
    size.body_bytes = body.text().size() + content_bytes;
    json::Writer direct(json::Layout::Compact, body.take());
    json::write(direct, written);
    size.direct.serialized_bytes = direct.text().size() + content_bytes;
    size.direct.estimated_tokens = code_point_tokens(json::count_code_points(direct.text()) + content_chars);
    size.direct.item_count = 1;
    scratch = direct.take();
    return size;
}

void count_message(RequestParts& parts, const ProviderMessage& message, std::string& scratch) {
    role_part(parts, message.role) += message_size(message, scratch).direct;
}

// Replaces the part instead of adding to it, so a repeated call doesn't count the tools twice.
// count() records one item for the whole text, which is then overwritten with the number of tools.
// An empty list still costs its two brackets: 2 bytes, 1 token, 0 items.
void count_tools(RequestParts& parts, const std::vector<records::ToolDefinition>& tools, std::string& scratch) {
    json::Writer w(json::Layout::Compact, std::move(scratch));
    json::write(w, tools);
    parts.tools = PartSize{};
    parts.tools.count(w.text());
    parts.tools.item_count = tools.size();
    scratch = w.take();
}

// Content of 16000 bytes gets 16000 + 1000 + 1024 = 18024. This is a starting capacity, not a
// limit: a longer text makes the string grow.
std::size_t message_text_room(std::size_t content_bytes) { return content_bytes + content_bytes / 16 + 1024; }

std::string message_text_buffer(const std::vector<ProviderMessage>& messages) {
    std::size_t largest = 0;
    for (const ProviderMessage& message : messages) largest = std::max(largest, message.content.size());
    std::string buffer;
    buffer.reserve(message_text_room(largest));
    return buffer;
}

RequestParts request_parts(const std::vector<ProviderMessage>& messages,
                           const std::vector<records::ToolDefinition>& tools) {
    RequestParts parts;
    std::string scratch = message_text_buffer(messages);
    for (const ProviderMessage& message : messages) count_message(parts, message, scratch);
    count_tools(parts, tools, scratch);
    return parts;
}

}  // namespace providers
