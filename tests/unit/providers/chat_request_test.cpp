// The streaming chat request against a scripted server on 127.0.0.1: the
// exact request of both providers, the preflight refusals made before
// anything is sent, the status table, transport failures, the request
// identifier and cancellation of a stalled stream.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <ostream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "providers/capabilities.hpp"
#include "providers/model_discovery.hpp"
#include "providers/model_provider.hpp"
#include "providers/reported_error.hpp"
#include "support/fake_model_server.hpp"

namespace providers {
// Readable failure output.
inline void PrintTo(const ProviderError& e, std::ostream* os) { *os << e.to_string(); }
}  // namespace providers

namespace {

using namespace providers;
using records::NormalizedReasoning;
using test_support::FakeModelServer;
using test_support::ScriptedResponse;
namespace ev = providers::stream_event;

// A total timeout bounds the whole exchange and is unset unless a test passes one. Of the tests
// here only TransportFailures does, with 300 ms, so that a server which never answers ends the
// call quickly instead of holding the test.
std::shared_ptr<const http::Client> client(std::optional<std::chrono::milliseconds> total = std::nullopt) {
    http::ClientOptions options;
    options.total_timeout = total;
    return *http::Client::create(options);
}

// Starts from the defaults and changes just what the custom provider needs. The base URL goes in
// exactly as given, blanks and bad schemes included, because several tests check how the provider
// itself trims or refuses it. The model "m1" reappears in the expected bodies and in the refusal
// about reasoning.
records::NonSecretConfig custom_config(std::string base_url) {
    auto config = default_non_secret_config();
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = std::move(base_url);
    config.custom.model = "m1";
    return config;
}

// The default key is more than filler: AJsonAnswerWithStatus200IsReadWhole relies on "sk-test"
// being the key in use when it expects that text to be redacted. The default client is built anew
// on each call, so providers made here share no client unless a test passes one.
std::shared_ptr<OpenAiCompatibleProvider> custom_provider(const std::string& base_url,
                                                          std::optional<std::string> key = "sk-test",
                                                          std::shared_ptr<const http::Client> c = client()) {
    return OpenAiCompatibleProvider::with_client(custom_config(base_url), std::move(key), std::move(c));
}

// The gateway takes its address as an argument of with_client, not from the configuration. Without
// that argument it keeps the built-in address, which stream_chat refuses under the default
// configuration, as the "placeholder gateway" case checks.
std::shared_ptr<MoradelGatewayProvider> gateway_provider(const std::string& base_url,
                                                         std::optional<std::string> key = "gw-key") {
    auto config = default_non_secret_config();
    config.moradel.model = "g1";
    return MoradelGatewayProvider::with_client(config, std::move(key), client(), base_url);
}

// The user message leaves its role at the default, which is written as "user". Exact numbers
// elsewhere depend on these two texts: with model "m1" and no options the body is 154 bytes, and
// the input estimate is 7 tokens. Changing a word here changes the messages expected in
// RefusalsBeforeSending.
ProviderRequest hello_request() {
    ProviderRequest request;
    ProviderMessage system;
    system.role = records::MessageRole::System;
    system.content = "be brief";
    ProviderMessage user;
    user.content = "hello";
    request.messages = {system, user};
    return request;
}

// Collects items until next() gives none. An error is an item like any other and does not stop the
// loop, so a test sees what follows it too. The call blocks as long as the stream stays open, so a
// scripted server that stalls needs something else to end the stream.
std::vector<StreamItem> drain(ProviderEventStream& stream) {
    std::vector<StreamItem> out;
    while (auto item = stream.next()) out.push_back(std::move(*item));
    return out;
}

TEST(ChatRequest, OpenAiCompatibleRequestBytes) {
    FakeModelServer server;
    // One chunk carries both a text and a finish reason. It must give two items, the text first,
    // and "[DONE]" then adds the third.
    server.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})", "[DONE]"}));
    auto request = hello_request();
    request.max_tokens = 100;
    request.session_id = "s1";  // never sent by this provider
    request.tools = std::vector<records::ToolDefinition>{
        {"read_file", "Reads a file", json::Value(json::Object{{"type", "object"}})}};
    // This configuration names no reasoning capabilities, yet a plain effort such as High is still
    // sent, as the flat member "reasoning_effort". Only the explicit Enabled is refused in that
    // state, as RefusalsBeforeSending checks.
    request.reasoning = records::ReasoningSelection::High;

    // The added slash must not be doubled in the path the server sees. The provider is a temporary
    // whose handle is gone once this statement ends, so the stream has to work when the caller
    // keeps no provider.
    auto stream = custom_provider(server.base_url() + "/")->stream_chat(request);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    const std::vector<StreamItem> want = {ev::TextDelta{"hi"}, ev::FinishReason{"stop"}, ev::Done{}};
    EXPECT_EQ(drain(*stream), want);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The whole body is compared as text, so the order of members counts: they are in byte order
    // of their keys at every level, "max_tokens" before "messages" before "model". The system
    // message stays in the list at its place and is not moved to a member of its own.
    EXPECT_EQ(seen[0].body,
              R"({"max_tokens":100,"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"}],)"
              R"("model":"m1","reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true},)"
              R"("tools":[{"function":{"description":"Reads a file","name":"read_file","parameters":{"type":"object"}},"type":"function"}]})");
}

// A turn lends its context instead of copying it into messages, and its
// tools: what goes out, and what the limits see, must be what the messages
// and tools of the request's own would give.
TEST(ChatRequest, ALentContextIsSentAsItsMessagesWouldBe) {
    using records::ContextBlock;
    // The context has one of each source of messages: both instructions, an image, an exchange
    // with two calls and two results, and a plain answer. A lent context that skipped or reordered
    // one of them would give another body than the copied messages.
    records::AgentContext context{
        .system_instruction = "be brief",
        .project_instructions = records::ProjectInstructions{.content = "use tabs", .content_hash = "h",
                                                             .path = "AGENTS.md", .truncated = false,
                                                             .original_size = 8},
        .blocks = {}};
    context.blocks.push_back(ContextBlock{ContextBlock::UserMessage{
        "look", {make_image_input("image/png", std::vector<std::uint8_t>{1, 2, 3})}}});
    // The first result is long and holds a line feed and quotes. It is escaped once as JSON of its
    // own and again as the string content of a message, so writing it straight from the context
    // must apply both levels. The second result is short and marked as an error, which must not
    // make the two forms differ either.
    context.blocks.push_back(ContextBlock{ContextBlock::ToolExchange{
        {{.id = "c1", .name = "read_file", .arguments = R"({"path":"a"})"},
         {.id = "c2", .name = "read_file", .arguments = R"({"path":"b"})"}},
        {{.call_id = "c1", .tool_name = "read_file",
          .content = json::Value(json::Object{{"content", std::string(3'000, 'x') + "\n\"q\""}}), .is_error = false,
          .content_hash = std::nullopt},
         {.call_id = "c2", .tool_name = "read_file", .content = json::Value("short"), .is_error = true,
          .content_hash = std::nullopt}},
        records::ContextPriority::Normal}});
    context.blocks.push_back(ContextBlock{ContextBlock::AssistantResponse{"done"}});

    ProviderRequest copied;
    copied.messages = to_provider_messages(context);
    copied.tools = std::vector<records::ToolDefinition>{
        {"read_file", "Reads a file", json::Value(json::Object{{"type", "object"}})}};
    // The copy keeps its own tools and gives up only its messages, so the context is the single
    // thing lent here. The request holds a plain pointer to it, which means the context must stay
    // alive and unchanged until the request has been sent.
    ProviderRequest lent = copied;
    lent.messages.clear();
    lent.context = &context;
    EXPECT_EQ(request_input_tokens(lent), request_input_tokens(copied));
    EXPECT_EQ(request_messages(lent), copied.messages);
    // A turn lends its tools too: they are read instead of the request's own.
    const WrittenTools offered = written_tools(*copied.tools);
    // Here the tools are lent as well. The request's own are reset, so equal token counts and
    // equal bodies can only come from reading the lent ones. As with the context, the request
    // merely points at them.
    ProviderRequest all_lent = lent;
    all_lent.tools.reset();
    all_lent.lent_tools = &offered;
    EXPECT_EQ(request_input_tokens(all_lent), request_input_tokens(copied));

    FakeModelServer server;
    // One answer is queued for each of the three requests below; each request takes the next one
    // in the queue.
    for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::sse({"[DONE]"}));
    auto provider = custom_provider(server.base_url());
    // The braces copy the three requests, but the copied pointers still lead to the same context
    // and the same written tools, both of which outlive the loop.
    for (const ProviderRequest& request : {copied, lent, all_lent}) {
        auto stream = provider->stream_chat(request);
        ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
        drain(*stream);
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3U);
    // The first body, made from copied messages and tools, is the yardstick; the other two must
    // match it byte for byte, not merely in meaning.
    EXPECT_EQ(seen[1].body, seen[0].body);
    EXPECT_EQ(seen[2].body, seen[0].body);

    // The limits are checked on the lent context as on the messages.
    lent.max_input_tokens = request_input_tokens(copied) - 1;
    // The limit is one token below the estimate for the copied messages. This request's own
    // message list is empty, so the refusal shows that the lent context was counted: without it,
    // the 3000-character result would drop out and the estimate would fall far below the limit.
    const auto refused = provider->stream_chat(lent);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::BudgetExceeded);
}

TEST(ChatRequest, GatewayRequestBytes) {
    FakeModelServer server;
    server.enqueue(ScriptedResponse::sse({"[DONE]"}));
    auto request = hello_request();
    // A model named in the request wins over the configured one, so the body below says "asked".
    request.model = "asked";
    // The blanks around the identifier are trimmed before it is sent. One that is nothing but
    // blanks is left out altogether, as BodyMembersAndImages checks.
    request.session_id = "  sess-1 ";
    auto config = default_non_secret_config();
    config.moradel.capabilities = records::ModelCapabilityMetadata{};
    config.moradel.capabilities->reasoning = records::ModelReasoningCapabilities{false, {}, {"low"}, {}};
    // The key is an empty string here, not an absent one. Both are possible arguments, and an
    // empty one must not turn into a header with "Bearer" and nothing after it.
    auto provider = MoradelGatewayProvider::with_client(config, std::string(), client(), server.base_url());
    request.reasoning = records::ReasoningSelection::Low;
    auto stream = provider->stream_chat(request);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    EXPECT_EQ(drain(*stream), std::vector<StreamItem>{ev::Done{}});
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    // An empty key sends no Authorization header.
    EXPECT_FALSE(seen[0].header("Authorization").has_value());
    // Three things set this body apart from the custom provider's: an output limit of 8192
    // although the request asks for none, the effort nested under "reasoning", and the session
    // identifier.
    EXPECT_EQ(seen[0].body,
              R"({"max_tokens":8192,"messages":[{"content":"be brief","role":"system"},{"content":"hello","role":"user"}],)"
              R"("model":"asked","reasoning":{"effort":"low"},"session_id":"sess-1","stream":true,)"
              R"("stream_options":{"include_usage":true}})");
}

// Bodies are built without sending, so nothing needs to listen at the address. Each check changes
// one field of the same request and builds again; the fields set earlier stay set.
TEST(ChatRequest, BodyMembersAndImages) {
    auto custom = custom_provider("http://127.0.0.1:1/v1");
    auto gateway = gateway_provider("http://127.0.0.1:1/v1");
    auto request = hello_request();
    // With no limit in the request the custom provider leaves the member out and lets the endpoint
    // decide, while the gateway fills in 8192. This is also why a known context window can be
    // checked for the gateway without max_tokens but not for the custom provider.
    EXPECT_EQ(custom->build_request_body(request)->find("max_tokens"), nullptr);
    EXPECT_EQ(*gateway->build_request_body(request)->find("max_tokens"), json::Value(8192));
    request.max_tokens = 200000;
    // The gateway caps what a request asks for: 200000 becomes 128000 instead of being refused.
    EXPECT_EQ(*gateway->build_request_body(request)->find("max_tokens"), json::Value(128000));
    request.session_id = "   ";
    EXPECT_EQ(gateway->build_request_body(request)->find("session_id"), nullptr);
    EXPECT_EQ(gateway->build_request_body(request)->find("reasoning"), nullptr);
    EXPECT_EQ(custom->build_request_body(request)->find("reasoning_effort"), nullptr);
    // An empty list of tools is not the same as no list. Once the optional holds a value the
    // member is written, here as an empty array; hello_request leaves it unset and its body has no
    // "tools" at all.
    request.tools = std::vector<records::ToolDefinition>{};
    EXPECT_EQ(*custom->build_request_body(request)->find("tools"), json::Value(json::Array{}));

    // A message with an image becomes a list of parts, and its text comes first even when it is
    // empty. The single byte 'f' is 0x66, or 01100110: its first six bits are 25, "Z", and the
    // last two padded with zeros are 32, "g", which gives "Zg==".
    ProviderMessage image_message;
    image_message.parts.push_back(make_image_input("image/png", {'f'}));
    request.messages = {image_message};
    EXPECT_EQ(json::write_compact(*custom->build_request_body(request)->find("messages")),
              R"([{"content":[{"text":"","type":"text"},{"image_url":{"url":"data:image/png;base64,Zg=="},"type":"image_url"}],"role":"user"}])");
}

TEST(ChatRequest, ReasoningRequestFields) {
    // Builds both providers from one configuration with the same capabilities on each side, so
    // that a difference between their answers comes from the provider and not from its input. The
    // fields are worked out locally and no request is made.
    auto with_caps = [](std::optional<records::ModelCapabilityMetadata> caps) {
        auto config = default_non_secret_config();
        config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
        config.custom.capabilities = caps;
        config.moradel.capabilities = caps;
        return std::pair{OpenAiCompatibleProvider::with_client(config, std::nullopt, client()),
                         MoradelGatewayProvider::with_client(config, std::nullopt, client())};
    };
    const auto text = [](const json::Value& v) { return json::write_compact(v); };
    {
        // With unknown capabilities, Auto adds nothing, which shows as null. Any other choice is
        // turned into an effort by name, flat for the custom provider and nested for the gateway.
        // Even Enabled becomes the effort "enabled" here, because this method does not refuse;
        // stream_chat turns that combination down before anything is sent.
        auto [custom, gateway] = with_caps(std::nullopt);
        EXPECT_EQ(text(custom->reasoning_request_fields(NormalizedReasoning::Auto)), "null");
        EXPECT_EQ(text(gateway->reasoning_request_fields(NormalizedReasoning::Auto)), "null");
        EXPECT_EQ(text(custom->reasoning_request_fields(NormalizedReasoning::High)), R"({"reasoning_effort":"high"})");
        EXPECT_EQ(text(gateway->reasoning_request_fields(NormalizedReasoning::High)), R"({"reasoning":{"effort":"high"}})");
        EXPECT_EQ(text(custom->reasoning_request_fields(NormalizedReasoning::Enabled)),
                  R"({"reasoning_effort":"enabled"})");
    }
    records::ModelCapabilityMetadata caps;
    // Listing "reasoning" without "reasoning_effort" switches the custom provider to the nested
    // object the gateway uses. The form therefore follows the model's supported parameters and not
    // just the kind of provider.
    caps.supported_parameters = {{"reasoning"}};
    caps.reasoning = records::ModelReasoningCapabilities{false, {}, {"low", "high"}, {}};
    {
        // The supported efforts are "low" and "high", so there is no effort that means off. None
        // is then expressed by the switch "enabled": false, and Enabled by the same switch set to
        // true.
        auto [custom, gateway] = with_caps(caps);
        EXPECT_EQ(text(custom->reasoning_request_fields(NormalizedReasoning::None)), R"({"reasoning":{"enabled":false}})");
        EXPECT_EQ(text(gateway->reasoning_request_fields(NormalizedReasoning::Enabled)),
                  R"({"reasoning":{"enabled":true}})");
    }
    // Once "none" is among the supported efforts, None is sent as that effort and the switch is
    // not used.
    caps.reasoning->supported_efforts = {"none", "low"};
    {
        auto [custom, gateway] = with_caps(caps);
        EXPECT_EQ(text(custom->reasoning_request_fields(NormalizedReasoning::None)), R"({"reasoning":{"effort":"none"}})");
        EXPECT_EQ(text(gateway->reasoning_request_fields(NormalizedReasoning::None)), R"({"reasoning":{"effort":"none"}})");
    }
    caps.reasoning->mandatory = std::nullopt;
    // When the model lists both parameters the custom provider prefers the flat one, and Enabled
    // goes back to being an effort name. The gateway keeps the nested form whatever is listed.
    caps.supported_parameters = {{"reasoning", "reasoning_effort"}};
    {
        auto [custom, gateway] = with_caps(caps);
        EXPECT_EQ(text(custom->reasoning_request_fields(NormalizedReasoning::Enabled)),
                  R"({"reasoning_effort":"enabled"})");
        EXPECT_EQ(text(custom->reasoning_request_fields(NormalizedReasoning::Low)), R"({"reasoning_effort":"low"})");
        EXPECT_EQ(text(gateway->reasoning_request_fields(NormalizedReasoning::Low)), R"({"reasoning":{"effort":"low"}})");
    }
}

TEST(ChatRequest, ProviderBasics) {
    // Both the base URL and the model are empty, and only the gateway's side gets capabilities.
    // The custom provider must then report none, which shows that each provider reads its own part
    // of the configuration.
    auto config = custom_config("");
    config.custom.model = "";
    config.moradel.capabilities = records::ModelCapabilityMetadata{};
    config.moradel.capabilities->tool_calling = true;
    auto provider = OpenAiCompatibleProvider::with_client(config, std::nullopt, client());
    EXPECT_EQ(provider->kind_name(), "custom_openai_compatible");
    EXPECT_EQ(provider->effective_model_id(""), "");
    // A model name of one blank is returned as it is, neither trimmed nor taken for an empty one.
    EXPECT_EQ(provider->effective_model_id(" "), " ");
    EXPECT_FALSE(provider->model_capabilities().has_value());
    auto gateway = MoradelGatewayProvider::create(config, std::nullopt);
    ASSERT_TRUE(gateway.has_value());
    EXPECT_EQ((*gateway)->kind_name(), "moradel_gateway");
    EXPECT_EQ((*gateway)->model_capabilities(), config.moradel.capabilities);
    // Creating a provider succeeds with an empty base URL and no key. The address is judged only
    // when a chat is started, so a caller must expect configuration errors from stream_chat too.
    EXPECT_TRUE(OpenAiCompatibleProvider::create(config, std::nullopt).has_value());
}

TEST(ChatRequest, RefusalsBeforeSending) {
    // No answer is queued on this server. It is there to record requests, and the check after the
    // loop that it saw none is what proves each refusal came before sending.
    FakeModelServer server;
    struct Case {
        const char* label;
        std::shared_ptr<ModelProvider> provider;
        ProviderRequest request;
        ProviderError error;
    };
    // Each request breaks just one limit, so the expected error names the check that caught it.
    // The body is 154 bytes against a limit of 10, and the next request has an estimate of 7
    // tokens against a limit of 1.
    auto big = hello_request();
    big.max_request_bytes = 10;
    auto many_tokens = hello_request();
    many_tokens.max_input_tokens = 1;
    // The window is known but the request sets no output limit, and the custom provider has no
    // default of its own. The sum of input and output cannot be formed, so the request is refused
    // rather than let through unchecked.
    auto window_no_allowance = hello_request();
    window_no_allowance.context_window_tokens = 1000;
    // The input alone would fit easily. It is the sum that counts: 7 + 999 = 1006, which is above
    // the window of 1000.
    auto window_exceeded = hello_request();
    window_exceeded.context_window_tokens = 1000;
    window_exceeded.max_tokens = 999;
    auto enabled = hello_request();
    enabled.reasoning = records::ReasoningSelection::Enabled;
    auto config = default_non_secret_config();
    const std::vector<Case> cases = {
        {"placeholder gateway", MoradelGatewayProvider::with_client(config, std::nullopt, client()), hello_request(),
         ProviderError::configuration("Moradel Gateway address is not configured for this build")},
        {"empty base", custom_provider("  "), hello_request(), ProviderError::configuration("Base URL cannot be empty")},
        {"capital scheme", custom_provider(" HTTP://h/v1"), hello_request(),
         ProviderError::configuration("Invalid base URL scheme: HTTP://h/v1. Must start with http:// or https://")},
        {"ftp", custom_provider("ftp://h/v1"), hello_request(),
         ProviderError::configuration("Invalid base URL scheme: ftp://h/v1. Must start with http:// or https://")},
        {"reasoning", custom_provider(server.base_url()), enabled,
         ProviderError::configuration("reasoning capabilities for model 'm1' are unavailable; refresh the model catalog "
                                      "before explicitly enabling reasoning")},
        {"bytes", custom_provider(server.base_url()), big,
         ProviderError::budget_exceeded("serialized provider request is 154 bytes; configured limit is 10 bytes")},
        {"tokens", custom_provider(server.base_url()), many_tokens,
         ProviderError::budget_exceeded("estimated model input is 7 tokens; configured limit is 1 tokens")},
        {"window without allowance", custom_provider(server.base_url()), window_no_allowance,
         ProviderError::budget_exceeded("cannot validate input against known model context window (1000) because the "
                                        "provider output allowance is unknown")},
        {"window exceeded", custom_provider(server.base_url()), window_exceeded,
         ProviderError::budget_exceeded(
             "estimated input (7) plus output allowance (999) exceeds known model context window (1000)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = c.provider->stream_chat(c.request);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(ProviderError::configuration("Moradel Gateway address is not configured for this build").to_string(),
              "Configuration error: Moradel Gateway address is not configured for this build");
}

TEST(ChatRequest, ByteLimitIsInclusive) {
    auto provider = custom_provider("http://127.0.0.1:1/v1");
    auto request = hello_request();
    const auto body = provider->build_request_body(request);
    // The limit is taken from the same compact text that is sent, 154 bytes for this request, so
    // 154 must pass and 153 must not. The limit itself is not part of the body, which is why the
    // body can be built once, before the limit is set. The preflight is called directly and
    // nothing is sent.
    request.max_request_bytes = json::write_compact(*body).size();
    EXPECT_TRUE(preflight_provider_request(*body, request, std::nullopt).has_value());
    request.max_request_bytes -= 1;
    EXPECT_FALSE(preflight_provider_request(*body, request, std::nullopt).has_value());
}

TEST(ChatRequest, EndpointUrls) {
    // Blanks around the URL and a slash at its end are dropped before the path is added. A URL
    // that already ends in the endpoint's path is kept, so a user may configure either the base or
    // the full endpoint.
    EXPECT_EQ(chat_completions_url(" https://h/v1/ "), "https://h/v1/chat/completions");
    EXPECT_EQ(chat_completions_url("https://h/v1/chat/completions/"), "https://h/v1/chat/completions");
    EXPECT_EQ(chat_completions_url("http://h"), "http://h/chat/completions");
}

// A query belongs after the endpoint's path: appended behind it, the path
// would become part of the query and the request would go to the base
// path itself. A fragment never reaches the server at all.
TEST(ChatRequest, EndpointUrlsKeepTheQueryAfterThePath) {
    struct Case {
        std::string base;
        std::string chat;
        std::string models;
    };
    // Only the slash that ends the path is dropped; one inside the query, as in "a=b/", belongs to
    // a value and stays. The fragment is cut before the query is looked for, so the "?y" in
    // "?x=1#part?y" is not taken for a query. For the model list, a chat path at the end is
    // replaced, not extended.
    const std::vector<Case> cases = {
        {"https://h/v1?api-version=2024-06-01", "https://h/v1/chat/completions?api-version=2024-06-01",
         "https://h/v1/models?api-version=2024-06-01"},
        {" https://h/v1/?a=b/ ", "https://h/v1/chat/completions?a=b/", "https://h/v1/models?a=b/"},
        {"https://h/v1/chat/completions?a=1", "https://h/v1/chat/completions?a=1", "https://h/v1/models?a=1"},
        {"https://h?x=1", "https://h/chat/completions?x=1", "https://h/models?x=1"},
        {"https://h/v1#part", "https://h/v1/chat/completions", "https://h/v1/models"},
        {"https://h/v1/?x=1#part?y", "https://h/v1/chat/completions?x=1", "https://h/v1/models?x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        // A URL that is refused shows up as the word "refused" in the failed comparison, so the
        // other cases still run.
        EXPECT_EQ(chat_completions_url(c.base).value_or("refused"), c.chat);
        EXPECT_EQ(build_models_url(c.base).value_or("refused"), c.models);
    }
}

// The failure an answer ends with: the refusal of the request, else the
// first error item of its stream.
std::string failure_of(const ChatCompletionsProvider& provider) {
    auto stream = provider.stream_chat(hello_request());
    if (!stream) return stream.error().to_string();
    // Items before the error, such as a delta, are passed over, so the same failure is found
    // whether or not the answer had begun. If nothing failed, the text returned below matches no
    // expected failure.
    for (const auto& item : drain(*stream)) {
        if (!item) return item.error().to_string();
    }
    return "no failure";
}

// An endpoint that quotes the key it was sent in its refusal must not carry
// the key on into the turn's failure, which is journaled and shown: whether
// it refuses with a failed status, with a JSON body of status 200, or inside
// the event stream it has opened, before or after a delta. Every shape shows
// the endpoint's words as the failed status shows them.
TEST(ChatRequest, RefusalNeverCarriesTheKey) {
    const std::string key = "sk-echoed-9876";
    // The key is quoted twice, so that replacing only its first appearance would fail every case.
    const std::string said = "Incorrect API key provided: " + key + "; " + key + " is revoked";
    const std::string shown = "Incorrect API key provided: <redacted>; <redacted> is revoked";
    const std::string auth = "Authentication failed: Auth failed (401 Unauthorized): ";
    const std::string reported = "Invalid provider response: provider stream reported an error: ";
    const std::string delta = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}]}\n\n";
    const std::string done = "data: [DONE]\n\n";
    // The error sits in an ordinary data chunk and has the code 401. That code is mapped like an
    // HTTP status, so the failure reads the same as for a response that really had status 401.
    const std::string member = "data: {\"error\":{\"message\":\"" + said + "\",\"code\":401}}\n\n";
    const std::string json_event = "event: error\ndata: {\"message\":\"" + said + "\",\"code\":401}\n\n";
    // Plain text has no code to map, so the failure falls back to the general wording in
    // "reported". The same event with JSON data and a code becomes an authentication failure.
    const std::string text_event = "event: error\ndata: " + said + "\n\n";
    const auto stream = [](std::string body) { return ScriptedResponse::text(200, std::move(body), "text/event-stream"); };
    struct Case {
        const char* label;
        ScriptedResponse response;
        std::string want;  // the custom endpoint's failure
    };
    // With a failed status the body is shown as it came, JSON braces included, and only the key is
    // replaced. With status 200, or inside a stream, the message is taken out of the JSON and
    // shown alone. Redaction has to work for both ways.
    const std::vector<Case> cases = {
        {"failed status 401, JSON body", ScriptedResponse::text(401, R"({"error":")" + said + R"("})"),
         auth + R"({"error":")" + shown + R"("})"},
        {"failed status 500, JSON body", ScriptedResponse::text(500, R"({"error":")" + said + R"("})"),
         "Server error (500): " + std::string(R"({"error":")") + shown + R"("})"},
        {"failed status 401, text body", ScriptedResponse::text(401, said, "text/plain"), auth + shown},
        {"status 200, JSON error body", ScriptedResponse::text(200, R"({"error":{"message":")" + said + R"(","code":401}})"),
         auth + shown},
        {"error member chunk", stream(member), auth + shown},
        {"error member chunk after a delta, then done", stream(delta + member + done), auth + shown},
        {"error event with JSON data", stream(json_event), auth + shown},
        {"error event with JSON data after a delta, then done", stream(delta + json_event + done), auth + shown},
        {"error event with text data", stream(text_event), reported + shown},
        {"error event with text data after a delta, then done", stream(delta + text_event + done), reported + shown},
    };
    FakeModelServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.enqueue(c.response);
        EXPECT_EQ(failure_of(*custom_provider(server.base_url(), key)), c.want);

        // The answer is queued a second time because the custom provider's request has used up the
        // first.
        server.enqueue(c.response);
        const std::string gateway = failure_of(*gateway_provider(server.base_url(), key));
        // The gateway words some failures differently, so its text is not compared whole.
        // Searching for the beginning of the key instead of all of it also catches a key that was
        // replaced only in part.
        EXPECT_EQ(gateway.find("sk-echoed"), std::string::npos) << gateway;
        EXPECT_NE(gateway.find(shown), std::string::npos) << gateway;
    }
}

TEST(ChatRequest, StatusTable) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        ProviderError custom;
        std::string gateway_display;
    };
    // Statuses 400, 401, 403 and 429 have error kinds of their own, and the others become a server
    // error with the number, including 404, 499 and the unfollowed redirect 302. The last three
    // rows are about decoding: byte E9 in ISO-8859-1 becomes C3 A9, a UTF-16 body with a byte
    // order mark becomes "hi", and an invalid byte becomes the replacement character. Bodies with
    // zero bytes need their explicit length.
    const std::vector<Case> cases = {
        {400, "bad", "text/plain", ProviderError::invalid_request("Bad request (400 Bad Request): bad"),
         "Invalid request parameters: Moradel Bad request (400 Bad Request): bad"},
        {401, "no", "text/plain", ProviderError::authentication("Auth failed (401 Unauthorized): no"),
         "Authentication failed: Moradel Auth failed (401 Unauthorized): no"},
        {403, "no", "text/plain", ProviderError::authentication("Auth failed (403 Forbidden): no"),
         "Authentication failed: Moradel Auth failed (403 Forbidden): no"},
        {404, "{\"error\":\"x\"}", "application/json", ProviderError::server(404, "{\"error\":\"x\"}"),
         "Server error (404): {\"error\":\"x\"}"},
        {429, "slow down", "text/plain", ProviderError::rate_limited("Rate limit hit (429 Too Many Requests): slow down"),
         "Rate limit exceeded: Moradel Rate limit hit (429 Too Many Requests): slow down"},
        {500, "boom", "text/plain", ProviderError::server(500, "boom"), "Server error (500): boom"},
        {503, "", "text/plain", ProviderError::server(503, ""), "Server error (503): "},
        {302, "moved", "text/plain", ProviderError::server(302, "moved"), "Server error (302): moved"},
        {499, "x", "text/plain", ProviderError::server(499, "x"), "Server error (499): x"},
        {400, std::string("caf\xE9", 4), "text/plain; charset=ISO-8859-1",
         ProviderError::invalid_request("Bad request (400 Bad Request): caf\xC3\xA9"), ""},
        {400, std::string("\xFF\xFEh\0i\0", 6), "text/plain", ProviderError::invalid_request("Bad request (400 Bad Request): hi"),
         ""},
        {400, "a\xFF", "text/plain", ProviderError::invalid_request("Bad request (400 Bad Request): a\xEF\xBF\xBD"), ""},
    };
    FakeModelServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto scripted = ScriptedResponse::text(c.status, c.body, c.content_type);
        // The header goes out with every answer, the 429 included, and the error must still leave
        // retry_after unset.
        scripted.headers.emplace_back("Retry-After", "30");
        server.enqueue(scripted);
        auto got = custom_provider(server.base_url())->stream_chat(hello_request());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.custom);
        EXPECT_FALSE(got.error().retry_after.has_value());
        // Rows without a gateway text concern decoding and are checked on the custom provider
        // only. Skipping here comes before the second answer is queued; an unused one would be
        // served to the next row's request.
        if (c.gateway_display.empty()) continue;
        server.enqueue(scripted);
        auto gateway = gateway_provider(server.base_url())->stream_chat(hello_request());
        ASSERT_FALSE(gateway.has_value());
        EXPECT_EQ(gateway.error().to_string(), c.gateway_display);
    }
    // The 418 code has a phrase; 599 has none.
    server.enqueue(ScriptedResponse::text(401, "x"));
    server.enqueue(ScriptedResponse::text(599, "x"));
    // The queue is served in order, so this call gets the 401 and the next one the 599.
    EXPECT_EQ(custom_provider(server.base_url())->stream_chat(hello_request()).error().error_class(), "authentication");
    EXPECT_EQ(custom_provider(server.base_url())->stream_chat(hello_request()).error(), ProviderError::server(599, "x"));
}

TEST(ChatRequest, TransportFailures) {
    // Nothing listens on this port, so the connection is refused at once. The port differs from
    // run to run, and the messages are therefore compared only by their beginnings.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_local_port()) + "/v1";
    auto refused = custom_provider(closed)->stream_chat(hello_request());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::Network);
    EXPECT_TRUE(refused.error().message.starts_with("HTTP request failed: Failed to connect to 127.0.0.1 port"))
        << refused.error().message;
    EXPECT_EQ(refused.error().error_class(), "network");

    auto gateway = gateway_provider(closed)->stream_chat(hello_request());
    ASSERT_FALSE(gateway.has_value());
    EXPECT_TRUE(gateway.error().message.starts_with("Moradel Gateway request failed: ")) << gateway.error().message;

    FakeModelServer server;
    ScriptedResponse silent;
    silent.stall_before_headers = true;
    // The fallback answers every request for which nothing is queued, so both timeouts below meet
    // the same server: it accepts the request and sends no headers. The failure comes from
    // stream_chat itself, since no stream exists yet.
    server.set_fallback(silent);
    using namespace std::chrono_literals;
    auto timed_out = custom_provider(server.base_url(), "k", client(300ms))->stream_chat(hello_request());
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), ProviderError::timeout("OpenAI-compatible request timed out"));
    EXPECT_EQ(timed_out.error().error_class(), "timeout");
    // Built by hand because gateway_provider has no parameter for a client, and the short timeout
    // belongs to the client.
    auto gateway_timed_out =
        MoradelGatewayProvider::with_client(default_non_secret_config(), std::nullopt, client(300ms), server.base_url())
            ->stream_chat(hello_request());
    EXPECT_EQ(gateway_timed_out.error(), ProviderError::timeout("Moradel Gateway request timed out"));
}

TEST(ChatRequest, RequestIdentifier) {
    FakeModelServer server;
    // Both headers are present and "request-id" is added first, yet "x-request-id" must win: the
    // choice goes by name, not by position. A tab inside the value is kept.
    auto both = ScriptedResponse::sse({"[DONE]"});
    both.headers.emplace_back("request-id", "second");
    both.headers.emplace_back("x-request-id", "first\tid");
    // A preferred header whose value is not plain ASCII gives no identifier at all. The other
    // header is not used in its place, so the stream below starts directly with its end.
    auto bad = ScriptedResponse::sse({"[DONE]"});
    bad.headers.emplace_back("x-request-id", "caf\xC3\xA9");
    bad.headers.emplace_back("request-id", "other");
    // A header that is present but empty is still reported, as an empty identifier. Its name is
    // written with capitals here, since header names are matched without regard to case.
    auto empty = ScriptedResponse::sse({"[DONE]"});
    empty.headers.emplace_back("Request-Id", "");
    server.enqueue(both);
    server.enqueue(bad);
    server.enqueue(empty);
    auto provider = custom_provider(server.base_url());
    auto first = provider->stream_chat(hello_request());
    EXPECT_EQ(drain(*first), (std::vector<StreamItem>{ev::ProviderRequestId{"first\tid"}, ev::Done{}}));
    auto second = provider->stream_chat(hello_request());
    EXPECT_EQ(drain(*second), (std::vector<StreamItem>{ev::Done{}}));
    auto third = provider->stream_chat(hello_request());
    EXPECT_EQ(drain(*third), (std::vector<StreamItem>{ev::ProviderRequestId{""}, ev::Done{}}));
}

// Every model call of a model whose window is unknown passes the same
// check; saying so before each one would bury everything else.
TEST(ChatRequest, AnUnknownWindowIsToldOnceNotBeforeEveryCall) {
    std::ostringstream log;
    // The default logger is shared by the whole process, so the old one is kept and put back
    // before the results are checked. The pattern "%v" reduces each line to its message.
    const auto previous = spdlog::default_logger();
    auto capture = std::make_shared<spdlog::logger>("agent", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
    capture->set_pattern("%v");
    spdlog::set_default_logger(capture);
    FakeModelServer server;
    auto provider = custom_provider(server.base_url());
    // hello_request sets neither a window nor an output limit, so each of these three calls has a
    // reason to log both notices.
    for (int i = 0; i < 3; ++i) {
        server.enqueue(ScriptedResponse::sse({"[DONE]"}));
        auto stream = provider->stream_chat(hello_request());
        ASSERT_TRUE(stream.has_value());
        drain(*stream);
    }
    spdlog::set_default_logger(previous);
    const auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = log.str().find(text); at != std::string::npos; at = log.str().find(text, at + 1)) ++n;
        return n;
    };
    // Zero passes as well: the check limits repetition and does not demand that the notice be
    // logged during these three calls.
    EXPECT_LE(count("model context window is unknown"), 1U) << log.str();
    EXPECT_LE(count("output-token allowance is unknown"), 1U) << log.str();
}

// A 2xx answer that is one JSON document, not an event stream: an endpoint
// that refuses with status 200 and a JSON error fails the answer with its
// message, through the same mapping as an error inside a stream, whatever
// the answer is labelled as. Any other answer yields what it did as a
// stream: nothing, so the answer ends incomplete.
TEST(ChatRequest, AJsonAnswerWithStatus200IsReadWhole) {
    const std::string reported = "Invalid provider response: provider stream reported an error: ";
    struct Case {
        std::string body;
        std::string content_type;
        std::string want;  // the error's display text; empty: no item at all
    };
    // A numeric code is mapped like an HTTP status; a code that is a word, like
    // "insufficient_quota", is not, and gives the general wording. A top-level message counts as
    // an error only together with "object": "error", so {"message":"hi"} gives nothing. Redaction
    // replaces the key wherever its characters occur, which is why "sk-test-2" becomes
    // "<redacted>-2".
    const std::vector<Case> cases = {
        {R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota","code":"insufficient_quota"}})",
         "application/json", reported + "You exceeded your current quota"},
        {R"({"error":{"message":"bad key","code":401}})", "application/json",
         "Authentication failed: Auth failed (401 Unauthorized): bad key"},
        {R"({"object":"error","message":"model not loaded","type":"NotFoundError","code":404})", "application/json",
         "Server error (404): model not loaded"},
        {R"({"object":"error","message":"odd"})", "application/json", reported + "odd"},
        {R"({"detail":"Not authenticated"})", "application/json", reported + "Not authenticated"},
        // The key an endpoint quotes back is not shown or journaled.
        {R"({"error":{"message":"bad key sk-test, not sk-test-2"}})", "application/json",
         reported + "bad key <redacted>, not <redacted>-2"},
        {"{\n  \"error\": {\n    \"message\": \"spread over lines\"\n  }\n}\n", "Application/JSON; charset=utf-8",
         reported + "spread over lines"},
        // No error shape: nothing, as the stream gave.
        {R"({"id":"c1","object":"chat.completion","choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})",
         "application/json", ""},
        {R"({"message":"hi"})", "application/json", ""},
        {"{}", "application/json", ""},
        {"not json", "application/json", ""},
        // Not labelled as JSON, yet a JSON error all the same.
        {R"({"error":{"message":"bad key","code":401}})", "text/plain",
         "Authentication failed: Auth failed (401 Unauthorized): bad key"},
        {R"({"error":{"message":"bad key","code":401}})", "text/event-stream",
         "Authentication failed: Auth failed (401 Unauthorized): bad key"},
        {R"({"error":{"message":"bad key","code":401}})", "application/jsonl",
         "Authentication failed: Auth failed (401 Unauthorized): bad key"},
        {"{\n  \"error\": {\n    \"message\": \"spread over lines\"\n  }\n}\n", "text/plain; charset=utf-8",
         reported + "spread over lines"},
        {R"({"detail":"Not authenticated"})", "text/html", reported + "Not authenticated"},
        // A byte order mark before the document, whatever the label.
        {"\xEF\xBB\xBF" R"({"error":{"message":"bad key","code":401}})", "application/json",
         "Authentication failed: Auth failed (401 Unauthorized): bad key"},
        {"\xEF\xBB\xBF" R"({"error":{"message":"bad key","code":401}})", "text/plain",
         "Authentication failed: Auth failed (401 Unauthorized): bad key"},
        {"\xEF\xBB\xBF" R"({"detail":"Not authenticated"})", "", reported + "Not authenticated"},
        // Nor an error: nothing, as the stream gave.
        {"upstream is having a bad day\n", "text/plain", ""},
        {R"({"message":"hi"})", "text/plain", ""},
        {R"({"id":"c1","object":"chat.completion","choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})",
         "text/plain", ""},
    };
    FakeModelServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " as " + c.content_type);
        server.enqueue(ScriptedResponse::text(200, c.body, c.content_type));
        auto stream = custom_provider(server.base_url())->stream_chat(hello_request());
        // The status was 200, so the request itself succeeds, and the error can only appear as an
        // item of the stream.
        ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
        const auto items = drain(*stream);
        if (c.want.empty()) {
            // Not even a Done item may appear, because none of these bodies has the end marker.
            EXPECT_EQ(items, std::vector<StreamItem>{});
            continue;
        }
        ASSERT_EQ(items.size(), 1U);
        ASSERT_FALSE(items[0].has_value());
        EXPECT_EQ(items[0].error().to_string(), c.want);
    }

    // The gateway's texts name it; the request identifier still comes first.
    auto limited = ScriptedResponse::text(200, R"({"error":{"message":"slow down","code":429}})");
    // The identifier comes from the headers and the error from the body, so the stream must give
    // the identifier first even though the body is not an event stream.
    limited.headers.emplace_back("x-request-id", "req-1");
    server.enqueue(limited);
    auto gateway = gateway_provider(server.base_url())->stream_chat(hello_request());
    ASSERT_TRUE(gateway.has_value());
    const auto items = drain(*gateway);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0], StreamItem(ev::ProviderRequestId{"req-1"}));
    EXPECT_EQ(items[1], StreamItem(std::unexpected(ProviderError::rate_limited(
                            "Moradel Rate limit hit (429 Too Many Requests): slow down"))));

    // An error answer is read whole up to the limit of an endpoint's report,
    // whatever its label; one byte more and it is no longer held, and the
    // answer gives what its stream gives: nothing.
    const std::string head = R"({"error":{"message":")";
    const std::string tail = R"("}})";
    for (const std::string type : {"application/json", "text/plain"}) {
        for (const std::size_t size : {kReportLimit, kReportLimit + 1}) {
            SCOPED_TRACE(type + ", " + std::to_string(size) + " bytes");
            // The filler makes the body exactly the wanted size, with the JSON around it counted
            // in. At the limit the whole message must come through uncut; one byte above it the
            // same valid JSON must give no item.
            const std::string body = head + std::string(size - head.size() - tail.size(), 'x') + tail;
            ScriptedResponse large;
            large.headers = {{"Content-Type", type}};
            for (std::size_t at = 0; at < body.size(); at += 70'001) {
                large.writes.push_back({body.substr(at, 70'001), {}});
            }
            server.enqueue(large);
            auto stream = custom_provider(server.base_url())->stream_chat(hello_request());
            ASSERT_TRUE(stream.has_value());
            const auto items = drain(*stream);
            if (size > kReportLimit) {
                EXPECT_TRUE(items.empty());
                continue;
            }
            ASSERT_EQ(items.size(), 1U);
            ASSERT_FALSE(items[0].has_value());
            EXPECT_EQ(items[0].error().message, "provider stream reported an error: " +
                                                    std::string(size - head.size() - tail.size(), 'x'));
        }
    }

    // An event stream mislabelled as JSON still gives every event, even one
    // longer than any error answer, in writes of any size.
    ScriptedResponse mislabelled;
    mislabelled.headers = {{"Content-Type", "application/json"}};
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1000, 'x') + "\"}}]}\n\n";
    // Each event is 1046 bytes, so 1200 of them make 1,255,200 bytes. Since 70,001 is not a
    // multiple of 1046, the writes break inside events. Bytes held back while the answer might
    // still be one JSON document must all reach the decoder: losing some would change the count or
    // the texts.
    constexpr std::size_t kEvents = 1200;
    std::string body;
    for (std::size_t i = 0; i < kEvents; ++i) body += event;
    body += "data: [DONE]\n\n";
    for (std::size_t at = 0; at < body.size(); at += 70'001) mislabelled.writes.push_back({body.substr(at, 70'001), {}});
    server.enqueue(mislabelled);
    auto stream = custom_provider(server.base_url())->stream_chat(hello_request());
    ASSERT_TRUE(stream.has_value());
    const auto streamed = drain(*stream);
    ASSERT_EQ(streamed.size(), kEvents + 1);
    EXPECT_EQ(streamed.front(), StreamItem(ev::TextDelta{std::string(1000, 'x')}));
    EXPECT_EQ(streamed.back(), StreamItem(ev::Done{}));
}

TEST(ChatRequest, StreamsAsItArrivesAndEndsWithoutDone) {
    FakeModelServer server;
    ScriptedResponse scripted;
    scripted.headers = {{"Content-Type", "text/event-stream"}};
    const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\"}}]}\n\n";
    // Every byte is a write of its own, so the two bytes of "é" and every line can arrive apart.
    // The decoder has to put them together again without producing half a character.
    for (char c : body) scripted.writes.push_back({std::string(1, c), {}});
    scripted.writes.push_back({"data: [DONE]", {}});  // no final line feed: never decoded
    server.enqueue(scripted);
    auto stream = custom_provider(server.base_url())->stream_chat(hello_request());
    ASSERT_TRUE(stream.has_value());
    // The unfinished last line gives no Done, and the clean end of the body gives no error. A
    // caller can tell such an answer from a complete one only by the absence of Done.
    EXPECT_EQ(drain(*stream), (std::vector<StreamItem>{ev::TextDelta{"h\xC3\xA9"}}));
}

// An answer whose line runs past the decoder's limit is refused as soon as it
// does, and nothing more of it is fetched: the server below never ends its
// body, so only the stream's own end lets the drain return. What an error
// event said before the junk comes first. An error's text never carries more
// of an endpoint's words than the limit of its reports, however long the
// line they came in.
TEST(ChatRequest, ALineLongerThanAnyAnswerEndsTheStream) {
    const std::string too_long =
        "Invalid provider response: a line of the answer passed 16 MiB (16777216 bytes) without a line feed; the rest "
        "was not read";
    // The text is longer than the limit by itself, without the "data: " before it, and contains no
    // line feed, so the limit must be reached while the line is still being read.
    const std::string junk(kStreamLineLimit + 1000, 'z');
    struct Case {
        const char* label;
        std::string body;
        std::vector<std::string> want;
    };
    // Only complete lines count. In the second case the error event has no finished data line, so
    // there is nothing to report but the limit. In the third the first data line was finished, and
    // its message is given before the error about the limit.
    const std::vector<Case> cases = {
        {"a data line", "data: " + junk, {too_long}},
        {"one data line of an error event", "event: error\ndata: " + junk, {too_long}},
        {"after an error event's first data line", "event: error\ndata: {\"message\":\"first\"}\ndata: " + junk,
         {"Invalid provider response: provider stream reported an error: first", too_long}},
    };
    FakeModelServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedResponse scripted;
        scripted.headers = {{"Content-Type", "text/event-stream"}};
        for (std::size_t at = 0; at < c.body.size(); at += 65'536) scripted.writes.push_back({c.body.substr(at, 65'536), {}});
        scripted.stall_after_writes = true;
        server.enqueue(scripted);
        auto stream = custom_provider(server.base_url())->stream_chat(hello_request());
        ASSERT_TRUE(stream.has_value());
        std::vector<std::string> shown;
        for (const auto& item : drain(*stream)) shown.push_back(item ? "an event" : item.error().to_string());
        EXPECT_EQ(shown, c.want);
    }

    // This line is far below the line limit, so it is read and decoded, but its message is three
    // times as long as a report may be. The text is cut to exactly kShownErrorLimit, and the words
    // put in front of it count towards that size.
    const std::string message(3 * kReportLimit, 'x');
    server.enqueue(ScriptedResponse::sse({R"({"error":{"message":")" + message + R"("}})"}));
    auto stream = custom_provider(server.base_url())->stream_chat(hello_request());
    ASSERT_TRUE(stream.has_value());
    const auto items = drain(*stream);
    ASSERT_EQ(items.size(), 1U);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_EQ(items[0].error().message.size(), kShownErrorLimit);
    EXPECT_TRUE(items[0].error().message.starts_with("provider stream reported an error: xxx"));
}

// A body that breaks off inside an error event still gives the endpoint's
// report, whole, before the broken read: its words tell more.
TEST(ChatRequest, AnErrorEventTheBodyBreaksOffInIsReported) {
    using namespace std::chrono_literals;
    FakeModelServer server;
    ScriptedResponse scripted;
    scripted.headers = {{"Content-Type", "text/event-stream"}};
    // The JSON is split over two data lines, which an event stream joins with a line feed, so
    // neither line can be parsed alone. The blank line that would end the event is never sent.
    scripted.writes = {{"event: error\ndata: {\"message\":\n", {}}, {"data: \"upstream model crashed\"}\n", {}}};
    scripted.stall_after_writes = true;
    server.enqueue(scripted);
    auto stream = custom_provider(server.base_url())->stream_chat(hello_request());
    ASSERT_TRUE(stream.has_value());
    // The server has to stall first and be stopped later, so that the break comes after both
    // writes have had time to arrive. The thread is declared after the server and joined before it
    // is destroyed, so stop() always has a live server to act on.
    std::jthread breaker([&server] {
        std::this_thread::sleep_for(200ms);
        server.stop();
    });
    const auto items = drain(*stream);
    ASSERT_EQ(items.size(), 2U);
    const auto reported = ProviderError::invalid_response("provider stream reported an error: upstream model crashed");
    EXPECT_EQ(items[0], StreamItem(std::unexpected(reported)));
    ASSERT_FALSE(items[1].has_value());
    // What follows the prefix describes how the connection broke, so only the prefix is compared.
    EXPECT_TRUE(items[1].error().message.starts_with("Stream read error: ")) << items[1].error().message;
}

TEST(ChatRequest, CancellationEndsAStalledStreamPromptly) {
    using namespace std::chrono_literals;
    FakeModelServer server;
    ScriptedResponse scripted = ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"a"}}]})"});
    scripted.stall_after_writes = true;
    server.enqueue(scripted);
    std::stop_source stop;
    auto stream = custom_provider(server.base_url())->stream_chat(hello_request(), stop.get_token());
    ASSERT_TRUE(stream.has_value());
    // The one delta is taken before the cancelling thread starts, so the next read is certain to
    // be waiting on a silent connection.
    EXPECT_EQ(stream->next(), StreamItem(ev::TextDelta{"a"}));

    std::jthread canceller([&stop] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // This call blocks until the other thread asks for the stop about 100 ms later. Cancellation
    // must interrupt the read itself, since the server sends nothing that would wake it.
    auto item = stream->next();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, StreamItem(std::unexpected(ProviderError::cancelled())));
    // The cancellation is reported once, and after it the stream is over. A loop like drain would
    // therefore finish.
    EXPECT_FALSE(stream->next().has_value());
    // Generous: the point is "at once", not "after a read timeout".
    EXPECT_LT(waited, 3s);

    // Cancelled while waiting for the headers.
    ScriptedResponse silent;
    silent.stall_before_headers = true;
    server.enqueue(silent);
    // A stop source cannot be reset once stop was requested, so this part needs its own; the
    // earlier one would cancel before the request began.
    std::stop_source early;
    std::jthread early_canceller([&early] {
        std::this_thread::sleep_for(100ms);
        early.request_stop();
    });
    // No headers have arrived, so there is no stream to carry an error item, and the same
    // cancelled error is returned by stream_chat directly.
    auto refused = custom_provider(server.base_url())->stream_chat(hello_request(), early.get_token());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::cancelled());
}

}  // namespace
