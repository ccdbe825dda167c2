// Lines from a descriptor: however the bytes arrive, each line is handed over
// whole and in order, the end and read errors are reported, and the reader
// never runs further ahead of its consumer than allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/channel.hpp"
#include "platform/line_reader.hpp"
#include "platform/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using platform::LineReader;

constexpr auto kPatience = 10s;

struct Pipe {
    platform::UniqueFd read;
    platform::UniqueFd write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    void put(std::string_view bytes) const { ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
};

// What the reader handed over, as text: "L:<line>", "END" or "ERR:<code>".
class Collected {
public:
    LineReader::Deliver deliver() {
        return [events = events_](LineReader::Event e) { return events->send(std::move(e)); };
    }
    std::string next(std::chrono::milliseconds timeout = kPatience) {
        auto e = events_->receive_for(timeout);
        if (!e) return "<nothing>";
        if (auto* line = std::get_if<LineReader::Line>(&*e)) return "L:" + line->bytes;
        if (std::holds_alternative<LineReader::End>(*e)) return "END";
        return "ERR:" + std::to_string(std::get<LineReader::Failed>(*e).error.code);
    }

private:
    std::shared_ptr<platform::Channel<LineReader::Event>> events_ = std::make_shared<platform::Channel<LineReader::Event>>();
};

TEST(PlatformLineReader, SplitsChunksIntoLines) {
    Pipe pipe;
    Collected got;
    LineReader reader(pipe.read.get(), got.deliver(), 1 << 20);
    pipe.put("one\ntw");
    EXPECT_EQ(got.next(), "L:one");
    pipe.put("o\n\n\r\nthree");
    EXPECT_EQ(got.next(), "L:two");
    EXPECT_EQ(got.next(), "L:");
    EXPECT_EQ(got.next(), "L:\r");
    pipe.write.reset();
    // The last line has no line feed and is still served, before the end.
    EXPECT_EQ(got.next(), "L:three");
    EXPECT_EQ(got.next(), "END");
}

// A line's read time comes after its last bytes were written, so whatever
// the writer did before writing them happened before it.
TEST(PlatformLineReader, ALineIsReadAfterItsLastBytesWereWritten) {
    Pipe pipe;
    auto events = std::make_shared<platform::Channel<LineReader::Event>>();
    LineReader reader(
        pipe.read.get(), [&](LineReader::Event e) { return events->send(std::move(e)); }, 1 << 20);
    pipe.put("first part, ");
    std::this_thread::sleep_for(5ms);
    const auto written = std::chrono::steady_clock::now();
    pipe.put("last part\n");
    auto event = events->receive_for(kPatience);
    ASSERT_TRUE(event);
    const auto& line = std::get<LineReader::Line>(*event);
    EXPECT_EQ(line.bytes, "first part, last part");
    EXPECT_GE(line.read_at, written);
    EXPECT_LE(line.read_at, std::chrono::steady_clock::now());
}

TEST(PlatformLineReader, AssemblesALineLongerThanOneRead) {
    Pipe pipe;
    Collected got;
    LineReader reader(pipe.read.get(), got.deliver(), 1 << 20);
    const std::string big(3 * LineReader::kReadSize + 17, 'x');
    std::thread writer([&] {
        pipe.put(big.substr(0, 5000));
        std::this_thread::sleep_for(5ms);
        pipe.put(big.substr(5000));
        pipe.put("\nafter\n");
    });
    EXPECT_EQ(got.next(), "L:" + big);
    EXPECT_EQ(got.next(), "L:after");
    writer.join();
}

TEST(PlatformLineReader, EmptyInputIsJustTheEnd) {
    Pipe pipe;
    pipe.write.reset();
    Collected got;
    LineReader reader(pipe.read.get(), got.deliver(), 1 << 20);
    EXPECT_EQ(got.next(), "END");
}

TEST(PlatformLineReader, ReadErrorIsReported) {
    platform::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    Collected got;
    LineReader reader(dir.get(), got.deliver(), 1 << 20);
    EXPECT_EQ(got.next(), "ERR:" + std::to_string(EISDIR));
}

// A descriptor that is not open reads as an empty input. (A number far
// above any open descriptor: a freshly closed one would be reused at once.)
TEST(PlatformLineReader, ClosedDescriptorIsTheEnd) {
    constexpr int kNotOpen = 999999;
    Collected got;
    LineReader reader(kNotOpen, got.deliver(), 1 << 20);
    EXPECT_EQ(got.next(), "END");
}

TEST(PlatformLineReader, WaitsForTheConsumerBeforeReadingOn) {
    Pipe pipe;
    Collected got;
    LineReader reader(pipe.read.get(), got.deliver(), 4);
    pipe.put("first line\n");
    EXPECT_EQ(got.next(), "L:first line");
    pipe.put("second\n");
    // The first line is not yet given back, so the reader must not read on.
    EXPECT_EQ(got.next(50ms), "<nothing>");
    reader.consumed(std::string("first line").size());
    EXPECT_EQ(got.next(), "L:second");
}

// Destroying the reader ends its thread even while it waits for input that
// never comes (the write end stays open).
TEST(PlatformLineReader, StopsWhileWaitingForInput) {
    Pipe pipe;
    Collected got;
    auto reader = std::make_unique<LineReader>(pipe.read.get(), got.deliver(), 1 << 20);
    std::this_thread::sleep_for(10ms);
    reader.reset();  // would hang here if the thread sat in a bare read()
    pipe.put("late\n");
    EXPECT_EQ(got.next(20ms), "<nothing>");
}

TEST(PlatformLineReader, StopsWhenNobodyListens) {
    Pipe pipe;
    auto events = std::make_shared<platform::Channel<LineReader::Event>>();
    events->close();
    LineReader reader(pipe.read.get(), [events](LineReader::Event e) { return events->send(std::move(e)); }, 1 << 20);
    pipe.put("a\nb\n");
    // Nothing to observe but that the destructor returns.
}

}  // namespace
