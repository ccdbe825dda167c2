#pragma once
// Reading a whole workspace file that is about to be replaced.
//
// The file is reached beneath the workspace root's descriptor, never by
// its path's text. Only regular files are read: a FIFO, socket or device is
// refused from the status of a descriptor that does not open it (O_PATH),
// before it is opened for reading; that open does not block either and is
// checked again, in case the name changed in between. At most `limit`
// bytes are read (see platform/whole_file).

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/beneath.hpp"

namespace editing {

// The largest file the edit tools and write_file read.
inline constexpr std::uint64_t kMaxEditedFileBytes = 64ULL * 1024 * 1024;

// Why a file with this status must not be read or replaced, or nothing when
// it is a regular file. A folder gives the system's own text for reading
// one ("Is a directory (os error 21)").
std::optional<std::string> refuse_non_regular(const struct stat& status);

struct ReadFailure {
    enum class Kind : std::uint8_t {
        Missing,     // no status: nothing by that name (or no way to look)
        Outside,     // the path leads out of the root
        Unreadable,  // not a regular file, or opening or reading failed
        TooLarge,    // over the limit; nothing was kept
    };
    Kind kind = Kind::Unreadable;
    std::string text;  // the system's text, "Not a regular file", or the size-limit text
};

// The whole content of the regular file `relative` beneath `root`.
std::expected<std::string, ReadFailure> read_regular_file(const platform::BeneathRoot& root, std::string_view relative,
                                                          std::uint64_t limit);

}  // namespace editing
