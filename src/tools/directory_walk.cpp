/*
 * Yields a directory tree one item at a time without recursion. next() takes the following child
 * from the innermost of a stack of levels, each a folder listed in full, and passes it to enter(),
 * which pushes that folder's own level before the caller sees the item. enter() cannot yield
 * anything itself, so it leaves a listing failure in pending_error_ for the following next() to
 * report.
 */
#include "tools/directory_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace tools {

namespace {

EntryType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Directory;
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISLNK(mode)) return EntryType::Symlink;
    return EntryType::Other;
}

std::string_view last_name(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The slash is added only where the folder lacks one, so a root of "/" gives "/etc" and not
// "//etc".
std::string join(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

DirectoryWalk::DirectoryWalk(const platform::BeneathRoot& root, std::string_view start, std::size_t max_depth)
    : root_(root), start_(start.empty() ? root.path().native() : join(root.path().native(), start)), max_depth_(max_depth) {}

// Cuts the root off by length without comparing, which works because item paths are built from the
// root's path: under "/w", "/w/src/a.c" becomes "src/a.c" and "/w" becomes empty. The result
// points into item.path and is valid only as long as that string.
std::string_view DirectoryWalk::relative(const WalkItem& item) const {
    std::string_view path = item.path;
    path.remove_prefix(std::min(path.size(), root_.path().native().size()));
    while (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

std::expected<platform::UniqueFd, platform::IoError> DirectoryWalk::open(const WalkItem& item, int flags) const {
    return root_.open(relative(item), flags, platform::Links::Refuse);
}

void DirectoryWalk::enter(const WalkItem& folder) {
    // With max_depth_ 1 the root (depth 0) is listed, and its children (depth 1) are yielded but
    // not listed; with 0 the root comes alone.
    if (folder.type != EntryType::Directory || folder.depth >= max_depth_) return;
    auto fd = open(folder, O_RDONLY | O_DIRECTORY);
    // fdopendir takes the descriptor over only on success. After a failure `fd` still closes it,
    // and a null `dir` never reaches closedir.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fd ? ::fdopendir(fd->get()) : nullptr, &::closedir);
    if (!dir) {
        pending_error_ = true;
        error_path_ = folder.path;
        error_depth_ = folder.depth;
        return;
    }
    (void)fd->release();  // the stream owns it now
    Level level{folder.path, folder.depth + 1, {}, 0};
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || is_git_name(name)) continue;
        EntryType type = EntryType::Other;
        switch (entry->d_type) {
            case DT_DIR: type = EntryType::Directory; break;
            case DT_REG: type = EntryType::File; break;
            case DT_LNK: type = EntryType::Symlink; break;
            // Some file systems do not report a type, so the entry itself is examined. Not
            // following links keeps a link a Symlink; if the call fails the type stays Other.
            case DT_UNKNOWN: {
                struct stat status {};
                if (::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = type_of_mode(status.st_mode);
                }
                break;
            }
            default: type = EntryType::Other; break;
        }
        level.children.push_back(Child{std::string(name), type});
    }
    if (!level.children.empty()) levels_.push_back(std::move(level));
}

bool DirectoryWalk::next(WalkItem& item) {
    if (!started_) {
        started_ = true;
        // A start named ".git" ends the walk without an item; later calls find no levels and
        // return false too.
        if (is_git_name(last_name(start_))) return false;
        item.path = start_;
        item.depth = 0;
        item.type = EntryType::Other;
        item.is_error = false;
        struct stat status {};
        // These flags open a link itself, so a start that is a link is yielded as Symlink and not
        // entered. A start that cannot be opened is still yielded, as Other.
        if (auto fd = open(item, O_PATH | O_NOFOLLOW); fd && ::fstat(fd->get(), &status) == 0) {
            item.type = type_of_mode(status.st_mode);
        }
        enter(item);
        return true;
    }
    // Checked before the levels so that the error comes right after its folder. One slot is
    // enough, since each call enters at most one item and clears an earlier error first.
    if (pending_error_) {
        pending_error_ = false;
        item.path = std::move(error_path_);
        item.depth = error_depth_;
        item.type = EntryType::Directory;
        item.is_error = true;
        return true;
    }
    while (!levels_.empty()) {
        Level& level = levels_.back();
        if (level.index == level.children.size()) {
            levels_.pop_back();
            continue;
        }
        Child& child = level.children[level.index++];
        item.path = join(level.path, child.name);
        item.depth = level.depth;
        item.type = child.type;
        item.is_error = false;
        // May push a new level, invalidating `level`.
        enter(item);
        return true;
    }
    return false;
}

}  // namespace tools
