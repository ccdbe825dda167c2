// provider/configure's effect on the server state: what is stored, what is
// kept, and the queue's wake-up; and where provider/models sends a stored
// API key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/dispatcher.hpp"
#include "server/server_state.hpp"
#include "support/fake_model_server.hpp"
#include "support/scoped_env.hpp"

namespace {

// Takes the params as JSON text, which must parse because the result is dereferenced at once.
// Standard error is captured to keep the trace lines out of the test output. The payload must be a
// response; std::get throws otherwise.
protocol::ProtocolResponse call(server::ServerState& state, std::string method, std::string params) {
    testing::internal::CaptureStderr();
    auto answer = server::handle_request(state, protocol::ProtocolRequest{"r", std::move(method), *json::parse_value(params)});
    (void)testing::internal::GetCapturedStderr();
    return std::get<protocol::ProtocolResponse>(answer->payload);
}

TEST(ProviderConfigureState, StoresOnlyAfterEveryCheckAndKeepsWhatIsNotGiven) {
    server::ServerState state;
    // A copy, not a reference, so the comparisons below are against the configuration as it was
    // before the first request.
    const auto before = state.provider_config;
    // The queue test below sends the same kind and model with effort "auto" and succeeds, so the
    // effort is what gets this request refused. Comparing the whole configuration then shows that
    // the acceptable model was not stored either.
    EXPECT_TRUE(call(state, "provider/configure",
                     R"({"provider_kind":"moradel_gateway","model":"m","reasoning_effort":"high"})").error);
    EXPECT_EQ(state.provider_config, before);

    auto first = call(state, "provider/configure",
                      R"({"provider_kind":"custom_openai_compatible","model":"a","reasoning_effort":"low",)"
                      R"("custom_base_url":"http://127.0.0.1:9/v1","api_key":"k1"})");
    ASSERT_TRUE(first.result);
    // Leaves out the base URL and the key. The answer still names the first URL and the key is
    // still k1, while model and effort take the new values.
    auto second = call(state, "provider/configure",
                       R"({"provider_kind":"custom_openai_compatible","model":"b","reasoning_effort":"auto"})");
    ASSERT_TRUE(second.result);
    // Comparing the whole text also fixes the order of the fields and rules out extra ones, such
    // as the key.
    EXPECT_EQ(json::write_compact(*second.result),
              R"({"active_model":"b","active_provider":"custom_openai_compatible",)"
              R"("effective_base_url":"http://127.0.0.1:9/v1","status":"configured"})");
    ASSERT_TRUE(state.api_keys.custom);
    EXPECT_EQ(state.api_keys.custom->reveal(), "k1");
    EXPECT_FALSE(state.api_keys.moradel);
    EXPECT_EQ(state.provider_config.custom.reasoning_effort, records::NormalizedReasoning::Auto);
    // The gateway entry was not touched.
    EXPECT_EQ(state.provider_config.moradel, before.moradel);
}

TEST(ProviderConfigureState, WakesTheQueueOnceWhenPromptsWait) {
    server::ServerState state;
    // The channel is shared: the queue sends through its Sender and the test reads from this end.
    // A wait of zero milliseconds only looks at what has already arrived.
    auto wakeups = std::make_shared<platform::Channel<server::QueueWakeup>>();
    state.queue->install_wakeup(platform::Sender<server::QueueWakeup>(wakeups));
    const std::string params = R"({"provider_kind":"moradel_gateway","model":"m","reasoning_effort":"auto"})";
    ASSERT_TRUE(call(state, "provider/configure", params).result);
    // The configure succeeded, but with nothing queued there is nobody to wake.
    EXPECT_FALSE(wakeups->receive_for(std::chrono::milliseconds(0)));

    // An empty entry is enough, since only the presence of a waiting prompt counts here. The first
    // receive below takes the one wake-up and the second finds nothing, which proves that it was
    // sent once.
    state.queue->begin().enqueue(server::QueueEntry{});
    ASSERT_TRUE(call(state, "provider/configure", params).result);
    EXPECT_TRUE(wakeups->receive_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(wakeups->receive_for(std::chrono::milliseconds(0)));

    // A closed channel is no failure.
    wakeups->close();
    EXPECT_TRUE(call(state, "provider/configure", params).result);
}

// A stored key goes only to the origin (scheme, host, port) of the base
// URL it was stored with; anywhere else only a key the request itself
// gives. The fake server stands in as the HTTP proxy, so every target,
// whatever host and port it names, reaches it and shows what it was sent.
TEST(ProviderModelsKey, TheStoredKeyGoesOnlyToItsOwnOrigin) {
    test_support::FakeModelServer proxy;
    // One answer serves the request of each case, so the cases differ only in the header that
    // arrives.
    proxy.set_fallback(test_support::ScriptedResponse::text(200, R"({"data":[{"id":"m"}]})"));
    // All four settings must stay in force for the whole loop. The other three variables are
    // cleared so that the environment the tests run in can neither name another proxy nor exempt a
    // host, which would send the request past the fake server.
    const test_support::ScopedEnv via_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    const test_support::ScopedEnv no_upper("HTTP_PROXY", std::nullopt);
    const test_support::ScopedEnv no_bypass("no_proxy", std::nullopt);
    const test_support::ScopedEnv no_upper_bypass("NO_PROXY", std::nullopt);

    struct Case {
        const char* what;
        const char* configured;             // the custom kind's stored base URL
        std::optional<std::string> target;  // the request's custom_base_url
        // Absent leaves `api_key` out of the request, while an empty string sends the field with
        // no text. The last case depends on that difference: an empty key does not fall back to
        // the stored one.
        std::optional<std::string> request_key;
        std::optional<std::string> sent;    // the Authorization header that arrived
    };
    const std::string stored = "Bearer sk-stored";
    const Case cases[] = {
        {"same origin", "http://models.test/v1", "http://models.test/v1", std::nullopt, stored},
        {"same origin, another path", "http://models.test/v1", " http://models.test/other/ ", std::nullopt, stored},
        {"upper-case host", "http://models.test/v1", "http://MODELS.Test/v1", std::nullopt, stored},
        {"default port explicit", "http://models.test/v1", "http://models.test:80/v1", std::nullopt, stored},
        {"default port explicit when stored", "http://models.test:80/v1", "http://models.test/v1", std::nullopt, stored},
        {"other host", "http://models.test/v1", "http://other.test/v1", std::nullopt, std::nullopt},
        {"host that extends the stored one", "http://models.test/v1", "http://models.test.other.test/v1", std::nullopt,
         std::nullopt},
        {"other port", "http://models.test/v1", "http://models.test:8080/v1", std::nullopt, std::nullopt},
        {"plain http to a key stored for https", "https://models.test/v1", "http://models.test/v1", std::nullopt,
         std::nullopt},
        {"http on the https port", "https://models.test/v1", "http://models.test:443/v1", std::nullopt, std::nullopt},
        {"default endpoint while another is stored", "http://models.test/v1", std::nullopt, std::nullopt,
         std::nullopt},
        {"default endpoint when it is the stored one", "http://127.0.0.1:8080/v1", std::nullopt, std::nullopt, stored},
        {"the request's own key goes anywhere", "http://models.test/v1", "http://other.test/v1", "sk-given",
         "Bearer sk-given"},
        {"an empty request key sends none", "http://models.test/v1", "http://models.test/v1", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server::ServerState state;
        // Written straight into the state rather than through provider/configure, so the URL is
        // compared in just the form the case gives.
        state.provider_config.custom.base_url = c.configured;
        state.api_keys.custom = protocol::ApiKey("sk-stored");
        json::Object params{{"provider_kind", "custom_openai_compatible"}};
        if (c.target) params.set("custom_base_url", *c.target);
        if (c.request_key) params.set("api_key", *c.request_key);
        // The proxy is shared by the cases and its list of requests grows, so each case counts
        // from where the last one ended.
        const auto before = proxy.requests().size();
        const auto answer = call(state, "provider/models", json::write_compact(json::Value(std::move(params))));
        ASSERT_TRUE(answer.result);
        // The model list must arrive with or without a key: withholding the key does not cancel
        // the request.
        EXPECT_TRUE(answer.result->find("supported")->as_bool()) << json::write_compact(*answer.result);
        const auto seen = proxy.requests();
        // Exactly one request may be sent, so no second attempt can carry the key unseen. Stopping
        // here on a mismatch also keeps `back()` from being used on an empty list.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().header("Authorization"), c.sent);
    }
}

}  // namespace
