#pragma once
// How many CPUs this process may run on: those of its affinity mask, which
// a container or `taskset` may make far fewer than the machine has
// (std::thread::hardware_concurrency counts the machine's).

namespace platform {

// At least 1.
[[nodiscard]] unsigned usable_cpu_count();

}  // namespace platform
