#pragma once
// Reaching files beneath a folder without ever leaving it, whatever is
// renamed or swapped meanwhile.
//
// A path that was checked and is then used again by its text can be
// redirected in between: a folder on the way swapped for a symbolic link
// to somewhere else sends the open there. So the folder is opened once, as
// a descriptor, and every path below it is resolved from that descriptor
// by the kernel with openat2(RESOLVE_BENEATH): ".." cannot climb above it,
// and a link may be followed only while it stays beneath it. A link whose
// absolute target names a place beneath the root (which openat2 refuses
// with EXDEV) is followed by resolving one component at a time with
// openat(O_NOFOLLOW), reading each link on the way through its own
// descriptor; the same walk stands in where the kernel lacks openat2.
// Anything that would lead out fails with EXDEV.
//
// Files are then created, renamed and removed relative to an opened
// folder (openat, renameat, unlinkat), never by a path's text.
//
//   auto root = platform::BeneathRoot::open("/home/me/project");
//   auto fd = root->open("src/main.cpp", O_RDONLY);     // EXDEV if it leads out
//   auto parent = root->open_parent("src/new.cpp", platform::MissingFolders::Create);
//   ::openat(parent->folder.get(), parent->name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// What happens to a symbolic link met while resolving.
enum class Links : std::uint8_t {
    // Followed while its target stays beneath the root, an absolute target
    // included; a link leading out fails with EXDEV.
    FollowInside,
    // Never followed: any link on the way, the last component included,
    // fails with ELOOP. For walks, which list links but never enter them.
    Refuse,
};

enum class MissingFolders : std::uint8_t { Fail, Create };

// A folder opened beneath the root, and the name of an entry in it.
struct ParentFolder {
    UniqueFd folder;  // O_PATH: good for *at calls and fchdir
    std::string name;
};

// EXDEV (leading out of the root) or ELOOP (a link where none may be).
[[nodiscard]] bool leads_out(const IoError& error);

class BeneathRoot {
public:
    // Opens `root`, an absolute path without symbolic links (the one path
    // ever used by its text).
    static std::expected<BeneathRoot, IoError> open(std::filesystem::path root);

    // Opens the folder `path` as named, links on the way to it followed,
    // but refusing a link in its own place (ELOOP): for a folder that must
    // be a real directory inside one the user named.
    static std::expected<BeneathRoot, IoError> open_without_final_link(const std::filesystem::path& path);

    // Opens `recorded`, an absolute path that held no symbolic link when it
    // was resolved (a canonical path kept from earlier), refusing any link
    // on the way now with ELOOP: one met now was swapped in since.
    static std::expected<BeneathRoot, IoError> open_recorded(const std::filesystem::path& recorded);

    // Opens the folder `relative` beneath the root as a root of its own,
    // resolved from this root's descriptor like any other path (with
    // Links::Refuse, a link in its place fails with ELOOP and a file with
    // ENOTDIR). Its path is the one the kernel keeps for the opened folder,
    // so a link below it whose absolute target names a place inside it is
    // still followed.
    [[nodiscard]] std::expected<BeneathRoot, IoError> open_folder(std::string_view relative,
                                                                  Links links = Links::FollowInside) const;

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Opens `relative` ("" or "." for the root itself) beneath the root
    // with open(2) `flags` (O_CLOEXEC is always added; O_NOFOLLOW leaves a
    // last component that is a link unfollowed, as open(2) does). O_CREAT
    // is not supported: create through open_parent.
    [[nodiscard]] std::expected<UniqueFd, IoError> open(std::string_view relative, int flags,
                                                        Links links = Links::FollowInside) const;

    // The same resolution done one component at a time, without openat2:
    // what open falls back on. Public so that both roads can be checked
    // against each other.
    [[nodiscard]] std::expected<UniqueFd, IoError> open_by_steps(std::string_view relative, int flags,
                                                                 Links links = Links::FollowInside) const;

    // The folder holding the last component of `relative` and that
    // component's name. Folders missing on the way are made (mode 0777
    // less the umask) when asked, each in its already opened parent. A
    // path without a last name (the root, or one ending in "..") fails with
    // EINVAL.
    [[nodiscard]] std::expected<ParentFolder, IoError> open_parent(std::string_view relative,
                                                                   MissingFolders missing = MissingFolders::Fail) const;

private:
    BeneathRoot(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    [[nodiscard]] std::expected<UniqueFd, IoError> make_folders(std::string_view relative) const;

    UniqueFd fd_;
    std::filesystem::path path_;
};

}  // namespace platform
