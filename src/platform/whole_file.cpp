#include "platform/whole_file.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/read_all.hpp"
#include "platform/try.hpp"

namespace platform {

std::string FileTooLarge::to_string() const {
    return "File size (" + std::to_string(size) + " bytes) exceeds maximum limit of " + std::to_string(limit) + " bytes";
}

std::expected<std::string, WholeFileFailure> read_whole_file(int fd, std::uint64_t limit) {
    std::string bytes;
    VEZ_TRY(read_whole_file(fd, limit, bytes));
    return bytes;
}

std::expected<void, WholeFileFailure> read_whole_file(int fd, std::uint64_t limit, std::string& bytes) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        bytes.clear();
        return std::unexpected(last_io_error());
    }
    return read_whole_file(fd, limit, bytes, status);
}

std::expected<void, WholeFileFailure> read_whole_file(int fd, std::uint64_t limit, std::string& bytes,
                                                      const struct stat& known) {
    bytes.clear();
    struct stat status = known;
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    if (size > limit) return std::unexpected(FileTooLarge{size, limit});

    // Never more than the limit + 1: that byte tells a file that grew.
    const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    if (auto read = read_up_to(fd, bytes, cap, size); !read) return std::unexpected(read.error());
    const std::size_t filled = bytes.size();
    if (filled > limit) {
        // It grew while being read: report how large it has become.
        const std::uint64_t now = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        return std::unexpected(FileTooLarge{std::max<std::uint64_t>(now, filled), limit});
    }
    return {};
}

}  // namespace platform
