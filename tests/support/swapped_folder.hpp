#pragma once
// A reader raced by someone who swaps a folder it is about to read from for
// a link to a folder elsewhere, at the worst moment: after the reader
// resolved its path, before it opened the file.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/readable_file.hpp"

namespace test_support {

// Moves `folder` aside (to its name + ".real") and puts a link to `target`
// in its place; does nothing when it is already a link.
inline void swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& target) {
    if (std::filesystem::is_symlink(folder)) return;
    std::filesystem::rename(folder, folder.string() + ".real");
    std::filesystem::create_directory_symlink(target, folder);
}

// While it lives, a reader on this thread about to open a path ending in
// `file` finds `folder` swapped for a link to `target` first.
class SwapBeforeOpening {
public:
    SwapBeforeOpening(std::string file, std::filesystem::path folder, std::filesystem::path target)
        : seam_([file = std::move(file), folder = std::move(folder), target = std::move(target)](std::string_view path) {
              if (path.ends_with(file)) swap_for_link(folder, target);
          }) {}

private:
    platform::ScopedBeforeReadableOpen seam_;
};

}  // namespace test_support
