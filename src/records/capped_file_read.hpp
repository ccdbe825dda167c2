#pragma once
// Reading a file whole, up to the cap past which a file counts as too large
// to search or show.

#include <cstddef>
#include <expected>
#include <string>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace records {

// Files at least this long are too large to search; reading stops here so a
// caller can tell such a file from one that fits.
inline constexpr std::size_t kReadFileCap = 10 * 1024 * 1024 + 1;

// Reads the file from its current offset until its end or until
// min(budget, kReadFileCap) bytes, whichever comes first. The file is closed
// when this returns, whether the read succeeded or not.
std::expected<std::string, platform::IoError> read_file_capped(platform::UniqueFd file, std::size_t budget);

}  // namespace records
