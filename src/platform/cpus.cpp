/*
 * Counts the CPUs in the calling thread's affinity mask, or the hardware's threads when that call
 * fails.
 */
#include "platform/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace platform {

unsigned usable_cpu_count() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
    }
    // hardware_concurrency() may answer 0 when it cannot tell.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
