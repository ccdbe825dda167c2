/*
 * Lets the thread running a skill operation and the threads cancelling or awaiting it agree on one
 * atomic value. It starts at running; cancellation, promotion and finish each leave that value by
 * compare-and-set, so when they race just one wins. A promotion then ends by a plain store.
 * Waiters sleep in wait_until and re-test the value whenever wake notifies them.
 */
#include "skills/operation_state.hpp"

#include <utility>

namespace skills {

std::string_view to_string(SkillOperationStatus status) {
    switch (status) {
        case SkillOperationStatus::CancellationRequested: return "cancellation_requested";
        case SkillOperationStatus::Cancelled: return "cancelled";
        case SkillOperationStatus::Completed: return "completed";
        case SkillOperationStatus::Failed: return "failed";
    }
    return "failed";
}

bool SkillOperationState::move(std::uint8_t expected, std::uint8_t desired, bool wake_all) {
    const bool moved = value_.compare_exchange_strong(expected, desired);
    if (wake_all) wake();
    return moved;
}

void SkillOperationState::store_and_wake(std::uint8_t desired) {
    value_.store(desired);
    wake();
}

void SkillOperationState::wake() {
    // Taking the mutex orders the change before any waiter's re-check.
    { const std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

template <class Done>
bool SkillOperationState::wait_until(std::stop_token stop, Done done) {
    std::unique_lock lock(mutex_);
    // The result is the test's last answer, so a stop that arrives together with the awaited value
    // still gives true.
    return changed_.wait(lock, stop, [&] {
        if (done(value_.load())) return true;
        if (before_sleep_) before_sleep_();
        return false;
    });
}

void SkillOperationState::wait_change(std::uint8_t seen, std::stop_token stop) {
    (void)wait_until(std::move(stop), [seen](std::uint8_t value) { return value != seen; });
}

bool SkillOperationState::wait_for_value(std::uint8_t wanted, std::stop_token stop) {
    return wait_until(std::move(stop), [wanted](std::uint8_t value) { return value == wanted; });
}

SkillOperationHandle new_skill_operation_state() { return std::make_shared<SkillOperationState>(); }

bool is_cancel_requested(const SkillOperationState& state) {
    return state.value() == SkillOperationState::kCancelRequested;
}

bool begin_promotion(SkillOperationState& state) {
    // No wake is needed: the waits started in this file look for cancel-requested or for leaving
    // promoting, and this move satisfies neither.
    return state.move(SkillOperationState::kRunning, SkillOperationState::kPromoting, false);
}

void finish_promotion(SkillOperationState& state, bool renamed) {
    // Call this only after begin_promotion returned true. The store is unconditional, and no move
    // in this file starts from promoting.
    state.store_and_wake(renamed ? SkillOperationState::kCompleted : SkillOperationState::kFailed);
}

void finish_operation(SkillOperationState& state, bool succeeded) {
    // If a cancellation request came first, the move fails and the value stays cancel-requested.
    state.move(SkillOperationState::kRunning,
               succeeded ? SkillOperationState::kCompleted : SkillOperationState::kFailed, true);
}

SkillOperationStatus request_install_cancellation(SkillOperationState& state, std::stop_token stop) {
    for (;;) {
        const std::uint8_t value = state.value();
        switch (value) {
            case SkillOperationState::kRunning:
                if (state.move(SkillOperationState::kRunning, SkillOperationState::kCancelRequested, true)) {
                    return SkillOperationStatus::CancellationRequested;
                }
                // Another thread left running first, so read again: if begin_promotion made it 2,
                // the next round waits.
                continue;
            case SkillOperationState::kCancelRequested: return SkillOperationStatus::CancellationRequested;
            case SkillOperationState::kPromoting:
                state.wait_change(value, stop);
                // Both tests matter: if the stop arrives just as the value goes from 2 to 3, the
                // loop runs again and answers Completed.
                if (stop.stop_requested() && state.value() == SkillOperationState::kPromoting) {
                    return SkillOperationStatus::CancellationRequested;
                }
                continue;
            case SkillOperationState::kCompleted: return SkillOperationStatus::Completed;
            default: return SkillOperationStatus::Failed;
        }
    }
}

void signal_operation_cancellation(SkillOperationState& state) {
    if (state.value() == SkillOperationState::kRunning) {
        state.move(SkillOperationState::kRunning, SkillOperationState::kCancelRequested, true);
    }
}

bool wait_for_cancellation_request(SkillOperationState& state, std::stop_token stop) {
    return state.wait_for_value(SkillOperationState::kCancelRequested, std::move(stop));
}

}  // namespace skills
