#include "platform/scheduling.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// Set once, before any thread or child exists.
std::atomic<bool> switched_to_batch{false};

// Lets the calling thread use the processors that the main thread of
// process `pid` may use. A set too small for the machine fails, and
// nothing is changed.
void use_processors_of(pid_t pid) noexcept {
    cpu_set_t set;
    if (::sched_getaffinity(pid, sizeof set, &set) == 0) (void)::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

void schedule_as_batch() {
    if (::sched_getscheduler(0) != SCHED_OTHER) return;
    const sched_param none{};
    if (::sched_setscheduler(0, SCHED_BATCH, &none) == 0) switched_to_batch.store(true, std::memory_order_relaxed);
}

void keep_on_current_cpu() {
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
}

void use_every_cpu() { use_processors_of(::getpid()); }

void restore_started_scheduling() noexcept {
    if (switched_to_batch.load(std::memory_order_relaxed)) {
        const sched_param none{};
        (void)::sched_setscheduler(0, SCHED_OTHER, &none);
    }
    // The parent's main thread: the child itself may come from a thread
    // kept to one processor.
    use_processors_of(::getppid());
}

}  // namespace platform
