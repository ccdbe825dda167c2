#pragma once
// The server's main loop run on a thread of the test, over two pipes: the
// test writes request lines into `input` and reads answers from `output`.
// Standard error is captured for the runner's lifetime.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/server_state.hpp"
#include "server/stdio_loop.hpp"
#include "unit/server/test_pipe.hpp"

namespace server_test {

class MainLoopRunner {
public:
    explicit MainLoopRunner(server::ServerState& state) : state_(state) {
        std::signal(SIGPIPE, SIG_IGN);  // as the entry code does
        testing::internal::CaptureStderr();
    }
    ~MainLoopRunner() {
        if (thread_.joinable()) {
            input.write_end.reset();
            thread_.join();
        }
        if (!stderr_taken_) (void)testing::internal::GetCapturedStderr();
    }
    MainLoopRunner(const MainLoopRunner&) = delete;
    MainLoopRunner& operator=(const MainLoopRunner&) = delete;

    // `input_fd` replaces the input pipe's read end when given.
    void start(std::chrono::milliseconds drain_deadline = std::chrono::milliseconds(3500), int input_fd = -1) {
        loop = std::make_unique<server::MainLoop>(
            state_, server::MainLoopOptions{input_fd >= 0 ? input_fd : input.read_end.get(), &out_, drain_deadline});
        thread_ = std::thread([this] { result_ = loop->run(); });
    }

    // Ends the input and waits for the loop to return.
    std::expected<void, std::string> finish() {
        input.write_end.reset();
        thread_.join();
        return *result_;
    }

    std::string captured_stderr() {
        stderr_taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

    // What the loop writes through; other threads (a turn's relay) may
    // write through it too.
    server::ProtocolOutput& protocol_output() { return out_; }

    TestPipe input;
    TestPipe output;
    std::unique_ptr<server::MainLoop> loop;

private:
    server::ServerState& state_;
    server::ProtocolOutput out_{output.write_end.get()};
    std::thread thread_;
    std::optional<std::expected<void, std::string>> result_;
    bool stderr_taken_ = false;
};

}  // namespace server_test
