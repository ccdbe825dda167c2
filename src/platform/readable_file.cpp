/*
 * Opens a regular file for reading in two steps, both resolved beneath the same root: a look
 * through an O_PATH descriptor, then the real open, whose result is checked again. Each failure
 * carries a fault, which says at what stage or for what reason it stopped, and the system error. A
 * per-thread hook runs before the first step.
 */
#include "platform/readable_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace platform {

namespace {

// Points into the innermost living ScopedBeforeReadableOpen of this thread, which owns the hook.
thread_local const ScopedBeforeReadableOpen::Hook* before_open_hook = nullptr;

std::unexpected<ReadableFileError> fail(ReadableFileFault fault, IoError error) {
    return std::unexpected(ReadableFileError{fault, error});
}

void before_readable_open(std::string_view relative) {
    if (before_open_hook != nullptr) (*before_open_hook)(relative);
}

}  // namespace

// The earlier pointer is saved before the body replaces it, so scopes can nest.
ScopedBeforeReadableOpen::ScopedBeforeReadableOpen(Hook hook) : hook_(std::move(hook)), previous_(before_open_hook) {
    before_open_hook = &hook_;
}

// Scopes must end in reverse order and on the thread that made them; otherwise the pointer put
// back could name a hook already destroyed.
ScopedBeforeReadableOpen::~ScopedBeforeReadableOpen() { before_open_hook = previous_; }

std::expected<ReadableFile, ReadableFileError> open_readable_file(const BeneathRoot& root, std::string_view relative,
                                                                  Links links) {
    before_readable_open(relative);

    const int no_follow = links == Links::Refuse ? O_NOFOLLOW : 0;
    const auto looked = root.open(relative, O_PATH | no_follow, links);
    if (!looked) return fail(leads_out(looked.error()) ? ReadableFileFault::LeadsOut : ReadableFileFault::Missing,
                             looked.error());
    struct stat status {};
    if (::fstat(looked->get(), &status) != 0) return fail(ReadableFileFault::Missing, last_io_error());
    // O_PATH with O_NOFOLLOW hands back a link in the last place as itself.
    if (S_ISLNK(status.st_mode)) return fail(ReadableFileFault::LeadsOut, IoError{ELOOP});
    // Checked before the second open because opening a device or FIFO can itself have effects.
    if (!S_ISREG(status.st_mode)) return fail(ReadableFileFault::NotRegular, IoError{EINVAL});

    // Resolved again, beneath the same root: what it finds is checked anew.
    auto opened = root.open(relative, O_RDONLY | O_NONBLOCK | no_follow | O_NOCTTY, links);
    if (!opened) {
        return fail(leads_out(opened.error()) ? ReadableFileFault::LeadsOut : ReadableFileFault::Unopenable,
                    opened.error());
    }
    // The status is taken from the descriptor handed out, not from the first look, since the name
    // may lead to another file by now.
    ReadableFile file{std::move(*opened), {}};
    if (::fstat(file.fd.get(), &file.status) != 0) return fail(ReadableFileFault::Unopenable, last_io_error());
    if (!S_ISREG(file.status.st_mode)) return fail(ReadableFileFault::NotRegular, IoError{EINVAL});
    return file;
}

std::expected<ReadableFile, ReadableFileError> open_readable_file(const std::filesystem::path& root,
                                                                  std::string_view relative) {
    const auto opened = BeneathRoot::open(root);
    if (!opened) return fail(ReadableFileFault::Missing, opened.error());
    return open_readable_file(*opened, relative);
}

}  // namespace platform
