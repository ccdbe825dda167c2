#pragma once
// What a file looked like when it was last read or written. A process that
// keeps what it read of a file in memory uses it only while the file still
// carries the stamp it had then.
//
// The kernel stamps a change with a clock that advances once per tick (up
// to 10 ms), so a change made within that tick of an earlier one may leave
// the modification time as it was. A stamp taken that close to its file's
// last change is therefore not trusted to tell a later change apart: the
// file is read again until its stamp has settled (the same rule git uses
// for "racily clean" index entries).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace platform {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    // The change time: another program can set the modification time back
    // after rewriting the file, but not this one. (A write after that sets
    // the modification time to the present again, so whether a stamp has
    // settled is still told by the modification time.)
    std::int64_t changed_ns = 0;

    static FileStamp of(const struct stat& status) {
        return FileStamp{status.st_dev, status.st_ino, status.st_size,
                         static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
                         static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
    }

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Wall-clock nanoseconds, the clock file modification times are read from.
inline std::int64_t wall_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A stamp taken at `taken_ns` tells every later change apart once the
// file's last change lies more than a few ticks before it.
inline bool settled(const FileStamp& stamp, std::int64_t taken_ns) {
    constexpr std::int64_t kWindowNs = 25'000'000;
    return stamp.modified_ns + kWindowNs < taken_ns;
}

}  // namespace platform
