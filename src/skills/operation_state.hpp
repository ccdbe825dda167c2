#pragma once
// The shared state of one skill operation: cancellation requests, the
// promotion that must never be cut short, and the end of the operation.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

namespace skills {

enum class SkillOperationStatus : std::uint8_t { CancellationRequested, Cancelled, Completed, Failed };

std::string_view to_string(SkillOperationStatus status);

class SkillOperationState {
public:
    static constexpr std::uint8_t kRunning = 0;
    static constexpr std::uint8_t kCancelRequested = 1;
    static constexpr std::uint8_t kPromoting = 2;
    static constexpr std::uint8_t kCompleted = 3;
    static constexpr std::uint8_t kFailed = 4;

    [[nodiscard]] std::uint8_t value() const { return value_.load(); }

    // Compare-and-set from `expected`; wakes every waiter when asked to,
    // whether or not the value changed.
    bool move(std::uint8_t expected, std::uint8_t desired, bool wake);
    void store_and_wake(std::uint8_t desired);

    // Waits until the value differs from `seen` or a stop is requested.
    void wait_change(std::uint8_t seen, std::stop_token stop);
    // Waits until the value is `wanted`; false when a stop ended the wait
    // first.
    bool wait_for_value(std::uint8_t wanted, std::stop_token stop);

    // For tests: runs on a waiting thread each time it has found nothing to
    // wake for and is about to sleep, so a test can make a change land at
    // exactly that moment. Set it before any waiter starts.
    void set_before_sleep_hook(std::function<void()> hook) { before_sleep_ = std::move(hook); }

private:
    void wake();
    // The value is tested and the sleep begun under one lock, which every
    // change's wake-up also takes: a change can land before the test or
    // after the sleep began, never in between.
    template <class Done>
    bool wait_until(std::stop_token stop, Done done);

    std::atomic<std::uint8_t> value_{kRunning};
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::function<void()> before_sleep_;
};

using SkillOperationHandle = std::shared_ptr<SkillOperationState>;

SkillOperationHandle new_skill_operation_state();
bool is_cancel_requested(const SkillOperationState& state);
bool begin_promotion(SkillOperationState& state);
void finish_promotion(SkillOperationState& state, bool renamed);
// Ends a running background operation (completed or failed).
void finish_operation(SkillOperationState& state, bool succeeded);

// Asks a running operation to stop; waits out a promotion. Never answers
// Cancelled. A stop request while waiting answers from the value seen then.
SkillOperationStatus request_install_cancellation(SkillOperationState& state, std::stop_token stop = {});
void signal_operation_cancellation(SkillOperationState& state);
// Returns true once cancellation was requested, false when `stop` ended the wait.
bool wait_for_cancellation_request(SkillOperationState& state, std::stop_token stop);

}  // namespace skills
