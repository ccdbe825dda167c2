#include "platform/open_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/retry_interrupted.hpp"

namespace platform {

namespace fs = std::filesystem;

UniqueFd open_file(const fs::path& path, int flags, mode_t mode) {
    return UniqueFd(retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

std::expected<void, IoError> make_private_folders(const fs::path& path, mode_t mode) {
    fs::path partial;
    for (const fs::path& part : path) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), mode) == 0) continue;
        const int err = errno;
        if (err != EEXIST) return std::unexpected(IoError{err});
        struct stat st {};
        if (::stat(partial.c_str(), &st) != 0) return std::unexpected(last_io_error());
        if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError{ENOTDIR});
    }
    return {};
}

}  // namespace platform
