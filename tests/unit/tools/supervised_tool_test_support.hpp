#pragma once
// A workspace, an invocation context with a process-output channel, and the
// clean-up records a call sent, for the tests of the supervised tools.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/channel.hpp"
#include "protocol/turn_params.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool.hpp"

namespace tools_test {

class SupervisedToolTest : public ::testing::Test {
protected:
    void TearDown() override {
        const auto left = test_support::child_processes();
        EXPECT_TRUE(left.empty()) << "processes left behind:\n" << test_support::describe(left);
    }

    // A context of turn "turn-1", call "call-1", with the test's
    // cancellation and a process-output channel.
    tools::ToolInvocationContext context() {
        tools::ToolInvocationContext ctx;
        ctx.turn_id = "turn-1";
        ctx.call_id = "call-1";
        ctx.cancellation = tools::ToolCancellation(stop.get_token());
        ctx.process_output = platform::Sender<protocol::ToolCallStatePayload>(records);
        return ctx;
    }

    // The records sent so far.
    std::vector<protocol::ToolCallStatePayload> sent() {
        std::vector<protocol::ToolCallStatePayload> out;
        while (auto record = records->receive_for(std::chrono::milliseconds(0))) out.push_back(std::move(*record));
        return out;
    }

    std::filesystem::path root() const { return workspace.root; }

    // The workspace is a folder inside the test's own, so the test can keep
    // things beside it.
    static std::filesystem::path make_root(const test_support::TempDir& dir) {
        std::filesystem::create_directory(dir.path() / "ws");
        return std::filesystem::canonical(dir.path() / "ws");
    }

    test_support::TempDir dir{"vez-tools"};
    tools::ToolWorkspace workspace{make_root(dir), true};
    std::stop_source stop;
    std::shared_ptr<platform::Channel<protocol::ToolCallStatePayload>> records =
        std::make_shared<platform::Channel<protocol::ToolCallStatePayload>>();
};

}  // namespace tools_test
