/*
 * Lists, opens, checks, creates and removes entries relative to an open folder descriptor, without
 * following a link at the named entry. The recursive removal and the recursive check each pair a
 * function for one entry with a helper that lists a folder and calls back for every name in it.
 * Both rest on visit_names_at, which reads a folder through a duplicate descriptor. The temporary
 * folder holder uses the same removal when it ends.
 */
#include "skills/folder_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/write_all.hpp"
#include "skills/temporary_name.hpp"

namespace skills {
namespace {

// Reads errno, so it has to come right after the failed call, before anything else can overwrite
// it.
std::unexpected<platform::IoError> last_failure() { return std::unexpected(platform::last_io_error()); }

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in an open folder (without "." and ".."). The descriptor stays
// open for the caller.
std::expected<std::vector<std::string>, platform::IoError> list_names(int dir_fd) {
    // Copies each name, because the view passed to the visitor points into the directory stream's
    // buffer.
    std::vector<std::string> names;
    auto listed = visit_names_at(dir_fd, [&](std::string_view name) {
        names.emplace_back(name);
        return true;
    });
    if (!listed) return std::unexpected(listed.error());
    return names;
}

// Works from a finished list, so removing entries cannot disturb the reading of the folder. The
// first failure ends it, and later names stay in place.
std::expected<void, platform::IoError> empty_folder(int dir_fd) {
    auto names = list_names(dir_fd);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
        if (auto removed = remove_tree_at(dir_fd, name); !removed) return removed;
    }
    return {};
}

// Calls verify_regular_tree_at for each name, which comes back here for nested folders; an empty
// folder passes.
std::expected<void, TreeError> verify_folder(int dir_fd) {
    auto names = list_names(dir_fd);
    if (!names) return std::unexpected(TreeError{TreeFault::Io, names.error()});
    for (const std::string& name : *names) {
        if (auto checked = verify_regular_tree_at(dir_fd, name); !checked) return checked;
    }
    return {};
}

}  // namespace

std::expected<void, platform::IoError> visit_names_at(int dir_fd, const std::function<bool(std::string_view)>& visit) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets a
    // duplicate and the caller's own stays open.
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_failure();
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy));
    if (!dir) {
        // The error is saved before close can change errno. The duplicate is closed by hand
        // because a failed fdopendir has not taken it over.
        const platform::IoError error = platform::last_io_error();
        ::close(copy);
        return std::unexpected(error);
    }
    // The copy shares the original's position: start from the first entry
    // whoever read the folder before.
    ::rewinddir(dir.get());
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared in each round because `visit` may have left a value in it.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Stopping early on the visitor's wish counts as success.
        if (!visit(name)) return {};
    }
    if (errno != 0) return last_failure();
    return {};
}

std::expected<SkillFolder, platform::IoError> open_skill_folder_in(std::shared_ptr<const platform::BeneathRoot> scope_root,
                                                                   const std::filesystem::path& scope_path,
                                                                   const std::string& name) {
    // Opened before `scope_root` is moved into the result, since the pointer is still needed for
    // this call.
    auto folder = scope_root->open_folder(name, platform::Links::Refuse);
    if (!folder) return std::unexpected(folder.error());
    return SkillFolder{.scope_root = std::move(scope_root), .folder = std::move(*folder), .path = scope_path / name};
}

std::expected<SkillFolder, platform::IoError> open_recorded_skill_folder(const std::filesystem::path& recorded) {
    // Normalizing is textual and keeps a trailing slash: "/s/x/../foo" becomes "/s/foo" and splits
    // into "/s" and "foo", while "/s/foo/" has no file name and a bare "foo" has no parent, so
    // both give EINVAL.
    const std::filesystem::path normal = recorded.lexically_normal();
    if (!normal.has_filename() || !normal.has_parent_path()) return std::unexpected(platform::IoError{EINVAL});
    auto scope_root = platform::BeneathRoot::open_recorded(normal.parent_path());
    if (!scope_root) return std::unexpected(scope_root.error());
    return open_skill_folder_in(std::make_shared<const platform::BeneathRoot>(std::move(*scope_root)),
                                normal.parent_path(), normal.filename().native());
}

std::expected<platform::UniqueFd, platform::IoError> open_folder_at(int dir_fd, const std::string& name) {
    platform::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_failure();
    return fd;
}

std::expected<void, platform::IoError> write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
    // O_EXCL makes an existing entry, even a dangling link, fail with EEXIST. The umask narrows
    // the mode 0666. If the write below fails, the new file remains.
    platform::UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return last_failure();
    return platform::write_all(fd.get(), bytes);
}

// Calls itself through empty_folder for nested folders. An entry that vanishes before the look or
// before its own removal counts as removed.
std::expected<void, platform::IoError> remove_tree_at(int dir_fd, const std::string& name) {
    struct stat status {};
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return last_failure();
    }
    if (S_ISDIR(status.st_mode)) {
        // If the folder was replaced by a link after fstatat, this open fails, so the link's
        // target is not emptied.
        auto folder = open_folder_at(dir_fd, name);
        if (!folder) return std::unexpected(folder.error());
        if (auto emptied = empty_folder(folder->get()); !emptied) return emptied;
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_failure();
        return {};
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return last_failure();
    return {};
}

std::expected<void, TreeError> verify_regular_tree_at(int dir_fd, const std::string& name) {
    struct stat status {};
    // A missing entry is an Io fault here, unlike in remove_tree_at, where it is a success.
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(TreeError{TreeFault::Io, platform::last_io_error()});
    }
    if (S_ISREG(status.st_mode)) return {};
    if (!S_ISDIR(status.st_mode)) return std::unexpected(TreeError{TreeFault::Unsafe, {}});
    auto folder = open_folder_at(dir_fd, name);
    if (!folder) {
        // Swapped for a link between the two looks.
        if (folder.error().code == ELOOP || folder.error().code == ENOTDIR) {
            return std::unexpected(TreeError{TreeFault::Unsafe, {}});
        }
        return std::unexpected(TreeError{TreeFault::Io, folder.error()});
    }
    return verify_folder(folder->get());
}

std::expected<std::filesystem::path, platform::IoError> folder_path_of(int dir_fd) {
    std::error_code ec;
    // Linux keeps a link for each open descriptor under /proc/self/fd. For a folder removed
    // meanwhile, the text it gives ends in " (deleted)".
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), ec);
    if (ec) return std::unexpected(platform::IoError{ec.value()});
    return path;
}

std::expected<TempFolderAt, platform::IoError> TempFolderAt::create(int parent_fd, std::string_view prefix) {
    // The holder gets its own duplicate of the parent, so the caller may close `parent_fd` while
    // the holder still has to clean up.
    const int parent_copy = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0);
    if (parent_copy < 0) return last_failure();
    platform::UniqueFd parent(parent_copy);
    // mkdirat both tests and claims the name in one step. Only a name already taken leads to
    // another try, and after 100 of them the result is EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(prefix) + random_name_suffix();
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return last_failure();
        }
        auto fd = open_folder_at(parent.get(), name);
        // No holder exists yet to clean up, so the new folder is removed here; AT_REMOVEDIR
        // succeeds only if it is empty.
        if (!fd) {
            ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
            return std::unexpected(fd.error());
        }
        return TempFolderAt(std::move(parent), std::move(name), std::move(*fd));
    }
    return std::unexpected(platform::IoError{EEXIST});
}

TempFolderAt::~TempFolderAt() {
    // parent_ doubles as the mark that removal is still due: keep() resets it, and a moved-from
    // holder relies on it being empty too. A destructor cannot report a failure, so the result is
    // dropped.
    if (parent_) (void)remove_tree_at(parent_.get(), name_);
}

}  // namespace skills
