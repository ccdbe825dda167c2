#include "platform/open_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/openat2.hpp"
#include "platform/retry_interrupted.hpp"
#include "platform/try.hpp"

namespace platform {

namespace fs = std::filesystem;

UniqueFd open_file(const fs::path& path, int flags, mode_t mode) {
    return UniqueFd(retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

namespace {

std::expected<fs::path, IoError> real_path_by_components(const fs::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(last_io_error());
    return fs::path(resolved.get());
}

// The path itself when the kernel finds no link anywhere on it; nothing
// when it cannot tell (a link, a missing name, no openat2), and the caller
// then asks the general way.
std::optional<fs::path> real_path_without_links(const fs::path& path, std::optional<struct stat>* status) {
    if (!spelled_as_real_path(path.native())) return std::nullopt;
    const UniqueFd fd(retry_interrupted([&] {
        return open_resolving(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    }));
    if (!fd) return std::nullopt;
    if (status != nullptr) {
        struct stat found {};
        if (::fstat(fd.get(), &found) == 0) *status = found;
    }
    return path;
}

}  // namespace

bool plain_names(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view name = text.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        start = end + 1;
    }
    return true;
}

bool spelled_as_real_path(std::string_view text) {
    return text == "/" || (text.starts_with('/') && plain_names(text.substr(1)));
}

std::expected<fs::path, IoError> real_path(const fs::path& path, std::optional<struct stat>* status) {
    if (status != nullptr) status->reset();
    // Most paths a tool names hold no link: the kernel's word on that spares
    // asking it for the name of what was opened.
    if (auto plain = real_path_without_links(path, status)) return std::move(*plain);
    const UniqueFd fd = open_file(path, O_PATH);
    if (!fd) return std::unexpected(last_io_error());
    std::array<char, 32> link{};
    std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd.get());
    std::string name(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.data(), name.data(), name.size());
    // A name that does not start at the root, fills the buffer or marks a
    // file removed meanwhile is not trusted: realpath decides.
    constexpr std::string_view kRemoved = " (deleted)";
    if (length <= 0 || static_cast<std::size_t>(length) >= name.size() || name[0] != '/') {
        return real_path_by_components(path);
    }
    name.resize(static_cast<std::size_t>(length));
    if (name.ends_with(kRemoved)) return real_path_by_components(path);
    if (status != nullptr) {
        struct stat found {};
        if (::fstat(fd.get(), &found) == 0) *status = found;
    }
    return fs::path(std::move(name));
}

namespace {

// Walks the folders of `path` from its root, making each one missing with
// `mode` when given; without one, stops at the first that is not there.
// Gives whether the walk reached the last.
std::expected<bool, IoError> walk_folders(const fs::path& path, std::optional<mode_t> mode) {
    fs::path partial;
    for (const fs::path& part : path) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        struct stat st {};
        if (mode) {
            if (::mkdir(partial.c_str(), *mode) == 0) continue;
            if (errno != EEXIST) return std::unexpected(IoError{errno});
            if (::stat(partial.c_str(), &st) != 0) return std::unexpected(last_io_error());
        } else if (::stat(partial.c_str(), &st) != 0) {
            if (errno == ENOENT) return false;
            return std::unexpected(last_io_error());
        }
        if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError{ENOTDIR});
    }
    return true;
}

}  // namespace

std::expected<void, IoError> make_private_folders(const fs::path& path, mode_t mode) {
    VEZ_TRY(walk_folders(path, mode));
    return {};
}

std::expected<bool, IoError> folders_there(const fs::path& path) { return walk_folders(path, std::nullopt); }

}  // namespace platform
