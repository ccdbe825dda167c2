// A turn against the scripted HTTP model server, through the real
// OpenAI-compatible provider: streaming, tool calls, a failed call and a
// cancellation while the server holds the stream open.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/model_endpoint.hpp"
#include "http/client.hpp"
#include "providers/capabilities.hpp"
#include "support/fake_model_server.hpp"
#include "turn_harness.hpp"

namespace {

using namespace agent_test;
namespace event = agent::event;
using Names = std::vector<std::string>;
using test_support::FakeModelServer;
using test_support::ScriptedResponse;

// Builds a real provider whose base URL points at the local server, so requests go through the
// actual HTTP client and stream parser. The custom provider kind is what makes the events report
// "custom_openai_compatible".
std::shared_ptr<const agent::ModelEndpoint> http_model(const FakeModelServer& server) {
    auto config = providers::default_non_secret_config();
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = server.base_url();
    config.custom.model = "m1";
    std::shared_ptr<const http::Client> client = *http::Client::create(http::ClientOptions{});
    return agent::provider_endpoint(providers::OpenAiCompatibleProvider::with_client(config, "sk-test", client));
}

// Creates a new provider and HTTP client on each call, so two turns against one server share no
// client. Setting the endpoint makes run() bypass the scripted model.
std::vector<AgentEvent> run_against(const FakeModelServer& server, TurnHarness& harness,
                                    const std::function<void(const AgentEvent&)>& on_event = {}) {
    harness.endpoint = http_model(server);
    return harness.run(on_event);
}

TEST(TurnHttpTest, TextTurnThenToolTurn) {
    FakeModelServer server;
    // The usage arrives in a chunk of its own with no choices, after the one that carries the
    // finish reason. The turn has to read on past the finish reason to report the 5 prompt tokens
    // checked below.
    server.enqueue(ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})",
         R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})", "[DONE]"}));
    TurnHarness harness;
    auto events = run_against(server, harness);
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "AssistantDelta",
                     "ModelInvocationUsage", "UsageUpdated", "ModelInvocationFinished", "TurnCompleted"}));
    const auto started = events_of<event::ModelInvocationStarted>(events).at(0).record;
    EXPECT_EQ(started.provider, "custom_openai_compatible");
    EXPECT_EQ(started.model, "m1");
    const auto completed = std::get<event::TurnCompleted>(events.back());
    EXPECT_EQ(completed.final_response, "Hello");
    EXPECT_EQ(completed.metrics.cumulative_usage.prompt_tokens, 5U);

    // Two answers for one turn: the first asks for a tool, the second is given once the tool
    // result has been sent back.
    server.enqueue(ScriptedResponse::sse(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"git_status","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
         "[DONE]"}));
    server.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})", "[DONE]"}));
    // A fresh harness, so the second turn starts from the default launch and inherits nothing from
    // the first but the server.
    TurnHarness second;
    second.launch.config.turn_id = "t2";
    events = run_against(server, second);
    const auto exchange = events_of<event::ToolExchangeCompleted>(events).at(0);
    EXPECT_EQ(exchange.assistant_tool_calls, (std::vector<records::AssistantToolCall>{{"c1", "git_status", "{}"}}));
    EXPECT_EQ(std::get<event::TurnCompleted>(events.back()).final_response, "ok");
    const auto requests = server.requests();
    // The server counts across both turns: one request for the first and two for the second. Index
    // 2 is therefore the request that must carry the result of call c1.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_NE(requests[2].body.find(R"("tool_call_id":"c1")"), std::string::npos) << requests[2].body;
}

TEST(TurnHttpTest, ServerErrorFailsTheTurn) {
    FakeModelServer server;
    // The error comes in place of a stream, so no text has arrived and the failed turn has no
    // partial response. The model call is still closed with a finished event that names the error
    // class.
    server.enqueue(ScriptedResponse::text(500, "upstream broke", "text/plain"));
    TurnHarness harness;
    const auto events = run_against(server, harness);
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "ModelInvocationStarted", "ModelInvocationFinished", "TurnFailed"}));
    const auto finished = events_of<event::ModelInvocationFinished>(events).at(0).record;
    EXPECT_EQ(finished.error_class, "server_error");
    const auto failed = std::get<event::TurnFailed>(events.back());
    EXPECT_TRUE(failed.error.starts_with("Server error (500)")) << failed.error;
    EXPECT_EQ(failed.partial_response, std::nullopt);
}

TEST(TurnHttpTest, CancellationWhileTheServerHoldsTheStream) {
    FakeModelServer server;
    auto held = ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"a"}}]})"});
    // The server keeps the connection open after the single delta, without a finish reason or
    // "[DONE]". Nothing but the cancellation can end this turn.
    held.stall_after_writes = true;
    server.enqueue(held);
    TurnHarness harness;
    const auto start = std::chrono::steady_clock::now();
    // The hook runs inside run() as each event is taken from the stream, so the stop is requested
    // only after the text "a" has reached the reader.
    const auto events = run_against(server, harness, [&](const AgentEvent& event) {
        if (std::holds_alternative<event::AssistantDelta>(event)) harness.cancel.request_stop();
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Text received before the stop is kept as the partial response.
    EXPECT_EQ(std::get<event::TurnCancelled>(events.back()).partial_response, "a");
    EXPECT_EQ(events_of<event::ModelInvocationFinished>(events).at(0).record.error_class, "cancelled");
}

// The part of an answer that has arrived is taken at once, and the wait for
// the rest still sees steering: the turn never waits on the network itself.
TEST(TurnHttpTest, SteeringWhileTheServerHoldsTheStream) {
    FakeModelServer server;
    auto held = ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"draft"}}]})"});
    // The first answer never ends by itself, so the turn can go on to the second only by giving up
    // this stream when the instruction arrives.
    held.stall_after_writes = true;
    server.enqueue(held);
    server.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"final"},"finish_reason":"stop"}]})",
                                          "[DONE]"}));
    TurnHarness harness;
    const auto start = std::chrono::steady_clock::now();
    const auto events = run_against(server, harness, [&](const AgentEvent& event) {
        // Checks the text as well as the type: the second answer also sends a delta, and steering
        // again on "final" would interrupt that one too.
        if (const auto* delta = std::get_if<event::AssistantDelta>(&event); delta != nullptr && delta->text == "draft") {
            harness.steer("st1", "shorter");
        }
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // SteerApplied falls inside the first model call, which is then closed before the second
    // starts. Every started call thus has its finished event, as run() also checks at the end.
    EXPECT_EQ(event_names(events),
              (Names{"TurnStarted", "ModelInvocationStarted", "AssistantDelta", "SteerApplied",
                     "ModelInvocationFinished", "ModelInvocationStarted", "AssistantDelta", "ModelInvocationFinished",
                     "TurnCompleted"}));
    EXPECT_EQ(std::get<event::TurnCompleted>(events.back()).final_response, "final");
}

}  // namespace

namespace {

// Servers close kept-alive connections after a few requests; a turn of
// many steps must carry on over fresh connections.
TEST(TurnHttpTest, ManyStepsOutlastTheServersConnectionReuse) {
    FakeModelServer server;
    constexpr int kSteps = 8;
    for (int step = 0; step < kSteps; ++step) {
        // The raw strings are split around the step number to give each call its own id, c0 to c7.
        // Each answer asks for a tool, so each forces one more request.
        server.enqueue(ScriptedResponse::sse(
            {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c)" + std::to_string(step) +
                 R"(","function":{"name":"git_status","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
             "[DONE]"}));
    }
    server.enqueue(ScriptedResponse::sse({R"({"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})", "[DONE]"}));
    TurnHarness harness;
    const auto events = run_against(server, harness);
    ASSERT_TRUE(std::holds_alternative<event::TurnCompleted>(events.back())) << event_names(events).back();
    // Eight tool steps and the closing "ok" make 9 requests. A higher count would mean that a
    // request was sent again after a connection closed.
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kSteps + 1));
}

}  // namespace
