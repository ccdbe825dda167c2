#pragma once

#include <expected>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform {

// Writes every byte, resuming after partial writes and interrupted calls.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace platform
