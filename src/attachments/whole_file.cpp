#include "attachments/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/open_file.hpp"
#include "platform/read_all.hpp"

namespace attachments {

std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit,
                                                           int open_flags) {
    platform::UniqueFd file = platform::open_file(path, O_RDONLY | open_flags);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::unexpected(WholeFileError::Unreadable);
    }
    if (static_cast<std::uint64_t>(status.st_size) > limit) return std::unexpected(WholeFileError::TooLarge);
    // A file that shrank since its status was taken is unreadable as a whole.
    const auto size = static_cast<std::size_t>(status.st_size);
    auto bytes = platform::read_all(file.get(), size);
    if (!bytes || bytes->size() != size) return std::unexpected(WholeFileError::Unreadable);
    return std::move(*bytes);
}

}  // namespace attachments
