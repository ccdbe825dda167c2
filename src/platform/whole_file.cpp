#include "platform/whole_file.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/read_all.hpp"
#include "platform/try.hpp"

namespace platform {

std::string FileTooLarge::to_string() const {
    return "File size (" + std::to_string(size) + " bytes) exceeds maximum limit of " + std::to_string(limit) + " bytes";
}

namespace {

// The size check before the read and the growth check after it, around
// `read`, which reads up to a cap with the size as its hint and gives the
// bytes read.
template <class Read>
std::expected<std::string_view, WholeFileFailure> read_checked(int fd, std::uint64_t limit, const struct stat& known,
                                                               Read&& read) {
    struct stat status = known;
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    if (size > limit) return std::unexpected(FileTooLarge{size, limit});

    // Never more than the limit + 1: that byte tells a file that grew.
    const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    auto bytes = read(cap, size);
    if (!bytes) return std::unexpected(bytes.error());
    const std::size_t filled = bytes->size();
    if (filled > limit) {
        // It grew while being read: report how large it has become.
        const std::uint64_t now = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        return std::unexpected(FileTooLarge{std::max<std::uint64_t>(now, filled), limit});
    }
    return *bytes;
}

}  // namespace

std::expected<std::string, WholeFileFailure> read_whole_file(int fd, std::uint64_t limit) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(last_io_error());
    std::string bytes;
    VEZ_TRY(read_checked(fd, limit, status, [&](std::uint64_t cap, std::uint64_t size)
                             -> std::expected<std::string_view, IoError> {
        if (auto read = read_up_to(fd, bytes, cap, size); !read) return std::unexpected(read.error());
        return bytes;
    }));
    return bytes;
}

std::expected<std::string_view, WholeFileFailure> read_whole_file(int fd, std::uint64_t limit, std::string& room,
                                                                  const struct stat& status) {
    room.clear();
    return read_checked(fd, limit, status,
                        [&](std::uint64_t cap, std::uint64_t size) { return read_up_to_in_room(fd, room, cap, size); });
}

}  // namespace platform
