/*
 * Reads a workspace file whole, after checking twice that it is a regular file. The first look
 * uses a descriptor that cannot read, the second the very descriptor the bytes then come from.
 * Each step that fails ends the read with a kind, which tells callers how to react, and a cause,
 * which supplies the text.
 */
#include "editing/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <variant>

#include "platform/io_error.hpp"
#include "platform/whole_file.hpp"

namespace editing {

namespace {

using Cause = decltype(ReadFailure::cause);

std::unexpected<ReadFailure> failure(ReadFailure::Kind kind, Cause cause) {
    return std::unexpected(ReadFailure{kind, std::move(cause)});
}

// EXDEV is taken to mean that the path leads out of the root, whichever open reports it. Any other
// code keeps the caller's kind: Missing for the first open, Unreadable for the second.
std::unexpected<ReadFailure> open_failure(ReadFailure::Kind otherwise, const platform::IoError& error) {
    return failure(error.code == EXDEV ? ReadFailure::Kind::Outside : otherwise, error);
}

// Why a file with this status must not be read, or nothing when it is a
// regular file. A folder gives the error reading one would give ("Is a
// directory (os error 21)").
std::optional<Cause> refuse_non_regular(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return std::nullopt;
    if (S_ISDIR(status.st_mode)) return platform::IoError{EISDIR};
    return NotRegularFile{};
}

}  // namespace

std::string ReadFailure::to_string() const {
    return std::visit([](const auto& reason) { return reason.to_string(); }, cause);
}

std::expected<std::string, ReadFailure> read_regular_file(const platform::BeneathRoot& root, std::string_view relative,
                                                          std::uint64_t limit) {
    using Kind = ReadFailure::Kind;
    struct stat status {};
    {
        // O_PATH needs no read permission on the file itself, so a file that exists but may not be
        // read gets past this step and fails at the second open as Unreadable, not as Missing.
        const auto found = root.open(relative, O_PATH);
        if (!found) return open_failure(Kind::Missing, found.error());
        if (::fstat(found->get(), &status) != 0) return failure(Kind::Missing, platform::last_io_error("fstat"));
        if (auto refusal = refuse_non_regular(status)) return failure(Kind::Unreadable, std::move(*refusal));
    }
    // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const auto fd = root.open(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return open_failure(Kind::Unreadable, fd.error());
    if (::fstat(fd->get(), &status) != 0) return failure(Kind::Unreadable, platform::last_io_error("fstat"));
    if (auto refusal = refuse_non_regular(status)) return failure(Kind::Unreadable, std::move(*refusal));

    auto bytes = platform::read_whole_file(fd->get(), limit);
    if (!bytes) {
        // The error holds one of two types. The size limit is tested first, so the std::get below
        // finds the IoError.
        if (const auto* too_large = std::get_if<platform::FileTooLarge>(&bytes.error())) {
            return failure(Kind::TooLarge, *too_large);
        }
        return failure(Kind::Unreadable, std::get<platform::IoError>(bytes.error()));
    }
    return std::move(*bytes);
}

}  // namespace editing
