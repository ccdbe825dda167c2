/*
 * Loops until no bytes are left, so an empty view succeeds without a system call; after an error,
 * earlier bytes stay written.
 */
#include "platform/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // Nothing was written, so p and left still hold.
            if (errno == EINTR) continue;
            return std::unexpected(last_io_error("write"));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace platform
