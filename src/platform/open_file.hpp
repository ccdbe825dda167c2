#pragma once
// Opening files and making private folders by path. Every descriptor this
// process opens is close-on-exec: commands the agent runs must not inherit
// journals, locks or the user's files.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// open(2) with O_CLOEXEC added, made again when a signal interrupts it. An
// invalid descriptor on failure, with errno set.
UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The canonical absolute path of an existing file, as realpath(3) gives
// it: links followed, "." and ".." gone. Asks the kernel for the name of
// the file it opened, which costs three system calls whatever the depth,
// where realpath reads every component's link; falls back to realpath
// without /proc. Fails with the error opening the path gives.
//
// With `status`, the status of the file that name was read for is stored
// there too, from the same descriptor: a caller that needs both asks once,
// and the two describe one file even when the path changes meanwhile. Left
// empty when it could not be read, or when realpath decided.
std::expected<std::filesystem::path, IoError> real_path(const std::filesystem::path& path,
                                                        std::optional<struct stat>* status = nullptr);

// Whether `text` is a run of plain names joined by single slashes: no
// empty, "." or ".." name, no slash at either end. Such a path, put under a
// real path, is one.
bool plain_names(std::string_view text);

// Whether `text` is absolute and spelled as a real path is: "/" or plain
// names after a slash. Such a path with no link on the way names itself,
// and is its own normal form.
bool spelled_as_real_path(std::string_view text);

// Like create_directories, but every folder it makes gets `mode` (0700 by
// default: the storage root holds the user's conversations). A part of the
// path that exists and is not a folder fails with ENOTDIR.
std::expected<void, IoError> make_private_folders(const std::filesystem::path& path, mode_t mode = 0700);
// Whether every folder of the path is there, looked at as
// make_private_folders looks but making none: false at the first part that
// is not there; a part that is there and is not a folder fails with ENOTDIR.
std::expected<bool, IoError> folders_there(const std::filesystem::path& path);

}  // namespace platform
