#pragma once
// Landlock, thinly: glibc 2.36 wraps none of its three system calls.
//
// A read ruleset handles reading files and listing folders only; a process
// restricted with it may open for reading, list, or run (a program is opened
// for reading to be run) nothing but what lies beneath the folders, or is
// one of the files, allowed in it. Writing is not handled and stays as the
// process's permissions make it. The restriction passes to every process it
// starts, and a file swapped into an allowed place is judged by where it
// really lies, not by the path it was reached through.

#include <expected>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// The Landlock version the kernel offers; 0 when it offers none (too old,
// not enabled, or refused by a filter around this process).
int landlock_abi();

// An empty read ruleset, closed on exec.
std::expected<UniqueFd, IoError> create_read_ruleset();

// Allows reading beneath the opened folder `fd`, or reading the opened file
// `fd` (an O_PATH descriptor will do).
std::expected<void, IoError> allow_reading(int ruleset, int fd);

// Sets no-new-privileges (which Landlock requires of an unprivileged
// process) and restricts the calling thread with the ruleset. Makes only
// async-signal-safe calls, for use between fork and exec. 0, or the errno.
int restrict_self(int ruleset);

}  // namespace platform
