#include "attachments/whole_file.hpp"

#include "platform/read_all.hpp"
#include "platform/readable_file.hpp"

namespace attachments {

std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    auto file = platform::open_readable_file(folder, path.filename().native());
    if (!file) return std::unexpected(WholeFileError::Unreadable);
    if (static_cast<std::uint64_t>(file->status.st_size) > limit) return std::unexpected(WholeFileError::TooLarge);
    // A file that shrank since its status was taken is unreadable as a whole.
    const auto size = static_cast<std::size_t>(file->status.st_size);
    auto bytes = platform::read_all(file->fd.get(), size);
    if (!bytes || bytes->size() != size) return std::unexpected(WholeFileError::Unreadable);
    return std::move(*bytes);
}

}  // namespace attachments
