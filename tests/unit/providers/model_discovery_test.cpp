// Model discovery: the models URL rules, capability records derived from an
// answer's entries, and every failure text, against a scripted server.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "providers/model_discovery.hpp"
#include "support/fake_model_server.hpp"

namespace providers {
// Readable failure output.
inline void PrintTo(const ProviderError& e, std::ostream* os) { *os << e.to_string(); }
}  // namespace providers

namespace {

using namespace providers;
using test_support::FakeModelServer;
using test_support::ScriptedResponse;

// Surrounding spaces and a trailing slash are dropped, a /chat/completions ending is replaced, and
// a URL already ending in /models is kept as it is, so users may paste any of these forms.
TEST(ModelDiscovery, ModelsUrl) {
    EXPECT_EQ(build_models_url("  https://h/v1/  "), "https://h/v1/models");
    EXPECT_EQ(build_models_url("https://h/v1"), "https://h/v1/models");
    EXPECT_EQ(build_models_url("https://h/v1/chat/completions/"), "https://h/v1/models");
    EXPECT_EQ(build_models_url("https://h/v1/models"), "https://h/v1/models");
    EXPECT_EQ(build_models_url("ftp://h/v1").error(),
              ProviderError::configuration("Invalid base URL scheme: ftp://h/v1. Must start with http:// or https://"));
    // A URL with no scheme at all gets the same error as one with a wrong scheme.
    EXPECT_EQ(build_models_url("h/v1").error().message,
              "Invalid base URL scheme: h/v1. Must start with http:// or https://");
    // Only spaces counts as empty, and that is reported instead of a scheme error.
    EXPECT_EQ(build_models_url("   ").error(), ProviderError::configuration("Base URL cannot be empty"));
}

// The id is passed separately, which is why the expected records say "m" although most entries
// carry no id. The result is empty when an entry holds nothing usable.
std::optional<records::ModelCapabilityMetadata> entry(std::string_view text) {
    return parse_catalog_entry("m", *json::parse_value(text));
}

// Comparing serialized text checks the field order and which fields are left out, as well as the
// values. "none" cannot be confused with a record, whose text is a JSON object.
std::string entry_text(std::string_view text) {
    auto caps = entry(text);
    return caps ? caps->serialize() : "none";
}

// Limits must be non-negative integers that fit 32 bits: 4294967295 is kept and 4294967296 is not,
// and 1.5e5 is refused although its value is whole. Modalities are trimmed and lowercased, and
// unknown or non-string ones are dropped while repeats stay. A list left empty this way still
// makes a record, whereas a value that is not a list gives way to the one under architecture.
// "tools" among the supported parameters implies tool calling unless a boolean tool_calling says
// otherwise; the string "yes" does not count.
TEST(ModelDiscovery, CatalogEntries) {
    // In the reasoning rows, the reasoning object echoes the efforts as sent, minus non-strings,
    // while reasoning_options holds normalized names: "HIGH" becomes "high", "on" becomes
    // "enabled" and "bogus" disappears. With mandatory false and "reasoning" among the supported
    // parameters, the default resolves to "auto" even where default_effort is "high". With
    // mandatory true it is "medium", the first effort listed. Where mandatory is absent, no
    // default is resolved.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":"m"})", "none"},
        {R"({"context_length":128000})", R"({"model_id":"m","context_window_tokens":128000,"provenance":"provider_reported"})"},
        {R"({"context_length":1.5e5})", "none"},
        {R"({"context_length":-1})", "none"},
        {R"({"top_provider":{"max_completion_tokens":4294967296}})", "none"},
        {R"({"top_provider":{"max_completion_tokens":4294967295}})",
         R"({"model_id":"m","max_output_tokens":4294967295,"provenance":"provider_reported"})"},
        {R"({"input_modalities":[" Text ","IMAGE","audio","image",5]})",
         R"({"model_id":"m","input_modalities":["text","image","image"],"provenance":"provider_reported"})"},
        {R"({"input_modalities":["audio"]})", R"({"model_id":"m","input_modalities":[],"provenance":"provider_reported"})"},
        {R"({"input_modalities":"text","architecture":{"input_modalities":["pdf"]}})",
         R"({"model_id":"m","input_modalities":["pdf"],"provenance":"provider_reported"})"},
        {R"({"supported_parameters":["tools"]})",
         R"({"model_id":"m","supported_parameters":["tools"],"tool_calling":true,"provenance":"provider_reported"})"},
        {R"({"supported_parameters":["temperature"],"tool_calling":"yes"})",
         R"({"model_id":"m","supported_parameters":["temperature"],"provenance":"provider_reported"})"},
        {R"({"tool_calling":false,"supported_parameters":["tools"],"native_pdf_input":true})",
         R"({"model_id":"m","supported_parameters":["tools"],"tool_calling":false,"native_pdf_input":true,"provenance":"provider_reported"})"},
        {R"({"reasoning":{"mandatory":false,"supported_efforts":["low","high"],"default_effort":"high"},"supported_parameters":["reasoning"]})",
         R"({"model_id":"m","reasoning":{"mandatory":false,"supported_efforts":["low","high"],"default_effort":"high"},)"
         R"("reasoning_options":["low","high","auto","none","enabled"],"resolved_default_reasoning":"auto",)"
         R"("supported_parameters":["reasoning"],"provenance":"provider_reported"})"},
        {R"({"reasoning":{"mandatory":true,"supported_efforts":["medium","high"]}})",
         R"({"model_id":"m","reasoning":{"mandatory":true,"supported_efforts":["medium","high"]},)"
         R"("reasoning_options":["medium","high"],"resolved_default_reasoning":"medium","provenance":"provider_reported"})"},
        {R"({"reasoning":{"supported_efforts":["low"]}})",
         R"({"model_id":"m","reasoning":{"supported_efforts":["low"]},"reasoning_options":["low"],"provenance":"provider_reported"})"},
        {R"({"reasoning":{"mandatory":false,"supported_efforts":["HIGH","on","bogus",3,"none"]},"supported_parameters":["reasoning"]})",
         R"({"model_id":"m","reasoning":{"mandatory":false,"supported_efforts":["HIGH","on","bogus","none"]},)"
         R"("reasoning_options":["high","enabled","none","auto","enabled"],"resolved_default_reasoning":"auto",)"
         R"("supported_parameters":["reasoning"],"provenance":"provider_reported"})"},
        {R"({"reasoning":{"default_enabled":true,"supported_efforts":"low"}})",
         R"({"model_id":"m","reasoning":{"default_enabled":true,"supported_efforts":[]},"reasoning_options":["auto"],"provenance":"provider_reported"})"},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(entry_text(input), want) << input;
}

std::shared_ptr<const http::Client> client() { return *http::Client::create(); }

TEST(ModelDiscovery, AnswersFromAServer) {
    FakeModelServer server;
    // Replies are queued before the calls and used in order. This one has ids out of order, a
    // repeated id, an empty one, a numeric one and an entry with none, of which just "a" and "b"
    // may survive, sorted and without the repeat.
    server.enqueue(ScriptedResponse::text(
        200, R"({"object":"list","data":[{"id":"b"},{"id":"a","context_length":100},{"id":"b"},{"id":""},{"id":7},{"name":"x"}]})"));
    // A bare array, without the object around it, is accepted as well.
    server.enqueue(ScriptedResponse::text(200, R"([{"id":"a"}])"));
    const auto c = client();
    // An empty key must behave like no key: the request is checked further down to carry no
    // Authorization header. The extra slash must not end up doubled in the path.
    const auto first = discover_provider_models(std::string(""), server.base_url() + "/", *c);
    EXPECT_TRUE(first.supported);
    EXPECT_EQ(first.models, (std::vector<std::string>{"a", "b"}));
    // "b" has no capability fields and so gets no record. The assertion stops the test before at()
    // could throw on a missing "a".
    ASSERT_EQ(first.model_capabilities.size(), 1U);
    EXPECT_EQ(first.model_capabilities.at("a").context_window_tokens, 100U);
    EXPECT_FALSE(first.error.has_value());
    // On success the error key is left out entirely rather than written as null.
    EXPECT_EQ(json::write_compact(first),
              R"({"models":["a","b"],"model_capabilities":{"a":{"model_id":"a","context_window_tokens":100,"provenance":"provider_reported"}},"supported":true})");

    const auto second = discover_provider_models(std::string("key"), server.base_url(), *c);
    EXPECT_EQ(second.models, (std::vector<std::string>{"a"}));

    const auto seen = server.requests();
    // Stops the test here if a request is missing, since the lines below index into the list.
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/v1/models");
    EXPECT_FALSE(seen[0].header("Authorization").has_value());
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer key");
    EXPECT_TRUE(seen[1].body.empty());
}

TEST(ModelDiscovery, FailureTexts) {
    FakeModelServer server;
    // For the error statuses the body is a meaningless "x", so the text can come from the status
    // alone; 418 stands for any status without a text of its own. With status 200, an empty list,
    // a missing list and an object in its place all share one text. The truncated body is 8 bytes
    // long, which is where column 8 comes from.
    const std::vector<std::pair<ScriptedResponse, std::string>> cases = {
        {ScriptedResponse::text(401, "x"), "HTTP 401 Auth Error: API key invalid or unauthorized for model discovery."},
        {ScriptedResponse::text(403, "x"), "HTTP 403 Auth Error: API key invalid or unauthorized for model discovery."},
        {ScriptedResponse::text(404, "x"), "HTTP 404 Endpoint Unsupported: /models endpoint not supported by this provider."},
        {ScriptedResponse::text(405, "x"), "HTTP 405 Endpoint Unsupported: /models endpoint not supported by this provider."},
        {ScriptedResponse::text(429, "x"), "HTTP 429 Rate Limited: Provider model discovery rate limited."},
        {ScriptedResponse::text(503, "x"), "HTTP 503 Server Error: Provider server error during model discovery."},
        {ScriptedResponse::text(418, "x"), "HTTP 418 Provider Error: Unexpected response for /models."},
        {ScriptedResponse::text(200, R"({"data":[]})"), "Invalid Schema: No model IDs found in response data array."},
        {ScriptedResponse::text(200, R"({"object":"list"})"), "Invalid Schema: No model IDs found in response data array."},
        {ScriptedResponse::text(200, R"({"data":{"id":"a"}})"), "Invalid Schema: No model IDs found in response data array."},
        {ScriptedResponse::text(200, "{\"data\":"),
         "Invalid Schema: Invalid JSON in /models response: EOF while parsing a value at line 1 column 8"},
    };
    const auto c = client();
    for (const auto& [scripted, text] : cases) {
        // One reply is queued per call, so each result belongs to its own row even though the
        // server is shared.
        server.enqueue(scripted);
        const auto result = discover_provider_models(std::nullopt, server.base_url(), *c);
        // The whole result is compared, so a failure must also leave the models and capabilities
        // empty and supported false.
        EXPECT_EQ(result, (ModelDiscoveryResult{{}, {}, false, text}));
    }
    // URL errors reach the caller as text in the result, with a "Configuration error: " prefix in
    // front of the message that build_models_url gives.
    EXPECT_EQ(discover_provider_models(std::nullopt, "ftp://h", *c).error,
              "Configuration error: Invalid base URL scheme: ftp://h. Must start with http:// or https://");
    EXPECT_EQ(json::write_compact(discover_provider_models(std::nullopt, " ", *c)),
              R"({"models":[],"model_capabilities":{},"supported":false,"error":"Configuration error: Base URL cannot be empty"})");

    // Nothing listens on this port, so the connection is refused locally and the test needs no
    // outside network.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_local_port()) + "/v1";
    const auto refused = discover_provider_models(std::nullopt, closed, *c);
    // Just the beginning is compared, because the rest is the detail of the underlying network
    // error and may vary by platform.
    EXPECT_TRUE(refused.error->starts_with("Connection Error: Network/DNS error connecting to /models endpoint: "))
        << *refused.error;

    ScriptedResponse silent;
    // The connection succeeds but no headers arrive, so the time limit is what ends the call. That
    // separates this case from the refused connection above, which has a different text.
    silent.stall_before_headers = true;
    server.enqueue(silent);
    http::ClientOptions limited;
    // Short enough to keep the test quick; without a limit the call would depend on the client's
    // defaults to give up.
    limited.total_timeout = std::chrono::milliseconds(300);
    // The first dereference takes the client pointer out of the result and the second reaches the
    // client. The temporary lives until the end of the full statement, so it outlasts the call
    // that uses it.
    const auto timed_out = discover_provider_models(std::nullopt, server.base_url(), **http::Client::create(limited));
    EXPECT_TRUE(timed_out.error->starts_with("Connection Error: Timeout connecting to /models endpoint: "))
        << *timed_out.error;
}

}  // namespace
