// The active turn's registration: one at a time, released only by its
// owner, cancelled once, steered only through its own channel.
#include <gtest/gtest.h>

#include "server/turn/active_turn.hpp"

namespace {

using server::ActiveTurn;

TEST(ActiveTurn, OneRegistrationReleasedOnlyByItsOwner) {
    ActiveTurn turn;
    ASSERT_TRUE(turn.begin(ActiveTurn::Registration{"t1", "s", {}, std::nullopt}));
    EXPECT_FALSE(turn.begin(ActiveTurn::Registration{"t2", "s", {}, std::nullopt}));
    EXPECT_FALSE(turn.release("t2"));
    EXPECT_EQ(turn.current()->turn_id, "t1");
    EXPECT_TRUE(turn.release("t1"));
    EXPECT_FALSE(turn.running());
    // The execution stays in flight until its own end says so.
    EXPECT_TRUE(turn.in_flight());
    turn.finish("t0");
    EXPECT_TRUE(turn.in_flight());
    turn.finish("t1");
    EXPECT_FALSE(turn.in_flight());
}

TEST(ActiveTurn, CancellationIsAnnouncedOnce) {
    ActiveTurn turn;
    EXPECT_EQ(turn.cancel(std::nullopt).answer, ActiveTurn::CancelAnswer::NoActiveTurn);
    std::stop_source stop;
    ASSERT_TRUE(turn.begin(ActiveTurn::Registration{"t1", "s", stop, std::nullopt}));
    int announced = 0;
    auto announce = [&](const std::string&) { ++announced; };
    EXPECT_EQ(turn.cancel(std::string("t0"), announce).answer, ActiveTurn::CancelAnswer::NotActive);
    EXPECT_FALSE(stop.stop_requested());
    EXPECT_EQ(turn.cancel(std::string("t1"), announce).answer, ActiveTurn::CancelAnswer::Requested);
    EXPECT_EQ(turn.cancel(std::nullopt, announce).answer, ActiveTurn::CancelAnswer::Requested);
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_EQ(announced, 1);
}

// A turn may end as soon as its stop is requested, and the relay then writes
// "turn/cancelled": the request's "turn/cancellation_requested" must already
// be out, or the front end reads them the wrong way round.
TEST(ActiveTurn, CancellationIsAnnouncedBeforeTheTurnIsStopped) {
    ActiveTurn turn;
    std::stop_source stop;
    ASSERT_TRUE(turn.begin(ActiveTurn::Registration{"t1", "s", stop, std::nullopt}));
    bool announced = false;
    bool announced_when_stopped = false;
    const std::stop_callback turn_ends(stop.get_token(), [&] { announced_when_stopped = announced; });
    EXPECT_EQ(turn.cancel(std::nullopt, [&](const std::string&) { announced = true; }).answer,
              ActiveTurn::CancelAnswer::Requested);
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_TRUE(announced_when_stopped);
}

TEST(ActiveTurn, SteeringGoesOnlyToTheTurnsOwnChannel) {
    auto inbox = std::make_shared<platform::Channel<server::SteeringMessage>>();
    ActiveTurn turn;
    bool accepted = false;
    auto accept = [&]() -> std::optional<server::SteeringMessage> {
        accepted = true;
        return server::SteeringMessage{"s1", "go"};
    };
    EXPECT_EQ(turn.steer("t1", accept), ActiveTurn::Steering::NoChannel);
    ASSERT_TRUE(turn.begin(ActiveTurn::Registration{
        "t1", "s", {}, server::SteeringChannel{"t1", platform::Sender<server::SteeringMessage>(inbox)}}));
    EXPECT_EQ(turn.steer("t2", accept), ActiveTurn::Steering::OtherTurn);
    EXPECT_FALSE(accepted);  // nothing is recorded for a turn that is not the target
    EXPECT_EQ(turn.steer("t1", [] { return std::optional<server::SteeringMessage>(); }),
              ActiveTurn::Steering::Declined);
    EXPECT_EQ(turn.steer("t1", accept), ActiveTurn::Steering::Delivered);
    EXPECT_EQ(inbox->receive_for(std::chrono::milliseconds(0))->instruction, "go");
    inbox->close();
    EXPECT_EQ(turn.steer("t1", accept), ActiveTurn::Steering::Closed);
}

}  // namespace
