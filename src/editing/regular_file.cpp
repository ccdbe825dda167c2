#include "editing/regular_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/io_error.hpp"
#include "platform/whole_file.hpp"

namespace editing {

namespace {

std::unexpected<ReadFailure> failure(ReadFailure::Kind kind, std::string text) {
    return std::unexpected(ReadFailure{kind, std::move(text)});
}

std::unexpected<ReadFailure> open_failure(ReadFailure::Kind otherwise, const platform::IoError& error) {
    return failure(error.code == EXDEV ? ReadFailure::Kind::Outside : otherwise, error.to_string());
}

}  // namespace

std::optional<std::string> refuse_non_regular(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return std::nullopt;
    if (S_ISDIR(status.st_mode)) return platform::IoError{EISDIR}.to_string();
    return "Not a regular file";
}

std::expected<std::string, ReadFailure> read_regular_file(const platform::BeneathRoot& root, std::string_view relative,
                                                          std::uint64_t limit) {
    using Kind = ReadFailure::Kind;
    struct stat status {};
    {
        const auto found = root.open(relative, O_PATH);
        if (!found) return open_failure(Kind::Missing, found.error());
        if (::fstat(found->get(), &status) != 0) return failure(Kind::Missing, platform::last_io_error().to_string());
        if (auto refusal = refuse_non_regular(status)) return failure(Kind::Unreadable, std::move(*refusal));
    }
    const auto fd = root.open(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return open_failure(Kind::Unreadable, fd.error());
    if (::fstat(fd->get(), &status) != 0) return failure(Kind::Unreadable, platform::last_io_error().to_string());
    if (auto refusal = refuse_non_regular(status)) return failure(Kind::Unreadable, std::move(*refusal));

    auto bytes = platform::read_whole_file(fd->get(), limit);
    if (!bytes) {
        if (const auto* too_large = std::get_if<platform::FileTooLarge>(&bytes.error())) {
            return failure(Kind::TooLarge, too_large->to_string());
        }
        return failure(Kind::Unreadable, std::get<platform::IoError>(bytes.error()).to_string());
    }
    return std::move(*bytes);
}

}  // namespace editing
