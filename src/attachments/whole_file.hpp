#pragma once
// Reading a whole regular file whose size is known to be bounded, as both
// ends of PDF extraction do with the file the other end wrote.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace attachments {

enum class WholeFileError : std::uint8_t {
    Unreadable,  // missing, a link, not a regular file, or a read failed
    TooLarge,    // larger than the limit; nothing was read
};

// The file is opened through its folder's descriptor without following a
// link and without blocking, so a link or FIFO the other end left in its
// place is refused rather than followed or waited on.
[[nodiscard]] std::expected<std::string, WholeFileError> read_whole_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit);

}  // namespace attachments
