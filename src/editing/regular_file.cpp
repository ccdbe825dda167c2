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

    // Read until end of file, not just st_size bytes: the file may grow
    // while we read. The first round asks for one byte more than its size,
    // so an unchanged file is read in one round and its end seen there.
    std::string bytes;
    std::size_t want = static_cast<std::size_t>(status.st_size) + 1;
    bool at_end = false;
    int error = 0;
    while (!at_end && error == 0) {
        const std::size_t kept = bytes.size();
        bytes.resize_and_overwrite(kept + want, [&](char* data, std::size_t size) {
            std::size_t filled = kept;
            while (filled < size) {
                const ssize_t n = ::read(fd.get(), data + filled, size - filled);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    error = errno;
                    break;
                }
                if (n == 0) {
                    at_end = true;
                    break;
                }
                filled += static_cast<std::size_t>(n);
            }
            return filled;
        });
        want = 4096 + bytes.size() / 2;
    }
    if (error != 0) return std::unexpected(platform::IoError{error}.to_string());
    return bytes;
}

}  // namespace editing
