// The protocol writer: whole lines from many threads at once, and failed
// writes reported to the caller.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "protocol/message.hpp"
#include "server/output.hpp"
#include "unit/server/test_pipe.hpp"

namespace {

using server_test::TestPipe;

// Lines longer than the whole pipe buffer: each write has to wait for the
// reader part-way through, and without the lock another writer's bytes would
// land inside the line.
TEST(ServerOutput, ConcurrentNotificationsArriveAsWholeLines) {
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    TestPipe pipe;
    ASSERT_GE(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 0);
    server::ProtocolOutput out(pipe.write_end.get());

    std::string received;
    std::thread reader([&] { received = pipe.rest(); });

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            const std::string pad(6000 + static_cast<std::size_t>(t) * 7, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) {
                json::Object data{{"seq", json::Value(i)}, {"pad", json::Value(pad)}};
                ASSERT_TRUE(server::emit_notification(out, "t/" + std::to_string(t), json::Value(std::move(data))));
            }
        });
    }
    for (auto& w : writers) w.join();
    pipe.write_end.reset();
    reader.join();

    std::map<std::string, int> next_seq;
    std::size_t start = 0;
    int lines = 0;
    while (start < received.size()) {
        const std::size_t nl = received.find('\n', start);
        ASSERT_NE(nl, std::string::npos) << "unterminated last line";
        const std::string_view line(received.data() + start, nl - start);
        start = nl + 1;
        ++lines;
        auto message = protocol::parse_protocol_message(line);
        ASSERT_TRUE(message) << message.error().to_string();
        const auto& event = std::get<protocol::ProtocolEvent>(message->payload);
        const json::Value* seq = event.data.find("seq");
        ASSERT_NE(seq, nullptr);
        EXPECT_EQ(static_cast<int>(seq->as_u64()), next_seq[event.event]++) << event.event;
        const std::string& pad = event.data.find("pad")->as_string();
        const char expected = static_cast<char>('a' + (event.event.back() - '0'));
        EXPECT_EQ(pad.find_first_not_of(expected), std::string::npos) << "foreign bytes inside a line";
    }
    EXPECT_EQ(lines, kThreads * kEach);
    for (const auto& [event, count] : next_seq) EXPECT_EQ(count, kEach) << event;
}

TEST(ServerOutput, WritesOneCompactLinePerMessage) {
    TestPipe pipe;
    server::ProtocolOutput out(pipe.write_end.get());
    ASSERT_TRUE(server::write_protocol_message(out, server::make_protocol_response("1", json::Value(json::Object{}), std::nullopt)));
    ASSERT_TRUE(server::emit_notification(out, "queue/updated", json::Value()));
    // Data already written as text goes out exactly as the generic value would.
    ASSERT_TRUE(server::emit_written_notification(out, "queue/updated", R"({"a":[1,"\""]})"));
    pipe.write_end.reset();
    EXPECT_EQ(pipe.rest(),
              "{\"version\":\"0.1\",\"id\":\"1\",\"result\":{}}\n"
              "{\"version\":\"0.1\",\"event\":\"queue/updated\",\"data\":null}\n"
              "{\"version\":\"0.1\",\"event\":\"queue/updated\",\"data\":{\"a\":[1,\"\\\"\"]}}\n");
}

// A result or data written beforehand goes out between the members around
// it: byte for byte the line of the whole message, whether the line waits
// with a batch or is larger than one.
TEST(ServerOutput, WrittenTextGoesOutAsTheWholeMessagesLine) {
    TestPipe pipe;
    server::ProtocolOutput out(pipe.write_end.get());
    std::string received;
    std::thread reader([&] { received = pipe.rest(); });

    const std::string large = R"({"rows":[")" + std::string(100000, 'x') + R"("]})";
    std::string expected;
    for (const bool batching : {false, true}) {
        if (batching) out.begin_batch();
        for (const std::string& result : {std::string(R"({"b":[2,"\""]})"), large}) {
            const protocol::ProtocolMessage response = protocol::make_written_response("r", result);
            EXPECT_TRUE(server::write_protocol_message(out, response));
            expected += response.serialize() + "\n";
            const std::string_view text = result;
            const std::array<std::string_view, 3> pieces{text.substr(0, 3), text.substr(3, text.size() / 2),
                                                         text.substr(3 + text.size() / 2)};
            EXPECT_TRUE(server::emit_written_notification(out, "queue/updated", pieces));
            expected += protocol::make_notification("queue/updated", *json::parse_value(result)).serialize() + "\n";
        }
        if (batching) {
            EXPECT_TRUE(out.end_batch());
        }
    }
    pipe.write_end.reset();
    reader.join();
    EXPECT_EQ(received, expected);
}

bool readable(const TestPipe& pipe) {
    pollfd p{pipe.read_end.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// A batching thread's lines wait until the batch ends, or go out ahead of
// the next line of another thread; none is lost or moved out of its place.
TEST(ServerOutput, BatchedLinesWaitAndKeepTheirPlace) {
    TestPipe pipe;
    server::ProtocolOutput out(pipe.write_end.get());
    const auto next = [&] { return pipe.line(std::chrono::seconds(10)); };

    out.begin_batch();
    ASSERT_TRUE(out.write_line("a"));
    ASSERT_TRUE(out.write_line("b"));
    EXPECT_FALSE(readable(pipe));
    std::thread([&] { ASSERT_TRUE(out.write_line("from another thread")); }).join();
    EXPECT_EQ(next(), "a");
    EXPECT_EQ(next(), "b");
    EXPECT_EQ(next(), "from another thread");

    ASSERT_TRUE(out.write_line("c"));
    EXPECT_FALSE(readable(pipe));
    ASSERT_TRUE(out.end_batch());
    EXPECT_EQ(next(), "c");
    ASSERT_TRUE(out.write_line("straight out"));
    EXPECT_EQ(next(), "straight out");
}

// The main loop and a turn's relay batch at the same time: each keeps its
// own lines until one of the batches ends, and a line of a thread that does
// not batch still sends everything that waits ahead of it.
TEST(ServerOutput, TwoThreadsBatchAtOnce) {
    TestPipe pipe;
    server::ProtocolOutput out(pipe.write_end.get());
    const auto next = [&] { return pipe.line(std::chrono::seconds(10)); };

    std::promise<void> other_began, go_on, other_ended;
    std::thread other([&] {
        out.begin_batch();
        EXPECT_TRUE(out.write_line("other 1"));
        other_began.set_value();
        go_on.get_future().wait();
        EXPECT_TRUE(out.write_line("other 2"));
        EXPECT_TRUE(out.end_batch());
        other_ended.set_value();
    });
    out.begin_batch();
    other_began.get_future().wait();
    ASSERT_TRUE(out.write_line("own 1"));
    EXPECT_FALSE(readable(pipe));

    std::thread([&] { ASSERT_TRUE(out.write_line("unbatched")); }).join();
    EXPECT_EQ(next(), "other 1");
    EXPECT_EQ(next(), "own 1");
    EXPECT_EQ(next(), "unbatched");

    go_on.set_value();
    other_ended.get_future().wait();
    other.join();
    EXPECT_EQ(next(), "other 2");
    ASSERT_TRUE(out.write_line("own 2"));
    EXPECT_FALSE(readable(pipe));
    ASSERT_TRUE(out.end_batch());
    EXPECT_EQ(next(), "own 2");
}

TEST(ServerOutput, ABatchPastItsLimitGoesOutByItself) {
    TestPipe pipe;
    server::ProtocolOutput out(pipe.write_end.get());
    std::string received;
    std::thread reader([&] { received = pipe.rest(); });
    const std::string half(40 * 1024, 'x');
    out.begin_batch();
    ASSERT_TRUE(out.write_line(half));
    ASSERT_TRUE(out.write_line(half));
    // Out already, though the batch has not ended.
    pipe.write_end.reset();
    reader.join();
    EXPECT_EQ(received, half + "\n" + half + "\n");
    ASSERT_TRUE(out.end_batch());
}

// A batching thread's line as large as a whole batch goes out at once,
// after the lines that wait ahead of it.
TEST(ServerOutput, ALargeLineFollowsTheBatchedLinesAtOnce) {
    TestPipe pipe;
    server::ProtocolOutput out(pipe.write_end.get());
    std::string received;
    std::thread reader([&] { received = pipe.rest(); });
    const std::string large(70 * 1024, 'x');
    out.begin_batch();
    ASSERT_TRUE(out.write_line("small"));
    ASSERT_TRUE(out.write_line(large));
    pipe.write_end.reset();
    reader.join();
    EXPECT_EQ(received, "small\n" + large + "\n");
    ASSERT_TRUE(out.end_batch());
}

// A line written in pieces, small and large, is one line after the lines
// that wait in a batch; a failed write is returned.
TEST(ServerOutput, ALineInPiecesFollowsTheBatchedLinesWhole) {
    TestPipe pipe;
    server::ProtocolOutput out(pipe.write_end.get());
    std::string received;
    std::thread reader([&] { received = pipe.rest(); });
    const std::string large(70 * 1024, 'x');
    const std::string middle(40 * 1024, 'm');
    out.begin_batch();
    ASSERT_TRUE(out.write_line("small"));
    ASSERT_TRUE(out.write_line_in_pieces([&](const server::ProtocolOutput::PieceWriter& put) {
        put("[");
        put(middle);
        put(middle);
        put(large);
        put("]");
    }));
    pipe.write_end.reset();
    reader.join();
    EXPECT_EQ(received, "small\n[" + middle + middle + large + "]\n");
    ASSERT_TRUE(out.end_batch());

    std::signal(SIGPIPE, SIG_IGN);
    TestPipe closed;
    closed.read_end.reset();
    server::ProtocolOutput broken(closed.write_end.get());
    auto failed = broken.write_line_in_pieces([&](const server::ProtocolOutput::PieceWriter& put) { put(large); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EPIPE);
}

TEST(ServerOutput, ClosedReaderIsAnError) {
    std::signal(SIGPIPE, SIG_IGN);  // as the entry code does: EPIPE, not death
    TestPipe pipe;
    pipe.read_end.reset();
    server::ProtocolOutput out(pipe.write_end.get());
    auto written = server::emit_notification(out, "e", json::Value());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EPIPE);
    EXPECT_EQ(written.error().to_string(), "Broken pipe (os error 32)");
}

}  // namespace
