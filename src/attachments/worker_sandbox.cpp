/*
 * Cuts down what the calling process can still reach, by asking the kernel directly and keeping no
 * state here. A loaded filter cannot be taken off again, and it stays in force after the library's
 * own context is released.
 */
#include "attachments/worker_sandbox.hpp"

#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace attachments {
namespace {

struct FilterReleaser {
    void operator()(void* context) const { seccomp_release(context); }
};

}  // namespace

void close_inherited_descriptors() {
    // Where the kernel lacks this call, the loop tries each number from 3 up to the open-file
    // limit, or to 1023 when that limit is unknown.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    const long highest = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (highest > 0 ? highest : 1024); ++fd) (void)::close(static_cast<int>(fd));
}

std::expected<void, int> restrict_worker_syscalls() {
    // Must come first: the kernel takes a filter from an unprivileged process only with this flag
    // set.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) return std::unexpected(errno);
    std::unique_ptr<void, FilterReleaser> filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter) return std::unexpected(ENOMEM);
    // Syscalls of another architecture (32-bit entry points on a 64-bit
    // kernel) kill the worker: libseccomp's default for a foreign ABI.
    static constexpr std::array refused = {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(execve),
                                           SCMP_SYS(execveat)};
    for (const int syscall_number : refused) {
        if (int rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), syscall_number, 0); rc != 0) {
            // libseccomp returns negated errno values, so the sign is turned to match the prctl
            // path.
            return std::unexpected(-rc);
        }
    }
    if (int rc = seccomp_load(filter.get()); rc != 0) return std::unexpected(-rc);
    return {};
}

}  // namespace attachments
