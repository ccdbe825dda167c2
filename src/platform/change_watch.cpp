#include "platform/change_watch.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

#include "platform/read_all.hpp"


namespace platform {

ChangeWatch::ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

std::optional<int> ChangeWatch::add(const std::filesystem::path& path, std::uint32_t mask) {
    if (!fd_) return std::nullopt;
    const int watch = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
    if (watch < 0) return std::nullopt;
    return watch;
}

std::vector<ChangeWatch::Change> ChangeWatch::drain() {
    std::vector<Change> changes;
    if (!fd_) return changes;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const auto got = read_some(fd_.get(), buffer, sizeof buffer);
        // EAGAIN: nothing more is queued. Any other failure leaves the
        // queue unknown, which is what an overflow says.
        if (!got && got.error().code != EAGAIN) changes.push_back(Change{-1, IN_Q_OVERFLOW, {}});
        if (!got || *got == 0) return changes;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= *got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            // The name is padded with NULs to its record's length.
            const char* name = buffer + at + sizeof(inotify_event);
            changes.push_back(Change{event.wd, event.mask, std::string(name, ::strnlen(name, event.len))});
            at += sizeof(inotify_event) + event.len;
        }

    }
}

}  // namespace platform
