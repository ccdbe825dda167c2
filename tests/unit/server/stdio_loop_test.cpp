// The main loop over pipes: lines and skill-operation messages served in
// arrival order, the shutdown sequence at the end of input, and the fatal
// errors that skip it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "protocol/message.hpp"
#include "server/server_state.hpp"
#include "server/stdio_loop.hpp"
#include "session/store.hpp"
#include "support/temp_dir.hpp"
#include "unit/server/main_loop_runner.hpp"
#include "unit/server/test_pipe.hpp"

namespace {

using namespace std::chrono_literals;
using protocol::SkillOperationCompletion;
using protocol::SkillOperationProgress;
using server_test::TestPipe;

constexpr auto kPatience = 10s;
constexpr std::string_view kDeadlineMessage =
    "[vedidur-eriza-vadir] Shutdown deadline reached; unresolved execution remains recorded for recovery.";

std::string request_line(std::string_view id, std::string_view method = "ping") {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","method":")" + std::string(method) + "\"}\n";
}

std::string unknown_answer(std::string_view id, std::string_view method = "ping") {
    return R"({"version":"0.1","id":")" + std::string(id) +
           R"(","error":{"code":-32601,"message":"Method not found: )" + std::string(method) + R"("}})";
}

class ServerLoop : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds drain_deadline = 3500ms, int input_fd = -1) {
        runner_.start(drain_deadline, input_fd);
    }
    std::expected<void, std::string> finish() { return runner_.finish(); }
    std::string captured_stderr() { return runner_.captured_stderr(); }
    std::optional<std::string> next_line() { return output.line(kPatience); }
    server::ProtocolOutput& protocol_output() { return runner_.protocol_output(); }

    server::ServerState state;

private:
    server_test::MainLoopRunner runner_{state};

protected:
    TestPipe& input = runner_.input;
    TestPipe& output = runner_.output;
    std::unique_ptr<server::MainLoop>& loop_ = runner_.loop;
};

TEST_F(ServerLoop, ServesLinesInOrderAndSkipsBlankOnes) {
    start();
    input.put("\n  \t\r\n\xC2\xA0\n" + request_line("a") + request_line("b"));
    EXPECT_EQ(next_line(), unknown_answer("a"));
    EXPECT_EQ(next_line(), unknown_answer("b"));
    ASSERT_TRUE(finish());
    output.write_end.reset();
    EXPECT_EQ(output.rest(), "");
}

// Answers given from memory may wait to go out together, but never past
// the moment the loop waits for more input, nor past the next request that
// is not answered from memory.
TEST_F(ServerLoop, BatchedAnswersGoOutBeforeTheLoopWaitsOrStartsSlowerWork) {
    start();
    const std::string no_store = R"(","error":{"code":-32603,"message":"SessionStore is not initialized"}})";
    input.put(request_line("a", "session/list") + request_line("b", "queue/list") + request_line("c") +
              request_line("d", "session/list"));
    EXPECT_EQ(next_line(), R"({"version":"0.1","id":"a)" + no_store);
    EXPECT_EQ(next_line(), R"({"version":"0.1","id":"b","error":{"code":-32602,"message":"Invalid queue list params: invalid type: null, expected struct QueueListParams"}})");
    EXPECT_EQ(next_line(), unknown_answer("c"));
    EXPECT_EQ(next_line(), R"({"version":"0.1","id":"d)" + no_store);
    ASSERT_TRUE(finish());
}

// A socket pair whose reading end receives each write to the other end as
// one message, so that a test can count the writes.
struct MessageSocket {
    MessageSocket() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        }
    }

    // Every message until the writing end is closed by everyone.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::string buffer(1 << 20, '\0');
        for (;;) {
            const ssize_t n = ::recv(read_end.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) return out;
            out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    platform::UniqueFd read_end;
    platform::UniqueFd write_end;
};

std::string joined(const std::vector<std::string>& messages) {
    std::string out;
    for (const std::string& message : messages) out += message;
    return out;
}

// Lines that do not parse are answered from memory, as the requests that
// batch their answers are: a run of them goes out on each stream in far
// fewer writes than lines, every line whole and in its place.
TEST(ServerLoopWrites, MalformedLinesJoinTheBatches) {
    constexpr int kLines = 200;
    const std::string answer =
        R"({"version":"0.1","id":"unknown","error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"}})"
        "\n";
    const std::string diagnostic =
        "[vedidur-eriza-vadir] Error parsing JSONL protocol message: expected ident at line 1 column 2\n";
    MessageSocket out;
    MessageSocket err;
    ASSERT_TRUE(out.write_end && err.write_end);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr, 0);
    std::vector<std::string> out_messages;
    std::vector<std::string> err_messages;
    std::thread out_reader([&] { out_messages = out.messages(); });
    std::thread err_reader([&] { err_messages = err.messages(); });

    ::dup2(err.write_end.get(), STDERR_FILENO);
    std::expected<void, std::string> result;
    {
        server::ServerState state;
        server::ProtocolOutput protocol_out(out.write_end.get());
        TestPipe input;
        server::MainLoop loop(state, server::MainLoopOptions{input.read_end.get(), &protocol_out});
        std::thread runner([&] { result = loop.run(); });
        std::string lines;
        for (int k = 0; k < kLines; ++k) lines += "not json\n";
        input.put(lines);
        input.write_end.reset();
        runner.join();
    }
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    out.write_end.reset();
    err.write_end.reset();
    out_reader.join();
    err_reader.join();

    ASSERT_TRUE(result);
    std::string answers;
    std::string diagnostics;
    for (int k = 0; k < kLines; ++k) {
        answers += answer;
        diagnostics += diagnostic;
    }
    EXPECT_EQ(joined(out_messages), answers);
    EXPECT_EQ(joined(err_messages), diagnostics);
    EXPECT_LT(out_messages.size(), kLines / 2);
    EXPECT_LT(err_messages.size(), kLines / 2);
}

// Requests read together share one look at what changed in the storage
// root, yet a session another process created before a request was sent is
// in that request's answer.
TEST_F(ServerLoop, AListingShowsWhatChangedBeforeItsRequestWasSent) {
    test_support::TempDir root("vez-loop-list");
    state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(root.path()));
    start();
    input.put(request_line("a", "session/list") + request_line("b", "session/list"));
    EXPECT_EQ(next_line(), R"({"version":"0.1","id":"a","result":[]})");
    EXPECT_EQ(next_line(), R"({"version":"0.1","id":"b","result":[]})");

    auto created = session::SessionStore::open(root.path())->create_session("made elsewhere");
    ASSERT_TRUE(created);
    input.put(request_line("c", "session/list"));
    const auto answer = next_line();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(created->session_id), std::string::npos) << *answer;
    ASSERT_TRUE(finish());
}

TEST_F(ServerLoop, WritesSkillOperationMessagesAsTheyArrive) {
    state.active_skill_operations["op-1"] = std::make_shared<server::SkillOperation>();
    state.active_skill_operations["op-2"] = std::make_shared<server::SkillOperation>();
    start();
    const auto sender = loop_->skill_operation_sender();

    ASSERT_TRUE(sender.send(SkillOperationProgress{
        protocol::make_notification("skills/operation_progress", *json::parse_value(R"({"operation_id":"op-1","step":1})"))}));
    ASSERT_TRUE(sender.send(SkillOperationCompletion{"req-1", "op-1", *json::parse_value(R"({"ok":true})"), 1}));
    ASSERT_TRUE(sender.send(SkillOperationCompletion{"req-2", "op-2", protocol::ProtocolError{-32603, "failed", {}}, 2}));

    EXPECT_EQ(next_line(), R"({"version":"0.1","event":"skills/operation_progress","data":{"operation_id":"op-1","step":1}})");
    EXPECT_EQ(next_line(), R"({"version":"0.1","id":"req-1","result":{"ok":true}})");
    EXPECT_EQ(next_line(),
              R"({"version":"0.1","id":"req-2","error":{"code":-32603,"message":"failed","data":{"operation_id":"op-2","state":"failed"}}})");
    ASSERT_TRUE(finish());

    EXPECT_TRUE(state.active_skill_operations.empty());
    ASSERT_EQ(state.finished_skill_operations.size(), 2u);
    EXPECT_EQ(state.finished_skill_operations[0].operation_id, "op-1");
    EXPECT_EQ(state.finished_skill_operations[1].end_flag, 2);
    // The loop has ended: late senders learn that nobody listens.
    EXPECT_FALSE(sender.send(SkillOperationCompletion{"req-3", "op-3", json::Value(), 0}));
}

// A long request arrives in several writes while an operation reports
// progress: the progress line goes out at once, the request is still read
// whole.
TEST_F(ServerLoop, LongLineArrivingInChunksIsReadWhole) {
    start();
    const std::string long_id(20000, 'i');
    const std::string line = request_line(long_id);
    input.put(line.substr(0, 9000));
    ASSERT_TRUE(loop_->skill_operation_sender().send(
        SkillOperationProgress{protocol::make_notification("skills/operation_progress", json::Value())}));
    EXPECT_EQ(next_line(), R"({"version":"0.1","event":"skills/operation_progress","data":null})");
    input.put(line.substr(9000));
    EXPECT_EQ(next_line(), unknown_answer(long_id));
    ASSERT_TRUE(finish());
}

TEST_F(ServerLoop, QueueWakeupRunsTheQueueDispatcher) {
    ASSERT_FALSE(state.queue->wake());  // no loop, no wake-up
    start();
    ASSERT_TRUE(state.queue->wake());
    input.put(request_line("after"));
    // The empty queue starts nothing and writes nothing.
    EXPECT_EQ(next_line(), unknown_answer("after"));
    ASSERT_TRUE(finish());
    EXPECT_FALSE(state.queue->wake());
}

TEST_F(ServerLoop, EndOfInputWithNothingRunningShutsDownAtOnce) {
    auto operation = std::make_shared<server::SkillOperation>();
    state.active_skill_operations["op-1"] = operation;
    start();
    ASSERT_TRUE(finish());
    EXPECT_TRUE(skills::is_cancel_requested(*operation->state));
    EXPECT_TRUE(state.active_skill_operations.contains("op-1"));  // signalled, not removed
    EXPECT_TRUE(state.shutting_down);
    EXPECT_EQ(captured_stderr().find(kDeadlineMessage), std::string::npos);
}

// The running turn sees the cancellation and ends its execution; shutdown
// waits for that and writes no deadline message.
TEST_F(ServerLoop, ShutdownCancelsTheTurnAndWaitsForItsExecution) {
    std::stop_source turn;
    ASSERT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{"turn-1", "s", turn, std::nullopt}));
    std::thread turn_thread([&, token = turn.get_token(), active = state.active_turn] {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, token, [] { return false; });
        std::this_thread::sleep_for(30ms);  // the turn winds down
        active->finish("turn-1");
    });
    start();
    ASSERT_TRUE(finish());
    turn_thread.join();
    EXPECT_TRUE(turn.stop_requested());
    EXPECT_FALSE(state.active_turn->in_flight());
    EXPECT_EQ(captured_stderr().find(kDeadlineMessage), std::string::npos);
}

TEST_F(ServerLoop, DeadlineLeavesExecutionRecordedAndSucceeds) {
    ASSERT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{"turn-1", "s", {}, std::nullopt}));
    start(30ms);
    ASSERT_TRUE(finish());
    EXPECT_TRUE(state.active_turn->in_flight());
    const std::string err = captured_stderr();
    EXPECT_NE(err.find(std::string(kDeadlineMessage) + "\n"), std::string::npos) << err;
}

// A front end that closed our input and no longer reads our output: a
// turn's line is stuck in a write to the full pipe for good, holding the
// output. The loop must still shut down by its deadline, not wait for that
// write: whether the end of input comes while the loop waits for input, or
// while it waits to send what waits in its batch.
class ServerLoopStuckOutput : public ServerLoop {
protected:
    enum class Loop : bool { StartedBefore, StartedAfter };

    // Starts a turn's write of `line` and returns once it fills the pipe:
    // from then on the writer waits inside its write. The loop starts
    // before the write, or once it is stuck.
    void stick_a_write(const std::string& line, Loop loop) {
        ASSERT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{"turn-1", "s", {}, std::nullopt}));
        if (loop == Loop::StartedBefore) start(30ms);
        relay_ = std::thread([this, line] { (void)protocol_output().write_line(line); });
        const int capacity = ::fcntl(output.read_end.get(), F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        for (int queued = 0; queued < capacity && std::chrono::steady_clock::now() < give_up;) {
            std::this_thread::sleep_for(1ms);
            ASSERT_EQ(::ioctl(output.read_end.get(), FIONREAD, &queued), 0);
        }
        if (loop == Loop::StartedAfter) start(30ms);
    }

    // Closes the input and checks that the loop shut down without the
    // stuck line being read, then reads it.
    void expect_shutdown_despite(const std::string& line) {
        std::promise<std::expected<void, std::string>> ended;
        std::future<std::expected<void, std::string>> result = ended.get_future();
        std::thread closer([&] { ended.set_value(finish()); });
        const bool shut_down = result.wait_for(kPatience) == std::future_status::ready;
        // Reading the line lets the writer, and with it a loop still waiting, go.
        EXPECT_EQ(output.line(kPatience), line);
        closer.join();
        relay_.join();
        ASSERT_TRUE(shut_down) << "the loop waited for a write nobody would ever read";
        EXPECT_TRUE(result.get());
        const std::string err = captured_stderr();
        EXPECT_NE(err.find(std::string(kDeadlineMessage) + "\n"), std::string::npos) << err;
    }

private:
    std::thread relay_;
};

TEST_F(ServerLoopStuckOutput, AWriteStuckOnAnUnreadOutputDoesNotHoldUpShutdown) {
    const std::string notification(1 << 20, 'x');
    stick_a_write(notification, Loop::StartedBefore);
    expect_shutdown_despite(notification);
}

// The loop sends its batch before it waits for input: here it finds the
// output held from the start, and the end of input comes while it waits.
TEST_F(ServerLoopStuckOutput, AWriteStuckBeforeTheLoopFlushesDoesNotHoldUpShutdown) {
    const std::string notification(1 << 20, 'x');
    stick_a_write(notification, Loop::StartedAfter);
    std::this_thread::sleep_for(100ms);  // the loop is waiting for the output
    expect_shutdown_despite(notification);
}

TEST_F(ServerLoop, ReadErrorEndsTheLoopWithoutShutdown) {
    auto operation = std::make_shared<server::SkillOperation>();
    state.active_skill_operations["op-1"] = operation;
    platform::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    start(3500ms, dir.get());
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(skills::is_cancel_requested(*operation->state));
    EXPECT_FALSE(state.shutting_down);
}

TEST_F(ServerLoop, WriteFailureEndsTheLoopWithoutShutdown) {
    output.read_end.reset();
    start();
    input.put(request_line("a") + request_line("b"));
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Broken pipe (os error 32)");
    EXPECT_FALSE(state.shutting_down);
    // The second request was never handled.
    EXPECT_EQ(captured_stderr().find("[IPC] request b"), std::string::npos);
}

}  // namespace
