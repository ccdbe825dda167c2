#pragma once
// Folder work relative to an open folder descriptor. Install and update
// write only through descriptors opened without following links, so a link
// planted anywhere on the way can never send a write elsewhere.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/beneath.hpp"
#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace skills {

// Opens the folder `name` in `dir_fd`; a link or non-folder there fails
// (ELOOP or ENOTDIR).
std::expected<platform::UniqueFd, platform::IoError> open_folder_at(int dir_fd, const std::string& name);

// Hands each name in the folder `dir_fd` (open for reading, not O_PATH;
// "." and ".." left out) to `visit`, in the order the system lists them,
// until `visit` answers false. The descriptor stays open for the caller.
std::expected<void, platform::IoError> visit_names_at(int dir_fd, const std::function<bool(std::string_view)>& visit);

// A skill folder and the scope root that holds it, each opened once: what
// is read about the skill afterwards is read beneath these descriptors,
// never by a path's text again, so a folder swapped for a link meanwhile
// cannot lead a reader elsewhere; a reader holding them reads the folder
// it opened or fails.
struct SkillFolder {
    std::shared_ptr<const platform::BeneathRoot> scope_root;
    platform::BeneathRoot folder;
    // The folder's path as it was named when it was opened: the scope
    // root's path and the folder's name. The kernel's name for the folder
    // may differ by now, if it was moved since.
    std::filesystem::path path;
};

// The folder `name` in an opened scope root whose path is `scope_path`: a
// link in its place fails with ELOOP, anything but a folder with ENOTDIR.
std::expected<SkillFolder, platform::IoError> open_skill_folder_in(std::shared_ptr<const platform::BeneathRoot> scope_root,
                                                                   const std::filesystem::path& scope_path,
                                                                   const std::string& name);

// The skill folder at `recorded`, a path kept from discovery that held no
// link then: its scope root is opened refusing a link anywhere on the way
// (ELOOP: one met now was swapped in since), and the folder in it.
std::expected<SkillFolder, platform::IoError> open_recorded_skill_folder(const std::filesystem::path& recorded);

// Creates a new regular file `name` in `dir_fd` (never through a link, never
// over an existing entry) holding `bytes`.
std::expected<void, platform::IoError> write_new_file_at(int dir_fd, const std::string& name, std::string_view bytes);

// Removes `name` in `dir_fd` with everything below it, never following a
// link (a link is removed, not its target). A missing entry is no error.
std::expected<void, platform::IoError> remove_tree_at(int dir_fd, const std::string& name);

// What a walk found that is neither a folder nor a regular file.
enum class TreeFault : std::uint8_t { Unsafe, Io };
struct TreeError {
    TreeFault fault = TreeFault::Io;
    platform::IoError io{};
};
// Walks the folder `name` in `dir_fd`: folders are entered, regular files
// pass, anything else (link, device, pipe, socket) is Unsafe.
std::expected<void, TreeError> verify_regular_tree_at(int dir_fd, const std::string& name);

// The path of the folder an open descriptor refers to, as the system
// resolves it now.
std::expected<std::filesystem::path, platform::IoError> folder_path_of(int dir_fd);

// A folder of a unique name "prefix + 6 random characters" in a parent
// folder, removed with everything in it when the holder ends, unless kept.
class TempFolderAt {
public:
    static std::expected<TempFolderAt, platform::IoError> create(int parent_fd, std::string_view prefix);

    TempFolderAt(TempFolderAt&&) noexcept = default;
    TempFolderAt& operator=(TempFolderAt&&) = delete;
    TempFolderAt(const TempFolderAt&) = delete;
    TempFolderAt& operator=(const TempFolderAt&) = delete;
    ~TempFolderAt();

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::string& name() const { return name_; }
    // Leaves the folder in place when the holder ends.
    void keep() { parent_.reset(); }

private:
    TempFolderAt(platform::UniqueFd parent, std::string name, platform::UniqueFd fd)
        : parent_(std::move(parent)), name_(std::move(name)), fd_(std::move(fd)) {}

    platform::UniqueFd parent_;
    std::string name_;
    platform::UniqueFd fd_;
};

}  // namespace skills
