#include "skills/operation_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using skills::SkillOperationState;
using skills::SkillOperationStatus;

TEST(SkillOperationState, CancellingARunningOperation) {
    auto state = skills::new_skill_operation_state();
    EXPECT_EQ(skills::request_install_cancellation(*state), SkillOperationStatus::CancellationRequested);
    EXPECT_EQ(skills::request_install_cancellation(*state), SkillOperationStatus::CancellationRequested);
    EXPECT_TRUE(skills::is_cancel_requested(*state));
    EXPECT_FALSE(skills::begin_promotion(*state));  // nothing is moved after a cancellation
    EXPECT_TRUE(skills::wait_for_cancellation_request(*state, {}));
}

TEST(SkillOperationState, CancellationWaitsOutAPromotion) {
    auto state = skills::new_skill_operation_state();
    ASSERT_TRUE(skills::begin_promotion(*state));
    auto answer = std::async(std::launch::async, [&] { return skills::request_install_cancellation(*state); });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    skills::finish_promotion(*state, true);
    EXPECT_EQ(answer.get(), SkillOperationStatus::Completed);
    EXPECT_EQ(state->value(), SkillOperationState::kCompleted);
}

TEST(SkillOperationState, EndedOperationsStayEnded) {
    auto failed = skills::new_skill_operation_state();
    skills::finish_operation(*failed, false);
    skills::signal_operation_cancellation(*failed);
    EXPECT_EQ(failed->value(), SkillOperationState::kFailed);
    EXPECT_EQ(skills::request_install_cancellation(*failed), SkillOperationStatus::Failed);
    EXPECT_EQ(skills::to_string(SkillOperationStatus::Failed), "failed");
}

TEST(SkillOperationState, AWaiterWakesOnRequestOrStop) {
    auto state = skills::new_skill_operation_state();
    std::promise<bool> woke;
    std::jthread waiter([&](std::stop_token) { woke.set_value(skills::wait_for_cancellation_request(*state, {})); });
    skills::signal_operation_cancellation(*state);
    EXPECT_TRUE(woke.get_future().get());

    auto idle = skills::new_skill_operation_state();
    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return skills::wait_for_cancellation_request(*idle, stop.get_token()); });
    stop.request_stop();
    EXPECT_FALSE(stopped.get());
}

// A request that lands after the waiter found none, just before it goes to
// sleep, must still wake it: otherwise the cancellation is only noticed when
// whatever the waiter races against ends by itself.
TEST(SkillOperationState, ARequestLandingJustBeforeTheWaiterSleepsWakesIt) {
    auto state = skills::new_skill_operation_state();
    std::future<void> canceller;
    state->set_before_sleep_hook([&] {
        if (canceller.valid()) return;
        canceller = std::async(std::launch::async, [&] { skills::signal_operation_cancellation(*state); });
        // The value moves before any waiter is woken; only the move is
        // awaited here, so the wake-up may still be on its way.
        while (!skills::is_cancel_requested(*state)) std::this_thread::yield();
    });
    std::stop_source stop;
    auto waited = std::async(std::launch::async,
                             [&] { return skills::wait_for_cancellation_request(*state, stop.get_token()); });
    // Only bounds a failing run; a passing one returns as soon as it woke.
    const bool woke = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    stop.request_stop();
    EXPECT_TRUE(woke) << "the waiter slept through the cancellation request";
    EXPECT_TRUE(waited.get());
}

}  // namespace
