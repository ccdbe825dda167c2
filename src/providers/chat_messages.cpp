/*
 * Turns an agent's context, tool definitions and request fields into the JSON body of a chat
 * request. Visitors walk the context and hand over one message at a time, so a body can be written
 * straight from the context or the messages collected first. The writers emit keys in byte order.
 * ToolResultTexts carries quoted tool results and whole tool exchanges from one body to the next,
 * and drops what the latest body did not use. The conversions to JSON values at the end read back
 * what those same writers produce.
 */
#include "providers/chat_messages.hpp"

#include <openssl/evp.h>

#include <memory>
#include <utility>
#include <variant>

namespace providers {

namespace {

using records::MessageRole;

ProviderMessage text_message(MessageRole role, std::string content) {
    ProviderMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
// terminating NUL, hence the extra 1. For 4 bytes the buffer is 4 * 2 + 1 = 9, the call reports 8,
// and the resize drops the NUL. The length is passed as an int, so the input must fit one.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

ImageInput make_image_input(std::string media_type, std::vector<std::uint8_t> bytes) {
    // The bytes sit behind a shared pointer to const, so copying the input shares them instead of
    // duplicating the image.
    return ImageInput{std::move(media_type), std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))};
}

std::string ProviderMessage::serialize() const { return json::write_compact(*this); }

// Hands the block's messages to `visit` in sending order. `answer` belongs to the caller and is
// reused for tool results, so `visit` must copy what it wants to keep from it. When `visit_result`
// is given, results go there instead and `answer` is left untouched.
void visit_block_messages(const records::ContextBlock& block, ProviderMessage& answer,
                          const std::function<void(ProviderMessage&)>& visit, const ResultVisitor* visit_result) {
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, records::ContextBlock::System>) {
                ProviderMessage m = text_message(MessageRole::System, b.instruction);
                visit(m);
            } else if constexpr (std::is_same_v<B, records::ContextBlock::ProjectInstruction>) {
                ProviderMessage m = text_message(
                    MessageRole::System, "[Project AGENTS.md: " + b.instructions.path + "]\n" + b.instructions.content);
                visit(m);
            } else if constexpr (std::is_same_v<B, records::ContextBlock::UserMessage>) {
                ProviderMessage m = text_message(MessageRole::User, b.content);
                m.parts = b.parts;
                visit(m);
            } else if constexpr (std::is_same_v<B, records::ContextBlock::AssistantResponse>) {
                ProviderMessage m = text_message(MessageRole::Assistant, b.text);
                visit(m);
            } else {
                // The call message has no text of its own; with tool_calls set, its empty content
                // is written as null.
                ProviderMessage call = text_message(MessageRole::Assistant, {});
                call.tool_calls = b.assistant_calls;
                visit(call);
                if (visit_result != nullptr) {
                    for (const records::SingleToolObservation& observation : b.observations) (*visit_result)(observation);
                    return;
                }
                answer.role = MessageRole::Tool;
                for (const records::SingleToolObservation& observation : b.observations) {
                    // The previous result's string is handed back in, so its storage can serve the
                    // next result. Both fields are set afresh for each observation, as the last
                    // one's values are still in `answer`.
                    answer.content = observation.content.compact(std::move(answer.content));
                    answer.tool_call_id = observation.call_id;
                    visit(answer);
                }
            }
        },
        block.kind);
}

void visit_instruction_messages(const records::AgentContext& context,
                                const std::function<void(ProviderMessage&)>& visit) {
    ProviderMessage instruction = text_message(MessageRole::System, context.system_instruction);
    visit(instruction);
    if (context.project_instructions) {
        // Assigned as a whole, because `visit` may have moved the contents out of the first
        // message.
        instruction = text_message(MessageRole::System,
                                   "[Workspace Root AGENTS.md]\n" + context.project_instructions->content);
        visit(instruction);
    }
}

void visit_context_messages(const records::AgentContext& context, const std::function<void(ProviderMessage&)>& visit,
                            const ResultVisitor* visit_result) {
    visit_instruction_messages(context, visit);
    // One message object serves the tool results of all blocks, so its buffer carries over from
    // one exchange to the next.
    ProviderMessage answer;
    for (const records::ContextBlock& block : context.blocks) visit_block_messages(block, answer, visit, visit_result);
}

std::vector<ProviderMessage> to_provider_messages(const records::AgentContext& context) {
    std::vector<ProviderMessage> out;
    // Tool results are copied out of their shared buffer at their size: a
    // text grown on its own would hold up to twice its size.
    visit_context_messages(context, [&](ProviderMessage& m) {
        if (m.role == MessageRole::Tool) {
            out.push_back(m);
        } else {
            // Other messages are built for a single visit and not read afterwards, so their
            // contents can be taken.
            out.push_back(std::move(m));
        }
    });
    return out;
}

// An image without bytes gives a URL that ends right after "base64,".
std::string image_data_url(const ImageInput& image) {
    static const std::vector<std::uint8_t> kNoBytes;
    return "data:" + image.media_type + ";base64," + base64(image.bytes ? *image.bytes : kNoBytes);
}

namespace {

// {"function":{...},"id":...,"type":"function"}: a tool call (with its id)
// or a tool definition (without); `members` writes the inner object's.
template <class Members>
void write_function_entry(json::Writer& w, const std::string* id, Members members) {
    w.begin_object();
    w.key("function");
    w.begin_object();
    members();
    w.end_object();
    if (id != nullptr) {
        w.key("id");
        w.string(*id);
    }
    w.key("type");
    w.string("function");
    w.end_object();
}

}  // namespace

// Keys in byte order, as a generic object would hold them.
void write_provider_message(json::Writer& w, const ProviderMessage& message) {
    w.begin_object();
    w.key("content");
    // Tool calls decide first: a message that has them ignores its parts, and empty content
    // becomes null rather than "".
    if (message.tool_calls) {
        if (message.content.empty()) {
            w.null();
        } else {
            w.string(message.content);
        }
    } else if (message.role == MessageRole::User && !message.parts.empty()) {
        w.begin_array();
        w.begin_object();
        w.key("text");
        w.string(message.content);
        w.key("type");
        w.string("text");
        w.end_object();
        for (const ImageInput& image : message.parts) {
            w.begin_object();
            w.key("image_url");
            w.begin_object();
            w.key("url");
            w.string(image_data_url(image));
            w.end_object();
            w.key("type");
            w.string("image_url");
            w.end_object();
        }
        w.end_array();
    } else {
        w.string(message.content);
    }
    if (message.name) {
        w.key("name");
        w.string(*message.name);
    }
    w.key("role");
    w.string(json::enum_name(message.role));
    if (message.tool_call_id) {
        w.key("tool_call_id");
        w.string(*message.tool_call_id);
    }
    if (message.tool_calls) {
        w.key("tool_calls");
        w.begin_array();
        for (const records::AssistantToolCall& call : *message.tool_calls) {
            write_function_entry(w, &call.id, [&] {
                w.key("arguments");
                w.string(call.arguments);
                w.key("name");
                w.string(call.name);
            });
        }
        w.end_array();
    }
    w.end_object();
}

// One threshold for both writing and keeping: a result this large is neither cached by itself nor
// as part of an exchange.
bool ToolResultTexts::quoted_in_place(const records::ToolContent& content) {
    return content.text().size() >= kQuotedInPlace;
}

// The raw branch inserts text that is already a quoted JSON string; the other branch lets the
// writer do the quoting.
void ToolResultTexts::write(json::Writer& w, const records::ToolContent& content) {
    if (quoted_in_place(content)) {
        w.string(content.text());
    } else {
        w.raw(quoted(content));
    }
}

// Returns the result's text as a JSON string, quoting it only the first time its buffer is seen.
// The view points into this object: a view of the scratch text lasts until the next result without
// a held buffer, and a view of an entry until that entry is rewritten or dropped.
std::string_view ToolResultTexts::quoted(const records::ToolContent& content) {
    std::shared_ptr<const void> held = content.held();
    if (held == nullptr) {
        scratch_.clear();
        json::append_quoted(scratch_, content.compact());
        return scratch_;
    }
    // The buffer's address is the key. The entry also holds the buffer, so the address cannot be
    // given to another allocation while the entry lives.
    auto [at, added] = entries_.try_emplace(held.get());
    Entry& entry = at->second;
    entry.used = true;
    // Texts shared out of one buffer could start at one address; only the
    // same text is the same result.
    if (added || entry.text_size != content.text().size()) {
        entry.held = std::move(held);
        entry.text_size = content.text().size();
        // Kept in room of exactly its size: it stays for as long as the
        // result is sent.
        std::string written;
        std::string_view compact = content.text();
        // With no text to view, the compact form is made here and stored in `written`, which has
        // to outlive the quoting below.
        if (compact.empty()) compact = written = content.compact();
        std::string quoted;
        quoted.reserve(json::quoted_size(compact));
        json::append_quoted(quoted, compact);
        entry.quoted = std::move(quoted);
    }
    return entry.quoted;
}

// Ends a round: whatever was not marked since the last call goes, and the rest must be marked
// again to survive the next. Reusing an exchange's text does not mark the entries of its results,
// so those are dropped unless something else used them, and the text is not held twice.
void ToolResultTexts::keep_only_used() {
    std::erase_if(entries_, [](const auto& item) { return !item.second.used; });
    for (auto& [address, entry] : entries_) entry.used = false;
    std::erase_if(exchanges_, [](const auto& item) { return !item.second.used; });
    for (auto& [address, exchange] : exchanges_) exchange.used = false;
}

// Returns the messages written earlier for this exchange, or an empty view when they cannot be
// reused. The first result's address finds the candidate; everything else that shaped the text is
// then compared.
std::string_view ToolResultTexts::exchange_text(const records::ContextBlock::ToolExchange& exchange) {
    if (exchange.observations.empty()) return {};
    const auto found = exchanges_.find(exchange.observations.front().content.held().get());
    if (found == exchanges_.end()) return {};
    Exchange& kept = found->second;
    // The calls are part of the kept text, so a changed argument or id rules it out even when the
    // results are the same. Equal counts also make the indexing below valid.
    if (kept.results.size() != exchange.observations.size() || kept.calls != exchange.assistant_calls) return {};
    for (std::size_t i = 0; i < kept.results.size(); ++i) {
        const records::SingleToolObservation& observation = exchange.observations[i];
        const KeptResult& result = kept.results[i];
        // The same content held at the same address is the same result; a
        // text starting there is the same only at the same size.
        if (observation.content.held() != result.held || observation.content.text().size() != result.text_size ||
            observation.call_id != result.call_id) {
            return {};
        }
    }
    kept.used = true;
    return kept.text;
}

// Remembers an exchange only as a whole: one result that does not qualify and nothing is stored.
// `written` must be the exchange's compact messages without a leading comma, and it is copied, as
// it views the writer's growing buffer.
void ToolResultTexts::keep_exchange_text(const records::ContextBlock::ToolExchange& exchange,
                                         std::string_view written) {
    if (exchange.observations.empty()) return;
    Exchange kept;
    for (const records::SingleToolObservation& observation : exchange.observations) {
        std::shared_ptr<const void> held = observation.content.held();
        // A large result is quoted into each body afresh (see write): its
        // text is not kept twice. A result held nowhere has no address to be
        // known by.
        if (held == nullptr || quoted_in_place(observation.content)) return;
        kept.results.push_back(KeptResult{.call_id = observation.call_id,
                                          .held = std::move(held),
                                          .text_size = observation.content.text().size()});
    }
    kept.calls = exchange.assistant_calls;
    kept.text = std::string(written);
    // Read before the move below, since the order in which arguments are evaluated is not fixed.
    const void* first = kept.results.front().held.get();
    // An older exchange that starts with the same result, but for instance has other calls, is
    // replaced.
    exchanges_.insert_or_assign(first, std::move(kept));
}

namespace {

// A tool result's message as write_provider_message writes it, with the
// result's text already quoted.
void write_tool_result_message(json::Writer& w, const records::SingleToolObservation& observation,
                               ToolResultTexts& results) {
    // The keys and their order must stay those of write_provider_message, or a body written with
    // kept results would differ from one written without.
    w.begin_object();
    w.key("content");
    results.write(w, observation.content);
    w.key("role");
    w.string(json::enum_name(MessageRole::Tool));
    w.key("tool_call_id");
    w.string(observation.call_id);
    w.end_object();
}

}  // namespace

void write_tool_definition(json::Writer& w, const records::ToolDefinition& tool) {
    write_function_entry(w, nullptr, [&] {
        w.key("description");
        w.string(tool.description);
        w.key("name");
        w.string(tool.name);
        w.key("parameters");
        w.value(tool.parameters);
    });
}

// The text is the complete array, brackets included, because write_body puts it in as the whole
// value of "tools". The definitions are moved only after the loop has read them.
WrittenTools written_tools(std::vector<records::ToolDefinition> definitions) {
    json::Writer w(json::Layout::Compact);
    w.begin_array();
    for (const records::ToolDefinition& tool : definitions) write_tool_definition(w, tool);
    w.end_array();
    return WrittenTools{std::move(definitions), w.take()};
}

namespace {

// The members of `fields` with "messages" (written by `write_messages`) and
// "tools" where byte order puts them.
template <class WriteMessages>
void write_body(json::Writer& w, const json::Object& fields, const std::vector<records::ToolDefinition>* tools,
                std::string_view written, WriteMessages write_messages) {
    // Each of the two members is written once, just before the first field that sorts after it.
    // With fields model, temperature and top_p the order is messages, model, temperature, tools,
    // top_p. This relies on `fields` being in byte order and holding no "messages" of its own,
    // which would give the key twice.
    bool messages_pending = true;
    bool tools_pending = tools != nullptr;
    // The two members that sort before `next` (every one left, at the end).
    const auto write_pending = [&](std::optional<std::string_view> next) {
        // "messages" is tested before "tools", so the order also holds when both are due at the
        // same point.
        if (messages_pending && (!next || std::string_view("messages") < *next)) {
            w.key("messages");
            w.begin_array();
            write_messages();
            w.end_array();
            messages_pending = false;
        }
        if (tools_pending && (!next || std::string_view("tools") < *next)) {
            w.key("tools");
            // The prepared text is compact, so in another layout the definitions are written out
            // again. It must belong to the same tools, as nothing here compares them.
            if (!written.empty() && w.layout() == json::Layout::Compact) {
                w.raw(written);
            } else {
                w.begin_array();
                for (const records::ToolDefinition& tool : *tools) write_tool_definition(w, tool);
                w.end_array();
            }
            tools_pending = false;
        }
    };
    w.begin_object();
    for (const auto& [key, value] : fields) {
        write_pending(key);
        w.key(key);
        w.value(value);
    }
    // Writes what no field sorted after, which is everything when `fields` is empty.
    write_pending(std::nullopt);
    w.end_object();
}

}  // namespace

void write_chat_request_body(json::Writer& w, const json::Object& fields, const std::vector<ProviderMessage>& messages,
                             const std::vector<records::ToolDefinition>* tools, std::string_view written) {
    write_body(w, fields, tools, written, [&] {
        for (const ProviderMessage& message : messages) write_provider_message(w, message);
    });
}

void write_chat_request_body(json::Writer& w, const json::Object& fields, std::vector<ProviderMessage>&& messages,
                             const std::vector<records::ToolDefinition>* tools, std::string_view written) {
    write_body(w, fields, tools, written, [&] {
        for (ProviderMessage& message : messages) {
            write_provider_message(w, message);
            // Each message is released as soon as it is written, so the messages and the growing
            // body are not both held in full.
            message = ProviderMessage{};
        }
    });
    // Clearing would keep the vector's capacity; swapping with an empty one gives the storage
    // back.
    std::vector<ProviderMessage>().swap(messages);
}

void write_chat_request_body(json::Writer& w, const json::Object& fields, const records::AgentContext& context,
                             const std::vector<records::ToolDefinition>* tools, std::string_view written,
                             ToolResultTexts* results) {
    const auto write = [&](const ProviderMessage& message) { write_provider_message(w, message); };
    // Kept texts are compact and would not fit another layout, so that case takes the plain path,
    // as does a call without a cache.
    if (results == nullptr || w.layout() != json::Layout::Compact) {
        write_body(w, fields, tools, written, [&] { visit_context_messages(context, write); });
        return;
    }
    const ResultVisitor write_result = [&](const records::SingleToolObservation& observation) {
        write_tool_result_message(w, observation, *results);
    };
    write_body(w, fields, tools, written, [&] {
        visit_instruction_messages(context, write);
        // Only passed along: with a result visitor set, the results are not put into it.
        ProviderMessage answer;
        for (const records::ContextBlock& block : context.blocks) {
            const auto* exchange = std::get_if<records::ContextBlock::ToolExchange>(&block.kind);
            if (exchange == nullptr) {
                visit_block_messages(block, answer, write, &write_result);
                continue;
            }
            if (const std::string_view kept = results->exchange_text(*exchange); !kept.empty()) {
                // Messages in an array: the writer puts the comma before them.
                w.raw(kept);
                continue;
            }
            // Marks where this exchange begins in the body, so that its text can be cut out once
            // it is written.
            const std::size_t start = w.text().size();
            visit_block_messages(block, answer, write, &write_result);
            std::string_view messages = std::string_view(w.text()).substr(start);
            // The comma belongs to the exchange's place in the array, not to the exchange. Text
            // starting as ,{"content":null is kept from the brace on, so it can be inserted at
            // another position.
            if (!messages.empty() && messages.front() == ',') messages.remove_prefix(1);
            results->keep_exchange_text(*exchange, messages);
        }
    });
    // Has to come after the whole body: only then is everything this request used marked, and an
    // earlier sweep would drop results still to be reused.
    results->keep_only_used();
}

namespace {

// Going through the writers keeps the value form and the request body in step: a member added to a
// writer shows up in both. The cost is one write and one parse per item.
template <class T, class Write>
json::Value read_back(const T& item, Write write) {
    json::Writer w(json::Layout::Compact);
    write(w, item);
    // The writers write valid JSON, so reading it back cannot fail.
    return json::parse_value(w.text()).value();
}

}  // namespace

json::Value provider_message_to_json(const ProviderMessage& message) {
    return read_back(message, write_provider_message);
}

json::Array provider_messages_to_json(const std::vector<ProviderMessage>& messages) {
    json::Array out;
    out.reserve(messages.size());
    for (const ProviderMessage& m : messages) out.push_back(provider_message_to_json(m));
    return out;
}

// The schema under "parameters" goes through text and back like the other members.
json::Value tool_definition_to_json(const records::ToolDefinition& tool) {
    return read_back(tool, write_tool_definition);
}

json::Array tool_definitions_to_json(const std::vector<records::ToolDefinition>& tools) {
    json::Array out;
    out.reserve(tools.size());
    for (const records::ToolDefinition& tool : tools) out.push_back(tool_definition_to_json(tool));
    return out;
}

}  // namespace providers
