/*
 * Turns flock into calls that repeat when interrupted and return any other error as a value;
 * opening a lock file ends in the same locking call, told not to wait.
 */
#include "platform/file_lock.hpp"
#include "platform/open_file.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace platform {

std::expected<void, IoError> lock_exclusively(int fd, LockWait wait) {
    const int operation = wait == LockWait::Yes ? LOCK_EX : LOCK_EX | LOCK_NB;
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return std::unexpected(last_io_error());
    }
    return {};
}

std::expected<void, IoError> unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0) {
        if (errno != EINTR) return std::unexpected(last_io_error());
    }
    return {};
}

std::expected<UniqueFd, IoError> lock_file_exclusively(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd = open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, mode);
    if (!fd) return std::unexpected(last_io_error());
    // The error was already captured inside lock_exclusively, so closing fd on this return cannot
    // replace it by changing errno.
    if (auto locked = lock_exclusively(fd.get(), LockWait::No); !locked) return std::unexpected(locked.error());
    return fd;
}

}  // namespace platform
