#pragma once
// Reading a whole file into memory without letting the file decide how much
// memory that takes.
//
// The size is checked on the opened descriptor before anything is read,
// and the read stops one byte past the limit: a file that claims to be
// huge is refused without a read, and one that grows while it is read
// costs at most limit + 1 bytes before it is refused.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.hpp"

namespace platform {

// A file larger than its reader allows.
struct FileTooLarge {
    std::uint64_t size = 0;  // as found: from the status, or what was read
    std::uint64_t limit = 0;

    // "File size ({size} bytes) exceeds maximum limit of {limit} bytes"
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const FileTooLarge&, const FileTooLarge&) = default;
};

using WholeFileFailure = std::variant<IoError, FileTooLarge>;

// Everything from the descriptor's offset to its end, when that is at most
// `limit` bytes.
std::expected<std::string, WholeFileFailure> read_whole_file(int fd, std::uint64_t limit);

// The same into `room`, which is emptied first and keeps its capacity: a
// caller that reads file after file can read into one buffer it keeps
// (lent_buffer.hpp). The bytes are given as a view into `room`, which they
// need not start (read_up_to_in_room says why). The caller has just read
// the descriptor's status itself: its size decides, and the descriptor is
// not asked again.
std::expected<std::string_view, WholeFileFailure> read_whole_file(int fd, std::uint64_t limit, std::string& room,
                                                                  const struct stat& status);

}  // namespace platform
