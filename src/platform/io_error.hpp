#pragma once
// A failed system call, kept as its errno value. Shown as the system's text
// followed by the number, e.g. "Broken pipe (os error 32)".

#include <string>

namespace platform {

struct IoError {
    int code = 0;

    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// The error of the call that just failed.
IoError last_io_error();

}  // namespace platform
