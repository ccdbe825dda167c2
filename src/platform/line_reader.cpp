#include "platform/line_reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

LineReader::LineReader(int fd, Deliver deliver, std::size_t max_ahead_bytes)
    : fd_(fd),
      deliver_(std::move(deliver)),
      max_ahead_(max_ahead_bytes == 0 ? 1 : max_ahead_bytes),
      wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

LineReader::~LineReader() {
    thread_.request_stop();  // wakes a wait for room
    if (wakeup_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
    }
    // jthread joins here, before the members it uses go away.
    if (thread_.joinable()) thread_.join();
}

void LineReader::consumed(std::size_t line_bytes) {
    const std::size_t cost = line_bytes + 1;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        ahead_ = cost > ahead_ ? 0 : ahead_ - cost;
        wake = waiting_ && ahead_ <= max_ahead_ / 2;
    }
    if (wake) room_.notify_one();
}

// Once the reader is a full budget ahead, it waits until its consumer has
// caught up by half: waking it for every consumed line would cost a context
// switch per line.
bool LineReader::wait_for_room(std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (ahead_ < max_ahead_) return true;
    waiting_ = true;
    const bool room = room_.wait(lock, stop, [&] { return ahead_ <= max_ahead_ / 2; });
    waiting_ = false;
    return room;
}

bool LineReader::deliver_line(std::string&& line, std::chrono::steady_clock::time_point read_at) {
    {
        std::lock_guard lock(mutex_);
        ahead_ += line.size() + 1;  // + 1: an empty line still costs something
    }
    return deliver_(Line{std::move(line), read_at});
}

void LineReader::run(std::stop_token stop) {
    if (!wakeup_) {
        deliver_(Failed{last_io_error()});
        return;
    }
    std::string pending;  // bytes of a line whose line feed has not come yet
    char buffer[kReadSize];
    std::chrono::steady_clock::time_point read_at;
    while (!stop.stop_requested()) {
        if (!wait_for_room(stop)) return;

        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            deliver_(Failed{last_io_error()});
            return;
        }
        if (fds[1].revents != 0) return;

        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A standard input that was never open or was closed reads as
            // an empty one: there is nothing to serve, so the server ends
            // normally rather than with an error.
            if (errno != EBADF) {
                deliver_(Failed{last_io_error()});
                return;
            }
        }
        if (n <= 0) {
            if (!pending.empty() && !deliver_line(std::move(pending), read_at)) return;
            deliver_(End{});
            return;
        }

        read_at = std::chrono::steady_clock::now();
        const char* p = buffer;
        const char* end = buffer + n;
        while (p < end) {
            const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (found == nullptr) {
                pending.append(p, end);
                break;
            }
            const char* newline = static_cast<const char*>(found);
            std::string line;
            if (pending.empty()) {
                line.assign(p, newline);
            } else {
                pending.append(p, newline);
                line = std::move(pending);
                pending.clear();
            }
            if (!deliver_line(std::move(line), read_at)) return;
            p = newline + 1;
        }
    }
}

}  // namespace platform
