#include "editing/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

namespace editing {

namespace {

// Enough to step past names left behind by other processes; a folder that
// refuses this many in a row has a problem that another try will not fix.
constexpr int kMaxNameAttempts = 1000;

std::unexpected<ReplaceFailure> failure(ReplaceStage stage, platform::IoError error) {
    return std::unexpected(ReplaceFailure{stage, error});
}

// What the new file must keep of the file it replaces: its permission bits
// and its owner and group. Set-id and sticky bits are left behind, as the
// new file may end up owned by whoever runs the agent.
struct KeptAttributes {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

std::optional<KeptAttributes> attributes_to_keep(int folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return KeptAttributes{status.st_mode & 0777, status.st_uid, status.st_gid};
}

// Gives the new file the replaced one's owner and group where they differ.
// Only a privileged agent (root, as in a container) may give a file away;
// without that right the file stays the agent's, as any file it makes.
void keep_ownership(int fd, const KeptAttributes& kept) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || (status.st_uid == kept.owner && status.st_gid == kept.group)) return;
    if (::fchown(fd, kept.owner, kept.group) == 0) return;
    // The group alone may still be ours to give, when we belong to it;
    // failing that too, the file stays as the agent made it.
    (void)::fchown(fd, static_cast<uid_t>(-1), kept.group);
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file_atomically(int folder, const std::string& name, std::string_view bytes,
                                                            TempFileNaming naming) {
    const std::optional<KeptAttributes> kept = attributes_to_keep(folder, name);
    const std::string pid = std::to_string(::getpid());

    platform::UniqueFd fd;
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        const std::uint64_t n = naming.counter.fetch_add(1, std::memory_order_relaxed);
        temporary = naming.prefix;
        temporary += pid;
        temporary += '_';
        temporary += std::to_string(n);
        fd.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) break;
        if (errno != EEXIST || attempt + 1 >= kMaxNameAttempts) {
            return failure(ReplaceStage::Write, platform::last_io_error("openat"));
        }
    }

    // From here on every failure removes the temporary file again.
    auto discard = [&](ReplaceStage stage, platform::IoError error) {
        fd.reset();
        ::unlinkat(folder, temporary.c_str(), 0);
        return failure(stage, error);
    };
    if (kept) {
        // The owner first: giving a file away may clear bits of its mode.
        keep_ownership(fd.get(), *kept);
        if (::fchmod(fd.get(), kept->mode) != 0) return discard(ReplaceStage::Write, platform::last_io_error("fchmod"));
    }
    if (auto written = platform::write_all(fd.get(), bytes); !written) return discard(ReplaceStage::Write, written.error());
    // A delayed write error (a full disk on a network file system) shows up
    // here, not in write().
    if (::close(fd.release()) != 0) return discard(ReplaceStage::Write, platform::last_io_error("close"));
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        return discard(ReplaceStage::Rename, platform::last_io_error("renameat"));
    }
    return {};
}

std::string WriteFailure::to_string() const { return error ? error->to_string() : "Parent directory missing"; }

std::string WriteFailure::to_log_string() const { return error ? error->to_log_string() : to_string(); }

std::expected<void, WriteFailure> write_file_atomically(const FileTarget& target, std::string_view bytes) {
    static std::atomic<std::uint64_t> counter{1};
    auto parent = target.root->open_parent(target.relative);
    if (!parent) {
        if (parent.error().code == EINVAL) return std::unexpected(WriteFailure{std::nullopt});
        return std::unexpected(WriteFailure{parent.error()});
    }
    auto replaced = replace_file_atomically(parent->folder.get(), parent->name, bytes, {".virorer_odad_iru_", counter});
    if (!replaced) return std::unexpected(WriteFailure{replaced.error().error});
    return {};
}

}  // namespace editing
