#include "editing/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace editing {

std::optional<std::string> refuse_non_regular(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return std::nullopt;
    if (S_ISDIR(status.st_mode)) return platform::IoError{EISDIR}.to_string();
    return "Not a regular file";
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(platform::last_io_error().to_string());
    if (auto refusal = refuse_non_regular(status)) return std::unexpected(std::move(*refusal));

    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(platform::last_io_error().to_string());
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(platform::last_io_error().to_string());
    if (auto refusal = refuse_non_regular(status)) return std::unexpected(std::move(*refusal));

    std::string bytes;
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    for (;;) {
        // The size can change while we read: keep going until end of file.
        if (filled == bytes.size()) bytes.resize(bytes.size() + 4096 + bytes.size() / 2);
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::last_io_error().to_string());
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace editing
