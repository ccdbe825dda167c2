#pragma once
// A depth-first walk of a directory tree: the root first, each folder before
// its contents, entries in the order the file system lists them, symbolic
// links never followed, and anything named ".git" neither yielded nor
// entered. A folder that cannot be listed yields an error item after itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

enum class EntryType : std::uint8_t { Directory, File, Symlink, Other };

struct WalkItem {
    std::string path;  // the root joined with the names below it
    std::size_t depth = 0;  // 0 for the root
    EntryType type = EntryType::Other;
    bool is_error = false;  // a folder (path) that could not be listed
};

class DirectoryWalk {
public:
    // Folders deeper than max_depth - 1 are not entered, so no item lies
    // deeper than max_depth.
    DirectoryWalk(std::string root, std::size_t max_depth);

    // The next item, or false when the walk is over.
    bool next(WalkItem& item);

private:
    struct Child {
        std::string name;
        EntryType type;
    };
    struct Level {
        std::string path;
        std::size_t depth;
        std::vector<Child> children;
        std::size_t index = 0;
    };

    void enter(const WalkItem& folder);

    std::string root_;
    std::size_t max_depth_;
    bool started_ = false;
    bool pending_error_ = false;
    std::string error_path_;
    std::size_t error_depth_ = 0;
    std::vector<Level> levels_;
};

// A file name the walks never show or enter.
inline bool is_git_name(std::string_view name) { return name == ".git"; }

}  // namespace tools
