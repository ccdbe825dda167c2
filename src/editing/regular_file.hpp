#pragma once
// Reading a whole workspace file that is about to be replaced.
//
// The file is reached beneath the workspace root's descriptor, never by
// its path's text. Only regular files are read: a FIFO, socket or device is
// refused from the status of a descriptor that does not open it (O_PATH),
// before it is opened for reading; that open does not block either and is
// checked again, in case the name changed in between. At most `limit`
// bytes are read (see platform/whole_file).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/beneath.hpp"
#include "platform/io_error.hpp"
#include "platform/whole_file.hpp"

namespace editing {

// The largest file the edit tools and write_file read.
inline constexpr std::uint64_t kMaxEditedFileBytes = 64ULL * 1024 * 1024;

// A file that is neither regular nor a folder: a FIFO, socket or device.
struct NotRegularFile {
    [[nodiscard]] std::string to_string() const { return "Not a regular file"; }
    friend bool operator==(const NotRegularFile&, const NotRegularFile&) = default;
};

struct ReadFailure {
    enum class Kind : std::uint8_t {
        Missing,     // no status: nothing by that name (or no way to look)
        Outside,     // the path leads out of the root
        Unreadable,  // not a regular file, or opening or reading failed
        TooLarge,    // over the limit; nothing was kept
    };
    Kind kind = Kind::Unreadable;
    // The failed call, the refusal of a file that is not regular, or the
    // size limit (Kind::TooLarge).
    std::variant<platform::IoError, NotRegularFile, platform::FileTooLarge> cause;

    // The cause's text: the system's, "Not a regular file", or the size-limit text.
    [[nodiscard]] std::string to_string() const;
};

// The whole content of the regular file `relative` beneath `root`.
std::expected<std::string, ReadFailure> read_regular_file(const platform::BeneathRoot& root, std::string_view relative,
                                                          std::uint64_t limit);

}  // namespace editing
