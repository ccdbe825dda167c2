#pragma once
// The chat messages and tool definitions of a model request, and their
// exact JSON inside an OpenAI-compatible chat-completions body.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "records/context_records.hpp"
#include "records/enums.hpp"
#include "records/tool_definition.hpp"

namespace providers {

// One image of a user message; the bytes are shared by every copy.
using ImageInput = records::UserMessagePart;

ImageInput make_image_input(std::string media_type, std::vector<std::uint8_t> bytes);

struct ProviderMessage {
    records::MessageRole role = records::MessageRole::User;
    std::string content;
    std::vector<ImageInput> parts;  // user messages only; never in the direct form
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<records::AssistantToolCall>> tool_calls;

    // Compact text of the direct form, declaration order; used to measure.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const ProviderMessage&, const ProviderMessage&) = default;
};

// The context as the ordered message list of a request.
std::vector<ProviderMessage> to_provider_messages(const records::AgentContext& context);

// The same messages, each shown to `visit` in turn instead of collected: a
// tool result is written into one buffer that serves every result, so
// `visit` copies a message it keeps (see visit_block_messages).
// With `visit_result`, a block's tool results are handed to it as they stand
// instead of being written into tool messages.
using ResultVisitor = std::function<void(const records::SingleToolObservation&)>;
// The system instruction and the workspace's project instructions, the
// messages every request starts with.
void visit_instruction_messages(const records::AgentContext& context,
                                const std::function<void(ProviderMessage&)>& visit);
void visit_context_messages(const records::AgentContext& context, const std::function<void(ProviderMessage&)>& visit,
                            const ResultVisitor* visit_result = nullptr);

// The messages one block adds to a request, in order, each shown to `visit`
// without a copy of its own. A tool result is written into `answer`, whose
// buffer serves every result in turn: `visit` copies that one if it keeps it,
// and may take any other.
void visit_block_messages(const records::ContextBlock& block, ProviderMessage& answer,
                          const std::function<void(ProviderMessage&)>& visit,
                          const ResultVisitor* visit_result = nullptr);

// The quoted compact text of each tool result a turn sent in its last
// request, as the body holds it. A turn sends its whole history at every
// step, and a result costs two passes over its bytes each time it is
// written (its compact text, then that text quoted); a result sent before is
// held unchanged (records::ToolContent), so its quoted text is kept and
// copied instead. A large result that holds its compact text is quoted
// straight into the body instead: one pass over a text at hand costs about
// what copying a kept quoted text costs, and keeping one would hold a second
// copy of each large result for as long as the turn sends it. Whole
// exchanges of small results are kept the same way, as their messages. The
// texts of results a request no longer sends are let go once it is written.
// One user at a time.
class ToolResultTexts {
public:
    // Results holding at least this much compact text are quoted in place.
    static constexpr std::size_t kQuotedInPlace = 16 * 1024;

    // Writes `content`'s compact text as a JSON string.
    void write(json::Writer& w, const records::ToolContent& content);
    // `content`'s compact text quoted as a JSON string; valid until the next
    // call.
    std::string_view quoted(const records::ToolContent& content);
    // Lets go of the texts not asked for since the last call.
    void keep_only_used();

    // The messages of a tool exchange (the assistant's calls, then each
    // result) exactly as the last body that sent the same calls and results
    // wrote them, without the comma before them; empty when they must be
    // written. An exchange of small results is sent unchanged step after
    // step, and copying its text costs far less than writing its messages.
    std::string_view exchange_text(const records::ContextBlock::ToolExchange& exchange);
    // Keeps `written` as the exchange's messages, when all its results are
    // small enough to be kept.
    void keep_exchange_text(const records::ContextBlock::ToolExchange& exchange, std::string_view written);

private:
    struct Entry {
        std::shared_ptr<const void> held;  // keeps the content's address its own
        std::size_t text_size = 0;         // of a result held as text
        std::string quoted;
        bool used = true;
    };
    std::unordered_map<const void*, Entry> entries_;
    std::string scratch_;

    // Whether the result is quoted straight into each body, its quoted text
    // not kept.
    static bool quoted_in_place(const records::ToolContent& content);

    // What an exchange's kept text was written from: the calls, and for each
    // result its call id and content (held, so that its address stays its own).
    struct KeptResult {
        std::string call_id;
        std::shared_ptr<const void> held;
        std::size_t text_size = 0;
    };
    struct Exchange {
        std::vector<records::AssistantToolCall> calls;
        std::vector<KeptResult> results;
        std::string text;
        bool used = true;
    };
    // By the address of the exchange's first result.
    std::unordered_map<const void*, Exchange> exchanges_;
};

// A message and a tool as they stand in a chat-completions body, written
// straight from the records. A request's texts are large, and the body is
// written at every model call: no generic value is built on the way.
void write_provider_message(json::Writer& w, const ProviderMessage& message);
void write_tool_definition(json::Writer& w, const records::ToolDefinition& tool);

// Tools offered request after request (a turn's, step after step), with
// their "tools" array written once, compact, as a request body holds it.
struct WrittenTools {
    std::vector<records::ToolDefinition> definitions;
    std::string array;
};
WrittenTools written_tools(std::vector<records::ToolDefinition> definitions);

// A whole request body: the members of `fields` (every member but
// "messages" and "tools") with the messages and, when given (not null), the
// tools, all in byte order of their keys, as one generic object would be
// written. `written`, when not empty, is the tools' array as written_tools()
// wrote it, and a compact body takes it as it stands.
void write_chat_request_body(json::Writer& w, const json::Object& fields, const std::vector<ProviderMessage>& messages,
                             const std::vector<records::ToolDefinition>* tools, std::string_view written = {});
// The same, letting each message go as soon as it is written, so that the
// body grows as the messages shrink; `messages` is left empty.
void write_chat_request_body(json::Writer& w, const json::Object& fields, std::vector<ProviderMessage>&& messages,
                             const std::vector<records::ToolDefinition>* tools, std::string_view written = {});
// The same with the messages of `context`, written straight from its blocks;
// with `results`, a compact body takes the text of each tool result from
// there, and the results it did not send are let go from there afterwards.
void write_chat_request_body(json::Writer& w, const json::Object& fields, const records::AgentContext& context,
                             const std::vector<records::ToolDefinition>* tools, std::string_view written = {},
                             ToolResultTexts* results = nullptr);

// The same as generic values (read back from what the writers write).
json::Value provider_message_to_json(const ProviderMessage& message);
json::Array provider_messages_to_json(const std::vector<ProviderMessage>& messages);
json::Value tool_definition_to_json(const records::ToolDefinition& tool);
json::Array tool_definitions_to_json(const std::vector<records::ToolDefinition>& tools);

// "data:{media type};base64,{bytes}"
std::string image_data_url(const ImageInput& image);

}  // namespace providers

template <>
struct json::Schema<providers::ProviderMessage> {
    using T = providers::ProviderMessage;
    static constexpr std::string_view name = "ProviderMessage";
    static constexpr auto fields = std::make_tuple(
        json::required("role", &T::role),
        json::required("content", &T::content),
        json::optional("name", &T::name).omit_if_absent(),
        json::optional("tool_call_id", &T::tool_call_id).omit_if_absent(),
        json::optional("tool_calls", &T::tool_calls).omit_if_absent());
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_PROVIDERS_CHAT_MESSAGES_ROADS(mode)  \
    VEZ_WRITER(mode, providers::ProviderMessage)
VEZ_PROVIDERS_CHAT_MESSAGES_ROADS(VEZ_ROADS_EXTERN)
