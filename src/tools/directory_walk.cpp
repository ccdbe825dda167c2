#include "tools/directory_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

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

EntryType lstat_type(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return EntryType::Other;
    return type_of_mode(status.st_mode);
}

std::string_view last_name(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

DirectoryWalk::DirectoryWalk(std::string root, std::size_t max_depth) : root_(std::move(root)), max_depth_(max_depth) {}

void DirectoryWalk::enter(const WalkItem& folder) {
    if (folder.type != EntryType::Directory || folder.depth >= max_depth_) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.path.c_str()), &::closedir);
    if (!dir) {
        pending_error_ = true;
        error_path_ = folder.path;
        error_depth_ = folder.depth;
        return;
    }
    Level level{folder.path, folder.depth + 1, {}, 0};
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || is_git_name(name)) continue;
        EntryType type = EntryType::Other;
        switch (entry->d_type) {
            case DT_DIR: type = EntryType::Directory; break;
            case DT_REG: type = EntryType::File; break;
            case DT_LNK: type = EntryType::Symlink; break;
            case DT_UNKNOWN: type = lstat_type(join(folder.path, name)); break;
            default: type = EntryType::Other; break;
        }
        level.children.push_back(Child{std::string(name), type});
    }
    if (!level.children.empty()) levels_.push_back(std::move(level));
}

bool DirectoryWalk::next(WalkItem& item) {
    if (!started_) {
        started_ = true;
        if (is_git_name(last_name(root_))) return false;
        item.path = root_;
        item.depth = 0;
        item.type = lstat_type(root_);
        item.is_error = false;
        enter(item);
        return true;
    }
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
