// provider/configure's effect on the server state: what is stored, what is
// kept, and the queue's wake-up.
#include <gtest/gtest.h>

#include "server/dispatcher.hpp"

namespace {

// Sends one request with the fixed id "r" and unwraps the reply. The params must be valid JSON,
// since the parse result is dereferenced at once, and the payload must be a response, or std::get
// throws. Capturing stderr keeps the log lines out of the test output.
protocol::ProtocolResponse call(server::ServerState& state, std::string method, std::string params) {
    testing::internal::CaptureStderr();
    auto answer = server::handle_request(state, protocol::ProtocolRequest{"r", std::move(method), *json::parse_value(params)});
    (void)testing::internal::GetCapturedStderr();
    return std::get<protocol::ProtocolResponse>(answer->payload);
}

TEST(ProviderConfigureState, StoresOnlyAfterEveryCheckAndKeepsWhatIsNotGiven) {
    server::ServerState state;
    const auto before = state.provider_config;
    // The next test sends the same kind and model with effort "auto" and succeeds, so "high" is
    // what gets this request refused.
    EXPECT_TRUE(call(state, "provider/configure",
                     R"({"provider_kind":"moradel_gateway","model":"m","reasoning_effort":"high"})").error);
    EXPECT_EQ(state.provider_config, before);

    auto first = call(state, "provider/configure",
                      R"({"provider_kind":"custom_openai_compatible","model":"a","reasoning_effort":"low",)"
                      R"("custom_base_url":"http://127.0.0.1:9/v1","api_key":"k1"})");
    ASSERT_TRUE(first.result);
    // Leaves out custom_base_url and api_key: the model goes from a to b and the effort from low
    // to auto, while the URL and key of the first request must survive.
    auto second = call(state, "provider/configure",
                       R"({"provider_kind":"custom_openai_compatible","model":"b","reasoning_effort":"auto"})");
    ASSERT_TRUE(second.result);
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
    auto wakeups = std::make_shared<platform::Channel<server::QueueWakeup>>();
    state.queue_wakeup.emplace(wakeups);
    const std::string params = R"({"provider_kind":"moradel_gateway","model":"m","reasoning_effort":"auto"})";
    ASSERT_TRUE(call(state, "provider/configure", params).result);
    // The queue is still empty, so nothing was sent. A zero timeout is enough because a wake-up is
    // sent before the call returns.
    EXPECT_FALSE(wakeups->receive_for(std::chrono::milliseconds(0)));

    // A blank entry will do: the wake-up depends on a prompt waiting, not on what it holds.
    state.prompt_queue->with([](auto& q) { q.emplace_back(); });
    ASSERT_TRUE(call(state, "provider/configure", params).result);
    EXPECT_TRUE(wakeups->receive_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(wakeups->receive_for(std::chrono::milliseconds(0)));

    // A closed channel is no failure.
    wakeups->close();
    // The blank entry still waits, so this call has a reason to send and meets the closed channel.
    EXPECT_TRUE(call(state, "provider/configure", params).result);
}

}  // namespace
