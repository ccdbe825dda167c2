/*
 * Makes the raw openat2 system call, with one process-wide flag to skip it once found missing.
 */
#include "platform/openat2.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

int open_resolving(int folder, const char* path, int flags, std::uint64_t resolve) {
    static std::atomic<bool> missing{false};
    if (missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    // Mode stays zero: openat2 rejects a nonzero one without O_CREAT or O_TMPFILE.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    const int fd = static_cast<int>(::syscall(SYS_openat2, folder, path, &how, sizeof how));
    // Relaxed order suffices: a thread that misses the store merely asks the kernel again.
    if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    return fd;
}

}  // namespace platform
