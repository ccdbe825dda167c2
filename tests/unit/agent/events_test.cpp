// The turn's event channel: strict order, a bounded buffer that holds the
// loop back, a dropped relay that hands events back instead of blocking, a
// stream that drains what was buffered before it ends, and a loop that can
// wait for the relay to have taken everything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/events.hpp"

namespace {

using namespace agent;
using namespace std::chrono_literals;

AgentEvent delta(int i) { return event::AssistantDelta{.text = std::to_string(i)}; }

std::string delta_text(const std::optional<AgentEvent>& event) {
    return std::get<event::AssistantDelta>(event.value()).text;
}

TEST(AgentEvents, TerminalVariantsAndNamesFollowTheDeclarationOrder) {
    EXPECT_EQ(AgentEvent(event::SkillSelected{}).index(), 0U);
    EXPECT_EQ(AgentEvent(event::TurnStarted{}).index(), 4U);
    EXPECT_EQ(AgentEvent(event::ProcessCleanup{}).index(), 22U);
    EXPECT_EQ(AgentEvent(event::TurnCancelled{}).index(), 27U);
    EXPECT_EQ(event_name(event::ContextHardBudgetOverflow{}), "ContextHardBudgetOverflow");
    EXPECT_EQ(event_name(event::TurnCancelled{}), "TurnCancelled");
    EXPECT_TRUE(is_terminal(event::TurnCompleted{}));
    EXPECT_TRUE(is_terminal(event::TurnFailed{}));
    EXPECT_TRUE(is_terminal(event::TurnCancelled{}));
    EXPECT_FALSE(is_terminal(event::TurnStarted{}));
    EXPECT_FALSE(is_terminal(event::UsageUpdated{}));
}

TEST(AgentEvents, AbsentPartialResponseDiffersFromAnEmptyOne) {
    EXPECT_NE(AgentEvent(event::TurnFailed{.error = "x", .partial_response = std::nullopt}), AgentEvent(event::TurnFailed{.error = "x", .partial_response = ""}));
    EXPECT_NE(AgentEvent(event::TurnCancelled{}), AgentEvent(event::TurnCancelled{.partial_response = ""}));
}

TEST(AgentEvents, StreamDrainsBufferedEventsInOrderAfterTheSenderIsGone) {
    auto channel = AgentEventChannel::create();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_agent_event(channel.sender, delta(i)));
    EXPECT_EQ(channel.stream.size_hint(), (SizeHint{.lower = 3, .upper = std::nullopt}));
    { AgentEventSender gone = std::move(channel.sender); }
    EXPECT_EQ(channel.stream.size_hint(), (SizeHint{.lower = 3, .upper = 3}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(delta_text(channel.stream.next()), std::to_string(i));
    // No terminal event was sent: the stream simply ends.
    EXPECT_FALSE(channel.stream.next().has_value());
    EXPECT_FALSE(channel.stream.next().has_value());
}

TEST(AgentEvents, DroppedStreamHandsEveryEventBackAtOnce) {
    auto channel = AgentEventChannel::create();
    ASSERT_TRUE(send_agent_event(channel.sender, delta(0)));
    { AgentEventStream gone = std::move(channel.stream); }
    // Even past the capacity nothing waits: the turn runs on to its end.
    for (std::size_t i = 0; i < kAgentEventCapacity + 5; ++i) {
        auto sent = send_agent_event(channel.sender, event::TurnFailed{.error = "late", .partial_response = std::nullopt});
        ASSERT_FALSE(sent);
        EXPECT_EQ(std::get<event::TurnFailed>(sent.error()).error, "late");
    }
}

TEST(AgentEvents, FullChannelHoldsTheSenderUntilTheRelayTakesOne) {
    auto channel = AgentEventChannel::create();
    for (std::size_t i = 0; i < kAgentEventCapacity; ++i) {
        ASSERT_TRUE(send_agent_event(channel.sender, delta(static_cast<int>(i))));
    }
    std::atomic<bool> sent{false};
    std::thread loop([&] {
        EXPECT_TRUE(send_agent_event(channel.sender, delta(100)));
        sent = true;
        AgentEventSender done = std::move(channel.sender);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(delta_text(channel.stream.next()), "0");
    loop.join();
    EXPECT_TRUE(sent.load());
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(delta_text(channel.stream.next()), std::to_string(i));
    EXPECT_FALSE(channel.stream.next().has_value());
}

TEST(AgentEvents, DroppingTheStreamReleasesASenderWaitingOnAFullChannel) {
    auto channel = AgentEventChannel::create();
    for (std::size_t i = 0; i < kAgentEventCapacity; ++i) {
        ASSERT_TRUE(send_agent_event(channel.sender, delta(static_cast<int>(i))));
    }
    std::thread loop([&] { EXPECT_FALSE(send_agent_event(channel.sender, delta(100))); });
    std::this_thread::sleep_for(20ms);
    { AgentEventStream gone = std::move(channel.stream); }
    loop.join();
}

// The loop waits until the relay has taken every event sent, and no longer:
// not when the relay is gone, nor once the turn is cancelled.
TEST(AgentEvents, AWaitForEverythingTakenEndsAtTheLastTakeOrWhenNothingCanCome) {
    struct Case {
        const char* name;
        int pending;
        // What the relay's side does after a while: take each event, drop
        // the stream, or neither (the turn is cancelled instead).
        enum { Take, Drop, Cancel } then;
    };
    const Case cases[] = {
        {"nothing pending", 0, Case::Take},
        {"three pending, taken", 3, Case::Take},
        {"stream dropped", 3, Case::Drop},
        {"turn cancelled", 3, Case::Cancel},
    };
    for (const Case& c : cases) {
        auto channel = AgentEventChannel::create();
        for (int i = 0; i < c.pending; ++i) ASSERT_TRUE(send_agent_event(channel.sender, delta(i))) << c.name;
        std::stop_source cancellation;
        std::atomic<int> taken{0};
        std::atomic<bool> released{false};
        std::thread relay([&] {
            std::this_thread::sleep_for(30ms);
            if (c.then == Case::Cancel) {
                released = true;
                cancellation.request_stop();
                return;
            }
            if (c.then == Case::Drop) {
                released = true;
                AgentEventStream gone = std::move(channel.stream);
                return;
            }
            for (int i = 0; i < c.pending; ++i) {
                if (i > 0) std::this_thread::sleep_for(10ms);
                if (i + 1 == c.pending) released = true;
                EXPECT_EQ(delta_text(channel.stream.next()), std::to_string(i)) << c.name;
                ++taken;
            }
        });
        await_events_taken(channel.sender, cancellation.get_token());
        EXPECT_TRUE(c.pending == 0 || released.load()) << c.name;
        relay.join();
        if (c.then == Case::Take) {
            EXPECT_EQ(taken.load(), c.pending) << c.name;
        }
    }
}

}  // namespace
