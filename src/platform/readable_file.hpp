#pragma once
// Opening a file to read it whole, beneath the folder a reader is confined
// to (a workspace, a skill folder, the storage root).
//
// The reader first decides by the path's text which file it means (links
// resolved, containment checked); that answer is already stale when it is
// used, since a folder on the way may be swapped for a link to somewhere
// else meanwhile. So the file is opened beneath the root's descriptor with
// no link allowed anywhere, the last component included: the path a
// reader resolved has none left, so a link found now is one that was
// swapped in. Its status comes from a descriptor that does not open it
// (O_PATH), so a device or FIFO is looked at, never opened; the open for
// reading never blocks (O_NONBLOCK), and what it opened is checked again
// on the descriptor.
//
//   auto root = platform::BeneathRoot::open(folder);
//   auto file = platform::open_readable_file(*root, "sub/AGENTS.md");
//   if (file) read_whole_file(file->fd.get(), limit);

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/beneath.hpp"
#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

struct ReadableFile {
    UniqueFd fd;
    struct stat status {};  // of the opened descriptor
};

enum class ReadableFileFault : std::uint8_t {
    Missing,     // no status: nothing there, or a folder on the way is not searchable
    LeadsOut,    // a link on the way or in the last place, or a path out of the root
    NotRegular,  // a folder, FIFO, socket or device
    Unopenable,  // a regular file that could not be opened for reading
};

struct ReadableFileError {
    ReadableFileFault fault = ReadableFileFault::Missing;
    IoError error{};
};

// `relative` beneath `root`, opened read-only if it is a regular file.
// With Links::FollowInside, a link on the way or in the last place is
// followed while it stays beneath the root, for a reader that resolves
// nothing by text and holds the folder it is confined to as `root`.
std::expected<ReadableFile, ReadableFileError> open_readable_file(const BeneathRoot& root, std::string_view relative,
                                                                  Links links = Links::Refuse);

// The same, opening the root folder first (the one path used by its text);
// a root that cannot be opened is Missing.
std::expected<ReadableFile, ReadableFileError> open_readable_file(const std::filesystem::path& root,
                                                                  std::string_view relative);

// Holds every open_readable_file on this thread just before it opens
// anything, handing the hook the relative path: the moment a folder
// swapped for a link would redirect a reader that trusted its resolved
// path. Only tests set one; the previous hook is back when this ends.
class ScopedBeforeReadableOpen {
public:
    using Hook = std::function<void(std::string_view relative)>;
    explicit ScopedBeforeReadableOpen(Hook hook);
    ~ScopedBeforeReadableOpen();
    ScopedBeforeReadableOpen(const ScopedBeforeReadableOpen&) = delete;
    ScopedBeforeReadableOpen& operator=(const ScopedBeforeReadableOpen&) = delete;

private:
    Hook hook_;
    const Hook* previous_;
};

}  // namespace platform
