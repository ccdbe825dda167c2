#pragma once
// A failed system call, kept as its errno value and, where the caller named
// it, the call. Shown as the system's text followed by the number, e.g.
// "Broken pipe (os error 32)"; the call's name is for logs only and never
// part of that text.

#include <string>

namespace platform {

struct IoError {
    int code = 0;
    // The failing call ("openat", "renameat"), or null when not named. A
    // string literal: it outlives every error that points to it.
    const char* call = nullptr;

    [[nodiscard]] std::string to_string() const;
    // For logs: the call's name before the text, when it is known, e.g.
    // "renameat: No space left on device (os error 28)".
    [[nodiscard]] std::string to_log_string() const;
    // The same failure whichever call reported it.
    friend bool operator==(const IoError& a, const IoError& b) { return a.code == b.code; }
};

// The error of the call that just failed; `call` names it for logs.
IoError last_io_error(const char* call = nullptr);

}  // namespace platform
