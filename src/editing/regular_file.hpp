#pragma once
// Reading a whole workspace file that is about to be replaced.
//
// Only regular files are read. A FIFO, socket or device is refused from its
// status, before it is opened (opening a FIFO would wait for a writer that
// never comes); the open itself does not block and is checked again, in case
// the name changed in between.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace editing {

// Why a file with this status must not be read or replaced, or nothing when
// it is a regular file. A folder gives the system's own text for reading
// one ("Is a directory (os error 21)").
std::optional<std::string> refuse_non_regular(const struct stat& status);

// The whole content of a regular file, or the failure's text.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace editing
