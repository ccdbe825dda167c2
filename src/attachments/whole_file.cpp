#include "attachments/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/read_all.hpp"
#include "platform/unique_fd.hpp"

namespace
 attachments {

std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit,
                                                           int open_flags) {
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags));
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
