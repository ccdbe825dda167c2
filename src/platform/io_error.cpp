#include "platform/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

std::string IoError::to_string() const {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    std::string out(text);
    out += " (os error ";
    out += std::to_string(code);
    out += ')';
    return out;
}

std::string IoError::to_log_string() const {
    if (call == nullptr) return to_string();
    std::string out(call);
    out += ": ";
    out += to_string();
    return out;
}

IoError last_io_error(const char* call) { return IoError{errno, call}; }

}  // namespace platform
