/*
 * Reads a file in full, up to a size limit, through the platform layer's open and read calls, and
 * narrows their errors to WholeFileError.
 */
#include "attachments/whole_file.hpp"

#include <variant>

#include "platform/readable_file.hpp"
#include "platform/whole_file.hpp"

namespace attachments {

std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
    // A bare name such as "a.txt" has no parent path, so it is looked up in the current directory.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    auto file = platform::open_readable_file(folder, path.filename().native());
    if (!file) return std::unexpected(WholeFileError::Unreadable);
    auto bytes = platform::read_whole_file(file->fd.get(), limit);
    if (bytes) return std::move(*bytes);
    // Only exceeding the limit keeps an error of its own; other read failures become Unreadable,
    // just like a failed open.
    return std::unexpected(std::holds_alternative<platform::FileTooLarge>(bytes.error()) ? WholeFileError::TooLarge
                                                                                         : WholeFileError::Unreadable);
}

}  // namespace attachments
