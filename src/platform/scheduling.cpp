#include "platform/scheduling.hpp"

#include <sched.h>

#include <atomic>

namespace platform {

namespace {

// Set once, before any thread or child exists.
std::atomic<bool> switched_to_batch{false};

}  // namespace

void schedule_as_batch() {
    if (::sched_getscheduler(0) != SCHED_OTHER) return;
    const sched_param none{};
    if (::sched_setscheduler(0, SCHED_BATCH, &none) == 0) switched_to_batch.store(true, std::memory_order_relaxed);
}

void restore_started_scheduling() noexcept {
    if (!switched_to_batch.load(std::memory_order_relaxed)) return;
    const sched_param none{};
    (void)::sched_setscheduler(0, SCHED_OTHER, &none);
}

}  // namespace platform
