#include "attachments/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace attachments {

std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit,
                                                           int open_flags) {
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::unexpected(WholeFileError::Unreadable);
    }
    if (static_cast<std::uint64_t>(status.st_size) > limit) return std::unexpected(WholeFileError::TooLarge);
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::unexpected(WholeFileError::Unreadable);
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace attachments
