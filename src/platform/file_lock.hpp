#pragma once
// Exclusive ownership of a folder through an advisory lock on a file in it.

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

enum class LockWait : bool { No, Yes };

// Places an exclusive flock on the descriptor, retried when a signal
// interrupts the call. With LockWait::Yes it waits while another holds the
// lock; with LockWait::No a held lock fails at once with EWOULDBLOCK.
std::expected<void, IoError> lock_exclusively(int fd, LockWait wait);

// Releases the flock the descriptor holds, retried when a signal
// interrupts the call.
std::expected<void, IoError> unlock(int fd);

// Opens `path` for reading and writing (created with `mode` before the
// umask when missing, never truncated, never through a symbolic link at the
// last component, close-on-exec) and places an exclusive, non-blocking flock
// on it. The lock belongs to the returned descriptor: it lasts until that is
// closed, and a second descriptor of the same process is refused too
// (EWOULDBLOCK). On any failure the descriptor is closed and the error
// returned.
std::expected<UniqueFd, IoError> lock_file_exclusively(const std::filesystem::path& path, mode_t mode);

}  // namespace platform
