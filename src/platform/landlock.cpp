/*
 * Builds a kernel ruleset that denies reading by default, then adds exceptions to it. The ruleset
 * is created first, each folder or file is added through an open descriptor, and restrict_self
 * comes last, because rules added afterwards do not reach a thread already restricted.
 */
#include "platform/landlock.hpp"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadFolder = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

long create_ruleset(const landlock_ruleset_attr* attributes, std::size_t size, std::uint32_t flags) {
    return ::syscall(SYS_landlock_create_ruleset, attributes, size, flags);
}

}  // namespace

int landlock_abi() {
    // With the version flag the kernel expects a null pointer and size zero, and returns its ABI
    // number, not a descriptor.
    const long abi = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

std::expected<UniqueFd, IoError> create_read_ruleset() {
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = kReadFolder;
    const long fd = create_ruleset(&attributes, sizeof attributes, 0);
    if (fd < 0) return std::unexpected(last_io_error());
    return UniqueFd(static_cast<int>(fd));
}

std::expected<void, IoError> allow_reading(int ruleset, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(last_io_error());
    landlock_path_beneath_attr beneath{};
    // A rule on a file may name only what applies to a file.
    beneath.allowed_access = S_ISDIR(info.st_mode) ? kReadFolder : kReadFile;
    // The rule binds to the inode behind the descriptor, not to a path.
    beneath.parent_fd = fd;
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0U) != 0) {
        return std::unexpected(last_io_error());
    }
    return {};
}

int restrict_self(int ruleset) {
    // Has to come before the next call, which otherwise fails with EPERM for an unprivileged
    // caller.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) return errno;
    if (::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0) return errno;
    return 0;
}

}  // namespace platform
