// The CPUs a process may use are those its affinity allows, not the
// machine's: a reader pool sized by the machine on a restricted process
// only takes turns.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/cpus.hpp"

namespace {

TEST(UsableCpus, FollowTheAffinityOfTheCaller) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(platform::usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&allowed)));

    // A thread of its own, so the test's other threads keep theirs.
    unsigned restricted = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (::sched_setaffinity(0, sizeof one, &one) == 0) restricted = platform::usable_cpu_count();
    }).join();
    EXPECT_EQ(restricted, 1u);
}

}  // namespace
