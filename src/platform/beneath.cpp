#include "platform/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/openat2.hpp"

namespace platform {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when a rename elsewhere left it unsure that ".."
// stayed beneath the root; asking again is the documented remedy.
constexpr int kRaceRetries = 8;

std::unexpected<IoError> fail(int code, const char* call = nullptr) { return std::unexpected(IoError{code, call}); }

// The components of a path, without empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// A path split into the folder holding its last component and that
// component, trailing slashes ignored.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The target of the link `name` in `folder` (or, with an empty name, of
// the link `folder` itself refers to).
std::expected<std::string, IoError> read_link(int folder, const char* name) {
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlinkat(folder, name, buffer, sizeof buffer);
    if (length < 0) return std::unexpected(last_io_error("readlinkat"));
    if (static_cast<std::size_t>(length) == sizeof buffer) return std::unexpected(IoError{ENAMETOOLONG});
    return std::string(buffer, static_cast<std::size_t>(length));
}

bool unsupported(std::string_view relative, int flags) {
    // O_TMPFILE holds the bits of O_DIRECTORY: only all of it means it.
    return relative.find('\0') != std::string_view::npos || (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The step-by-step resolution and its state: the folders opened below the
// root (so ".." goes back to one of them and never above the root) and the
// names still to take.
class Walk {
public:
    Walk(int root, const std::filesystem::path& root_path, Links links)
        : root_(root), root_path_(root_path.native()), links_(links) {}

    std::expected<UniqueFd, IoError> open(std::string_view relative, int flags) {
        if (relative.starts_with('/')) return fail(EXDEV);
        prepend(relative);
        const bool follow_last = (flags & O_NOFOLLOW) == 0;
        while (!pending_.empty()) {
            const std::string name = std::move(pending_.front());
            pending_.pop_front();
            const bool last = pending_.empty();
            if (name == "..") {
                if (folders_.empty()) return fail(EXDEV);
                folders_.pop_back();
                continue;
            }
            if (last) {
                // Opened as asked, never following: a link shows as ELOOP
                // (ENOTDIR with O_DIRECTORY), or as itself with O_PATH.
                UniqueFd fd(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
                std::expected<std::string, IoError> target;
                if (fd) {
                    if ((flags & O_PATH) == 0 || !follow_last || !is_link(fd.get())) return fd;
                    target = read_link(fd.get(), "");
                } else {
                    const int error = errno;
                    if (error != ELOOP && error != ENOTDIR) return fail(error, "openat");
                    target = read_link(current(), name.c_str());
                    // Not a link after all: the error stands, as it does for
                    // a link the caller asked not to follow.
                    if (!target || !follow_last) return fail(error, "openat");
                }
                if (!target) return std::unexpected(target.error());
                if (auto followed = follow(*target); !followed) return std::unexpected(followed.error());
                continue;
            }
            UniqueFd fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) return fail(errno, "openat");
            struct stat status {};
            if (::fstat(fd.get(), &status) != 0) return fail(errno, "fstat");
            if (S_ISDIR(status.st_mode)) {
                folders_.push_back(std::move(fd));
            } else if (S_ISLNK(status.st_mode)) {
                auto target = read_link(fd.get(), "");
                if (!target) return std::unexpected(target.error());
                if (auto followed = follow(*target); !followed) return std::unexpected(followed.error());
            } else {
                return fail(ENOTDIR);
            }
        }
        // Every name was taken (the path was empty, or ended in ".." or in
        // a link to a folder): the folder reached is what was asked for.
        UniqueFd fd(::openat(current(), ".", flags | O_CLOEXEC));
        if (!fd) return fail(errno, "openat");
        return fd;
    }

private:
    [[nodiscard]] int current() const { return folders_.empty() ? root_ : folders_.back().get(); }

    [[nodiscard]] static bool is_link(int fd) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode);
    }

    void prepend(std::string_view path) {
        const auto parts = components(path);
        pending_.insert(pending_.begin(), parts.begin(), parts.end());
    }

    // Goes on with the link's target in place of the link: a relative
    // target from the folder that holds the link, an absolute one from the
    // root when it names a place beneath it.
    std::expected<void, IoError> follow(std::string_view target) {
        if (links_ == Links::Refuse) return fail(ELOOP);
        if (++followed_ > kMaxLinks) return fail(ELOOP);
        if (target.empty()) return fail(ENOENT);
        if (target.starts_with('/')) {
            auto rest = beneath_root(target);
            if (!rest) return fail(EXDEV);
            folders_.clear();
            prepend(*rest);
            return {};
        }
        prepend(target);
        return {};
    }

    // What follows the root in an absolute path, compared by components,
    // or nothing when the path does not begin with the root.
    [[nodiscard]] std::optional<std::string_view> beneath_root(std::string_view target) const {
        const auto root = components(root_path_);
        std::size_t matched = 0;
        std::string_view rest = target;
        while (matched < root.size()) {
            while (rest.starts_with('/')) rest.remove_prefix(1);
            const std::size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
            if (part == ".") continue;
            if (part != root[matched]) return std::nullopt;
            ++matched;
        }
        return rest;
    }

    int root_;
    std::string_view root_path_;
    Links links_;
    std::vector<UniqueFd> folders_;
    std::deque<std::string> pending_;
    int followed_ = 0;
};

}  // namespace

std::expected<BeneathRoot, IoError> BeneathRoot::open(std::filesystem::path root) {
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_io_error("open"));
    return BeneathRoot(std::move(fd), std::move(root));
}

std::expected<UniqueFd, IoError> BeneathRoot::open(std::string_view relative, int flags, Links links) const {
    if (unsupported(relative, flags)) return fail(EINVAL);
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == Links::Refuse) resolve |= RESOLVE_NO_SYMLINKS;
    for (int attempt = 0; attempt < kRaceRetries; ++attempt) {
        const int fd = open_resolving(fd_.get(), path.c_str(), flags | O_CLOEXEC, resolve);
        if (fd >= 0) return UniqueFd(fd);
        if (errno == EAGAIN) continue;
        // Without openat2 every open walks.
        if (errno == ENOSYS) break;
        // openat2 refuses every absolute link target; the walk follows
        // those that stay beneath the root and refuses the rest.
        if (errno == EXDEV && links == Links::FollowInside) break;
        return fail(errno, "openat2");
    }
    return open_by_steps(relative, flags, links);
}

bool leads_out(const IoError& error) { return error.code == EXDEV || error.code == ELOOP; }

std::expected<BeneathRoot, IoError> BeneathRoot::open_without_final_link(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();  // a trailing separator
    const std::string name = normal.filename().native();
    if (name.empty() || name == "." || name == "..") return open(normal);
    auto parent = open(normal.has_parent_path() ? normal.parent_path() : std::filesystem::path("."));
    if (!parent) return parent;
    return parent->open_folder(name, Links::Refuse);
}

std::expected<BeneathRoot, IoError> BeneathRoot::open_recorded(const std::filesystem::path& recorded) {
    if (!recorded.is_absolute()) return fail(EINVAL);
    auto top = open(recorded.root_path());
    if (!top) return top;
    return top->open_folder(recorded.relative_path().native(), Links::Refuse);
}

std::expected<BeneathRoot, IoError> BeneathRoot::open_folder(std::string_view relative, Links links) const {
    auto folder = open(relative, O_PATH | O_DIRECTORY, links);
    if (!folder) return std::unexpected(folder.error());
    // Only a label for matching absolute link targets: every lookup below
    // still starts from the descriptor.
    std::error_code unknown;
    std::filesystem::path path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder->get()), unknown);
    if (unknown || !path.is_absolute()) path = (path_ / relative).lexically_normal();
    return BeneathRoot(std::move(*folder), std::move(path));
}

std::expected<UniqueFd, IoError> BeneathRoot::open_by_steps(std::string_view relative, int flags, Links links) const {
    if (unsupported(relative, flags)) return fail(EINVAL);
    return Walk(fd_.get(), path_, links).open(relative, flags);
}

std::expected<UniqueFd, IoError> BeneathRoot::make_folders(std::string_view relative) const {
    auto opened = open(relative, O_PATH | O_DIRECTORY);
    if (opened || opened.error().code != ENOENT) return opened;
    const auto [parent, name] = split_last(relative);
    if (name.empty() || name == "." || name == "..") return opened;
    auto folder = make_folders(parent);
    if (!folder) return folder;
    if (::mkdirat(folder->get(), std::string(name).c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(errno, "mkdirat");
    }
    // Opened again through the root, not as a name in `folder`: a link in
    // its place must be resolved like any other.
    return open(relative, O_PATH | O_DIRECTORY);
}

std::expected<ParentFolder, IoError> BeneathRoot::open_parent(std::string_view relative, MissingFolders missing) const {
    const auto [parent, name] = split_last(relative);
    if (name.empty() || name == "." || name == ".." || relative.find('\0') != std::string_view::npos) {
        return fail(EINVAL);
    }
    auto folder = missing == MissingFolders::Create ? make_folders(parent) : open(parent, O_PATH | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    return ParentFolder{std::move(*folder), std::string(name)};
}

}  // namespace platform
