#pragma once
// A depth-first walk of a directory tree: the root first, each folder before
// its contents, entries in the order the file system lists them, symbolic
// links never followed, and anything named ".git" neither yielded nor
// entered. A folder that cannot be listed yields an error item after itself.
//
// The tree lies beneath an opened root (platform/beneath) and everything in
// it is opened through that root without following any link, so a folder
// swapped for a link after it was listed is neither entered nor read: it
// fails like a folder that cannot be listed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/beneath.hpp"

namespace tools {

enum class EntryType : std::uint8_t { Directory, File, Symlink, Other };

struct WalkItem {
    std::string path;  // the root's path joined with the names below it
    std::size_t depth = 0;  // 0 for the root
    EntryType type = EntryType::Other;
    bool is_error = false;  // a folder (path) that could not be listed
};

class DirectoryWalk {
public:
    // Walks `start`, a path beneath `root` ("" for the root itself), which
    // must outlive the walk. Folders deeper than max_depth - 1 are not
    // entered, so no item lies deeper than max_depth.
    DirectoryWalk(const platform::BeneathRoot& root, std::string_view start, std::size_t max_depth);

    // The next item, or false when the walk is over.
    bool next(WalkItem& item);

    // Opens an item with open(2) `flags`, refusing any link on the way
    // (ELOOP), the item itself included unless `flags` hold O_PATH and
    // O_NOFOLLOW. Safe to call from several threads.
    [[nodiscard]] std::expected<platform::UniqueFd, platform::IoError> open(const WalkItem& item, int flags) const;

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
    [[nodiscard]] std::string_view relative(const WalkItem& item) const;

    const platform::BeneathRoot& root_;
    std::string start_;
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
