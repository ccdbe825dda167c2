#pragma once
// The kernel's openat2, where it has one. Kernels before 5.6 lack it: the
// first call that learns so remembers it, and every later call answers
// ENOSYS at once, so callers fall back to their own way without asking the
// kernel again.

#include <cstdint>

namespace platform {

// A descriptor, or -1 with errno set. `flags` are open's, O_CLOEXEC among
// them when wanted; `resolve` the RESOLVE_* bits of <linux/openat2.h>.
int open_resolving(int folder, const char* path, int flags, std::uint64_t resolve);

}  // namespace platform
