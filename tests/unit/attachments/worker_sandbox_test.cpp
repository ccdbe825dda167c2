// What the extraction worker does to itself: once sandboxed, a process can
// neither open sockets nor start programs, and keeps no inherited
// descriptor. Checked in a forked child, which reports through its status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "attachments/worker_sandbox.hpp"
#include "support/child_processes.hpp"

namespace {

// Runs `probe` in a forked child; its return value becomes the exit status.
int in_child(int (*probe)()) {
    const auto child = test_support::fork_owned([probe] { ::_exit(probe()); });
    if (child.pid() <= 0) return -1;
    int status = 0;
    ::waitpid(child.pid(), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WorkerSandbox, RefusesSocketsAndPrograms) {
    const int status = in_child([] {
        if (!attachments::restrict_worker_syscalls()) return 10;
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EPERM) return 11;
        if (::socket(AF_UNIX, SOCK_DGRAM, 0) >= 0 || errno != EPERM) return 12;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0 || errno != EPERM) return 13;
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        char* const envp[] = {nullptr};
        ::execve("/bin/true", argv, envp);
        if (errno != EPERM) return 14;
        // Files still open: the worker must read its input.
        const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 15;
        ::close(fd);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(WorkerSandbox, ClosesEveryInheritedDescriptor) {
    const int status = in_child([] {
        const int kept = ::open("/dev/null", O_RDONLY);  // no close-on-exec
        if (kept < 3) return 20;
        attachments::close_inherited_descriptors();
        if (::fcntl(kept, F_GETFD) != -1 || errno != EBADF) return 21;
        if (::fcntl(2, F_GETFD) == -1) return 22;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
