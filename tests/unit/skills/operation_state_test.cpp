#include "skills/operation_state.hpp"

#include <gtest/gtest.h>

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

}  // namespace
