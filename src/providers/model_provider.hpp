#pragma once
// Every model call goes through ModelProvider. Two implementations: any
// OpenAI-compatible endpoint at a configured base URL, and the maker's
// gateway at the address this build was configured with.
//
// A call is one HTTP exchange: no retry, no backoff, no overall time limit
// (only the client's 10-second connect timeout). The caller's stop token
// ends a call at once, while it waits for the response or reads the stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "json/value.hpp"
#include "providers/chat_messages.hpp"
#include "providers/provider_error.hpp"
#include "providers/sse_decoder.hpp"
#include "providers/stream_events.hpp"
#include "records/enums.hpp"
#include "records/provider_config.hpp"
#include "records/tool_definition.hpp"

namespace providers {

// What a caller hands to a provider for one model call.
struct ProviderRequest {
    std::string model;  // empty: the configured model
    std::vector<ProviderMessage> messages;
    // When set, the messages are this context's and `messages` is not read:
    // a turn's history goes into the body straight from its blocks, lent for
    // the call (which writes the body before it returns) instead of copied.
    const records::AgentContext* context = nullptr;
    std::optional<std::vector<records::ToolDefinition>> tools;  // absent: no "tools" member
    // When set, the tools are these and `tools` is not read: a turn offers
    // the same definitions step after step, so it lends them, written once,
    // for the call (which writes the body before it returns) instead of
    // copying them.
    const WrittenTools* lent_tools = nullptr;
    // With `context`: the texts of tool results this caller's last request
    // sent, lent for the call to take from and keep up to date.
    ToolResultTexts* tool_result_texts = nullptr;
    records::ReasoningSelection reasoning = records::ReasoningSelection::Auto;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> session_id;  // sent by the gateway provider only
    // Limits checked before anything is sent.
    std::optional<std::uint64_t> context_window_tokens;
    std::uint64_t max_input_tokens = 128'000;
    std::uint64_t max_request_bytes = 524'288;
    // The size of the "messages" and "tools" text when the context was
    // measured, 0 when unknown: the body's buffer is sized for it at once,
    // rather than doubled part-way through the body.
    std::uint64_t input_bytes_hint = 0;
    // The token estimate of the messages and tools, when the caller measured
    // them already: a context's tool results would otherwise be written out
    // once more only to be counted.
    std::optional<std::uint64_t> input_tokens;
};

// The request's messages as a list of their own (a copy of a lent context's).
std::vector<ProviderMessage> request_messages(const ProviderRequest& request);
// The request's tools, lent or its own; null when it offers none.
const std::vector<records::ToolDefinition>* request_tools(const ProviderRequest& request);
// The same as a list, empty when it offers none.
const std::vector<records::ToolDefinition>& request_tools_or_none(const ProviderRequest& request);
// The token estimate of the request's messages and tools.
std::uint64_t request_input_tokens(const ProviderRequest& request);

// Items that come from elsewhere than a response body decoded here: a
// wrapper that watches another stream's items and passes them on.
class ProviderItemSource {
public:
    virtual ~ProviderItemSource() = default;
    // The next item, or nullopt once the source has ended.
    virtual std::optional<StreamItem> next() = 0;
    // Whether next() would answer at once, without waiting for the network;
    // false when the source cannot tell.
    [[nodiscard]] virtual bool ready() const { return false; }
};

// The text buffer a provider serialises its request bodies into. Bodies grow
// with the conversation, step after step; the buffer of the last request
// comes back when its stream ends, so the next body is written into memory
// already of about the right size instead of a string grown from nothing.
class RequestBodyBuffer {
public:
    // The kept buffer, or a new one, sized for the last body or for
    // `input_bytes` of messages and tools, whichever is larger.
    std::string take(std::uint64_t input_bytes = 0);
    void give_back(std::string buffer);

private:
    std::mutex mutex_;
    std::optional<std::string> kept_;
    std::size_t last_size_ = 0;
};

// The decoded items of one response, read one at a time. Owns the transfer:
// dropping the stream abandons the rest of the response.
class ProviderEventStream {
public:
    // `endpoint` says whose texts an error event of the body takes;
    // `body_buffer`, when given, gets the request's body back at the end;
    // `api_key`, when given, never reaches the text of an error it yields.
    ProviderEventStream(http::Exchange exchange, std::optional<std::string> request_id,
                        EndpointKind endpoint = EndpointKind::Custom,
                        std::shared_ptr<RequestBodyBuffer> body_buffer = nullptr,
                        std::optional<std::string> api_key = std::nullopt);
    explicit ProviderEventStream(std::unique_ptr<ProviderItemSource> source);
    ProviderEventStream(ProviderEventStream&&) noexcept = default;
    ProviderEventStream& operator=(ProviderEventStream&&) noexcept = default;
    ~ProviderEventStream();

    // The next item, blocking until the body brings one; nullopt once the
    // body has ended. A failed read (or a stop request) is the last item.
    std::optional<StreamItem> next();

    // Whether next() would answer at once: an item is decoded and waiting,
    // or the response has arrived whole.
    [[nodiscard]] bool ready() const;

private:
    // The next item as the body brings it, before the key is taken out of
    // an error's text.
    std::optional<StreamItem> next_item();

    // Keeps a copy of the answer's next chunk while it may still be one
    // JSON document, up to kReportLimit.
    void keep_whole_answer(std::string_view chunk);
    // Lets the kept answer go: as the endpoint's report of a failure when it
    // is `whole` and reports one, else, when it was held, to the decoder as
    // the stream it would otherwise have been.
    void release_whole_answer(bool whole);

    std::optional<http::Exchange> exchange_;
    std::shared_ptr<RequestBodyBuffer> body_buffer_;
    std::unique_ptr<ProviderItemSource> source_;  // set instead of exchange_
    EndpointKind endpoint_ = EndpointKind::Custom;
    SseDecoder decoder_;
    // The answer so far while it may be one JSON document rather than an
    // event stream: only the whole tells whether it is an endpoint's
    // refusal sent with a success status, whatever its label. Dropped at
    // the first data line, or past kReportLimit.
    std::optional<std::string> whole_answer_;
    // Labelled as JSON: the answer is held from the decoder, not copied,
    // until it ends or outgrows the limit.
    bool holding_answer_ = false;
    std::optional<std::string> api_key_;
    std::vector<StreamItem> pending_;
    std::size_t next_pending_ = 0;
    bool ended_ = false;
};

class ModelProvider {
public:
    virtual ~ModelProvider() = default;

    // The ProviderKind wire name of the implementation.
    [[nodiscard]] virtual std::string_view kind_name() const = 0;
    // The requested id when not empty (not trimmed), else the configured model
    // of the active provider's entry.
    [[nodiscard]] virtual std::string effective_model_id(std::string_view requested) const = 0;
    // A copy of the capability record of the provider's own entry.
    [[nodiscard]] virtual std::optional<records::ModelCapabilityMetadata> model_capabilities() const = 0;
    // Null, or an object with the one member that selects this reasoning.
    [[nodiscard]] virtual json::Value reasoning_request_fields(records::NormalizedReasoning reasoning) const = 0;
    // Sends the request and waits for the response headers.
    [[nodiscard]] virtual std::expected<ProviderEventStream, ProviderError> stream_chat(
        ProviderRequest request, std::stop_token stop = {}) const = 0;
};

// The gateway's production base URL, fixed when the project is configured.
std::string_view gateway_base_url();

// Shared by both providers: the configuration, the key of this kind and a
// client whose connection pool every request of the provider uses.
class ChatCompletionsProvider : public ModelProvider {
public:
    [[nodiscard]] std::string effective_model_id(std::string_view requested) const override;
    [[nodiscard]] std::optional<records::ModelCapabilityMetadata> model_capabilities() const override;
    [[nodiscard]] json::Value reasoning_request_fields(records::NormalizedReasoning reasoning) const override;
    [[nodiscard]] std::expected<ProviderEventStream, ProviderError> stream_chat(
        ProviderRequest request, std::stop_token stop = {}) const override;

    // The request body, exactly as it will be sent, for tests and callers
    // that measure it; fails like stream_chat's steps before the preflight.
    [[nodiscard]] std::expected<json::Value, ProviderError> build_request_body(const ProviderRequest& request) const;

protected:
    ChatCompletionsProvider(records::NonSecretConfig config, std::optional<std::string> api_key,
                            std::shared_ptr<const http::Client> client)
        : config_(std::move(config)), api_key_(std::move(api_key)), client_(std::move(client)) {}

    [[nodiscard]] virtual bool is_gateway() const = 0;
    [[nodiscard]] virtual std::string base_url() const = 0;

    records::NonSecretConfig config_;
    std::optional<std::string> api_key_;
    std::shared_ptr<const http::Client> client_;
    std::shared_ptr<RequestBodyBuffer> body_buffer_ = std::make_shared<RequestBodyBuffer>();

private:
    struct Prepared;
    [[nodiscard]] std::expected<Prepared, ProviderError> prepare(const ProviderRequest& request) const;
    // stream_chat before the key is taken out of a refusal's text.
    [[nodiscard]] std::expected<ProviderEventStream, ProviderError> open_stream(ProviderRequest request,
                                                                               std::stop_token stop) const;
};

class OpenAiCompatibleProvider final : public ChatCompletionsProvider {
public:
    static std::expected<std::shared_ptr<OpenAiCompatibleProvider>, ProviderError> create(
        records::NonSecretConfig config, std::optional<std::string> api_key);
    // With a client of the caller's (shared, or with other limits).
    static std::shared_ptr<OpenAiCompatibleProvider> with_client(records::NonSecretConfig config,
                                                                 std::optional<std::string> api_key,
                                                                 std::shared_ptr<const http::Client> client);

    [[nodiscard]] std::string_view kind_name() const override { return "custom_openai_compatible"; }

private:
    using ChatCompletionsProvider::ChatCompletionsProvider;
    [[nodiscard]] bool is_gateway() const override { return false; }
    [[nodiscard]] std::string base_url() const override;
};

class MoradelGatewayProvider final : public ChatCompletionsProvider {
public:
    static std::expected<std::shared_ptr<MoradelGatewayProvider>, ProviderError> create(
        records::NonSecretConfig config, std::optional<std::string> api_key);
    // With a client of the caller's and another base URL (tests, staging).
    static std::shared_ptr<MoradelGatewayProvider> with_client(records::NonSecretConfig config,
                                                               std::optional<std::string> api_key,
                                                               std::shared_ptr<const http::Client> client,
                                                               std::string base_url = std::string(gateway_base_url()));

    [[nodiscard]] std::string_view kind_name() const override { return "moradel_gateway"; }

private:
    MoradelGatewayProvider(records::NonSecretConfig config, std::optional<std::string> api_key,
                           std::shared_ptr<const http::Client> client, std::string base_url)
        : ChatCompletionsProvider(std::move(config), std::move(api_key), std::move(client)),
          base_url_(std::move(base_url)) {}
    [[nodiscard]] bool is_gateway() const override { return true; }
    [[nodiscard]] std::string base_url() const override { return base_url_; }

    std::string base_url_;
};

// The chat-completions endpoint of a base URL.
std::expected<std::string, ProviderError> chat_completions_url(std::string_view base_url);

// The limits checked before a body is sent.
std::expected<void, ProviderError> preflight_provider_request(const json::Value& body, const ProviderRequest& request,
                                                              std::optional<std::uint64_t> output_allowance);

// The body of an unsuccessful response as text, by the character set its
// Content-Type names (UTF-8 when none; a byte-order mark decides first).
std::string decode_body_text(std::string_view body, const std::string* content_type);

}  // namespace providers
