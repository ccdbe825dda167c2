#pragma once
// Tells which watched files and folders changed, through inotify, without
// looking at them: a watch is added on a path, and drain() hands over what
// happened to the watched things since its last call, never blocking.
//
// The kernel queues an event inside the very call that makes the change,
// so a change finished before drain() starts is always among what it
// reports. When the queue overflowed, drain() reports one change with no
// watch: anything may have changed.
//
// A process may have no inotify (a limit reached, a sandbox); valid() says
// so, and callers then look at the files themselves.
//
//   platform::ChangeWatch watch;
//   auto id = watch.add(folder, IN_CREATE | IN_DELETE);
//   for (const auto& change : watch.drain()) ...   // change.watch == *id

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace platform {

class ChangeWatch {
public:
    struct Change {
        int watch = -1;          // as add() returned it; -1 when the queue overflowed
        std::uint32_t mask = 0;  // the IN_* bits of <sys/inotify.h>
        std::string name;        // for a watched folder, the entry the change is about; else empty
    };

    ChangeWatch();
    // One that watches nothing, as when inotify is unavailable.
    static ChangeWatch off() { return ChangeWatch(UniqueFd()); }

    [[nodiscard]] bool valid() const { return fd_.valid(); }

    // Watches the file or folder at `path` (links followed) for the IN_*
    // events in `mask`; the watch's number, or nothing when it cannot be
    // watched. The same file watched again gets the same number. A watch
    // ends by itself when its file is gone (an IN_IGNORED change).
    std::optional<int> add(const std::filesystem::path& path, std::uint32_t mask);

    // Every change queued since the last call, in order; empty without
    // inotify.
    std::vector<Change> drain();

private:
    explicit ChangeWatch(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

}  // namespace platform
