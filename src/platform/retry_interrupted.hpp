#pragma once
// System calls that a signal can interrupt before they do anything are simply
// made again: an EINTR is never a failure to report.

#include <cerrno>

namespace platform {

// Makes `call` (a system call returning -1 with errno set on failure) until
// it succeeds or fails with anything but EINTR, and returns its last result.
template <class Call>
auto retry_interrupted(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) result = call();
    return result;
}

}  // namespace platform
