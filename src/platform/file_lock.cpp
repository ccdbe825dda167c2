#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace platform {

std::expected<UniqueFd, IoError> lock_file_exclusively(const std::filesystem::path& path, mode_t mode) {
    UniqueFd fd;
    do {
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    } while (!fd && errno == EINTR);
    if (!fd) return std::unexpected(last_io_error());
    int locked = 0;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return std::unexpected(last_io_error());
    return fd;
}

}  // namespace platform
