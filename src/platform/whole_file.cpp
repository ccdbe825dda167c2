#include "platform/whole_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

std::string FileTooLarge::to_string() const {
    return "File size (" + std::to_string(size) + " bytes) exceeds maximum limit of " + std::to_string(limit) + " bytes";
}

std::expected<std::string, WholeFileFailure> read_whole_file(int fd, std::uint64_t limit) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(last_io_error());
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    if (size > limit) return std::unexpected(FileTooLarge{size, limit});

    // Room for the expected size and one byte more, so an unchanged file
    // shows its end in the first round; never more than the limit + 1.
    const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    std::string bytes;
    std::size_t room = static_cast<std::size_t>(std::min(cap, size + 1));
    std::size_t filled = 0;
    while (filled < cap) {
        if (filled == room) {
            room = static_cast<std::size_t>(std::min<std::uint64_t>(cap, room + std::max<std::size_t>(room, 65536)));
        }
        bytes.resize(room);
        const ssize_t got = ::read(fd, bytes.data() + filled, room - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(last_io_error());
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    if (filled > limit) {
        // It grew while being read: report how large it has become.
        const std::uint64_t now = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        return std::unexpected(FileTooLarge{std::max<std::uint64_t>(now, filled), limit});
    }
    return bytes;
}

}  // namespace platform
