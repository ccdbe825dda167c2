#pragma once
// Runs one turn against a scripted model and collects every event it sends,
// with a hook that sees each event as it arrives (to cancel or steer at a
// chosen point).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/runtime.hpp"
#include "json/json.hpp"
#include "records/session_records.hpp"
#include "session/recovery.hpp"
#include "scripted_model.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/registry.hpp"

namespace agent_test {

using agent::AgentEvent;

inline std::vector<std::string> event_names(const std::vector<AgentEvent>& events) {
    std::vector<std::string> names;
    names.reserve(events.size());
    for (const auto& event : events) names.emplace_back(agent::event_name(event));
    return names;
}

template <class E>
std::vector<E> events_of(const std::vector<AgentEvent>& events) {
    std::vector<E> found;
    for (const auto& event : events) {
        if (const auto* e = std::get_if<E>(&event)) found.push_back(*e);
    }
    return found;
}

// Exactly one terminal event, and it is the last one.
inline void expect_one_terminal_last(const std::vector<AgentEvent>& events) {
    std::size_t terminals = 0;
    for (const auto& event : events) terminals += agent::is_terminal(event) ? 1 : 0;
    EXPECT_EQ(terminals, 1U);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(agent::is_terminal(events.back()));
    // Every model call that started was also finished.
    EXPECT_EQ(events_of<agent::event::ModelInvocationStarted>(events).size(),
              events_of<agent::event::ModelInvocationFinished>(events).size());
}

// The context a later turn of the session gets from a checkpoint journaled
// with `blocks`, as recovery restores it.
inline records::AgentContext restored_from_checkpoint(const std::vector<records::ContextBlock>& blocks) {
    json::Array saved;
    for (const auto& block : blocks) saved.push_back(json::to_value(block));
    const records::SessionEvent checkpoint{.seq_num = 1,
                                           .format_version = 1,
                                           .event_kind = "context_compacted",
                                           .session_id = "s1",
                                           .turn_id = "t1",
                                           .timestamp = 0,
                                           .payload = json::Object{{"context_blocks", std::move(saved)}}};
    return session::rebuild_context(std::span(&checkpoint, 1), std::nullopt).context;
}

struct TurnHarness {
    // HOME while the turn runs: the turn finds global skills below it, so
    // never the real home.
    test_support::TempDir own_home{"vez-agent-home"};
    std::filesystem::path home = own_home.path();
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::shared_ptr<const tools::ToolRegistry> registry =
        std::make_shared<const tools::ToolRegistry>(tools::ToolRegistry::with_builtin_tools());
    // Another model in place of the scripted one (an HTTP provider).
    std::shared_ptr<const agent::ModelEndpoint> endpoint;
    std::shared_ptr<agent::UserInputHandler> user_input;
    std::stop_source cancel;
    std::shared_ptr<agent::SteeringChannel> steering = std::make_shared<agent::SteeringChannel>();
    agent::TurnLaunch launch = default_launch();
    std::chrono::milliseconds summary_time_limit = context::kSummaryTimeLimit;

    static agent::TurnLaunch default_launch() {
        agent::TurnLaunch launch;
        launch.config.turn_id = "t1";
        launch.config.session_id = "s1";
        providers::ProviderMessage user;
        user.role = records::MessageRole::User;
        user.content = "hello";
        launch.config.input_messages.push_back(user);
        return launch;
    }

    void script(std::vector<ScriptedCall> calls, std::optional<ScriptedCall> fallback = std::nullopt) {
        model = std::make_shared<ScriptedModel>(std::move(calls), std::move(fallback));
    }

    void steer(std::string id, std::string instruction) {
        platform::Sender<agent::SteeringMessage>(steering).send(agent::SteeringMessage{std::move(id), std::move(instruction)});
    }

    std::vector<AgentEvent> run(const std::function<void(const AgentEvent&)>& on_event = {}) {
        const test_support::ScopedEnv scoped_home("HOME", home.string());
        launch.steering = steering;
        launch.cancellation = cancel.get_token();
        agent::AgentRuntime runtime{.provider = endpoint ? endpoint : model, .registry = registry, .approval = nullptr,
                                    .user_input = user_input, .summary_time_limit = summary_time_limit};
        auto stream = agent::spawn_agent_turn(runtime, launch);
        std::vector<AgentEvent> events;
        while (auto event = stream.next()) {
            if (on_event) on_event(*event);
            events.push_back(std::move(*event));
        }
        expect_one_terminal_last(events);
        return events;
    }
};

}  // namespace agent_test
