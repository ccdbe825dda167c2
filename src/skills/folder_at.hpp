#pragma once
// Folder work relative to an open folder descriptor. Install and update
// write only through descriptors opened without following links, so a link
// planted anywhere on the way can never send a write elsewhere.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace skills {

// Opens the folder `name` in `dir_fd`; a link or non-folder there fails
// (ELOOP or ENOTDIR).
std::expected<platform::UniqueFd, platform::IoError> open_folder_at(int dir_fd, const std::string& name);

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
