#pragma once
// Reading a whole regular file whose size is known to be bounded, as both
// ends of PDF extraction do with the file the other end wrote.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace attachments {

enum class WholeFileError : std::uint8_t {
    Unreadable,  // missing, not a regular file, or a read failed
    TooLarge,    // larger than the limit; nothing was read
};

// `open_flags` are added to O_RDONLY | O_CLOEXEC (O_NOFOLLOW, for one).
[[nodiscard]] std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit, int open_flags = 0);

}  // namespace attachments
