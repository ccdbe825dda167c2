#pragma once
// A pipe for tests of code that writes to or reads from a descriptor.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace server_test {

class TestPipe {
public:
    TestPipe() {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        }
    }

    bool put(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(write_end.get(), bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next line without its line feed; nothing at the end of the data
    // or when the timeout passes first.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{read_end.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Everything until the write end is closed by everyone.
    std::string rest() {
        std::string out = std::move(buffer_);
        buffer_.clear();
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    platform::UniqueFd read_end;
    platform::UniqueFd write_end;

private:
    std::string buffer_;
};

}  // namespace server_test
