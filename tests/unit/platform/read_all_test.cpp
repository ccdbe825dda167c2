// Reading from a descriptor until its end, a limit or a count: the same
// bytes whatever the stated size says, and a signal arriving while a read
// waits is not a failure.
#include "platform/read_all.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Pipe {
    platform::UniqueFd read_end;
    platform::UniqueFd write_end;
};

Pipe make_pipe(int flags = 0) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
    return Pipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

TEST(ReadAll, ReadsAFileToItsEndOrItsLimit) {
    test_support::TempDir dir("vez-read-all");
    struct Case {
        std::size_t size;
        std::size_t limit;
    };
    for (const Case c : {Case{0, SIZE_MAX}, Case{3, SIZE_MAX}, Case{200'000, SIZE_MAX}, Case{200'000, 70'000},
                         Case{5, 5}, Case{5, 4}, Case{5, 0}}) {
        const std::string content = pattern(c.size);
        test_support::write_bytes(dir.path() / "f", content);
        const platform::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
        auto bytes = platform::read_all(fd.get(), c.limit);
        ASSERT_TRUE(bytes.has_value()) << c.size << " " << c.limit;
        EXPECT_EQ(*bytes, content.substr(0, c.limit)) << c.size << " " << c.limit;
    }
}

TEST(ReadAll, StartsAtTheOffsetOfTheDescriptor) {
    test_support::TempDir dir("vez-read-all");
    test_support::write_bytes(dir.path() / "f", "header:body");
    const platform::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    EXPECT_EQ(platform::read_all(fd.get()), "body");
}

// A pipe states no size: it is read in rounds until its writer closes it.
TEST(ReadAll, ReadsAPipeUntilItsWriterCloses) {
    Pipe pipe = make_pipe();
    const std::string content = pattern(300'000);
    std::thread writer([&] {
        ASSERT_TRUE(platform::write_all(pipe.write_end.get(), content).has_value());
        pipe.write_end.reset();
    });
    auto bytes = platform::read_all(pipe.read_end.get());
    writer.join();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, content);
}

// The hint sizes the buffer only: a file larger or smaller than it is read
// as it is, after what `out` already held.
TEST(ReadUpTo, AppendsWhatTheFileHoldsWhateverTheHint) {
    test_support::TempDir dir("vez-read-all");
    const std::string content = pattern(100'000);
    test_support::write_bytes(dir.path() / "f", content);
    for (const std::size_t hint : {std::size_t{0}, std::size_t{10}, content.size(), content.size() * 3}) {
        const platform::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
        std::string out = "kept:";
        ASSERT_TRUE(platform::read_up_to(fd.get(), out, SIZE_MAX, hint).has_value()) << hint;
        EXPECT_EQ(out, "kept:" + content) << hint;
    }
}

// The status taken on the descriptor may be old by the time the file is
// read: a file that grew or shrank since, or one that states no size, is
// read to its end all the same.
TEST(ReadOpenedFile, ReadsTheFileAsItIsWhenRead) {
    test_support::TempDir dir("vez-read-all");
    struct Case {
        std::size_t stated;  // when its status is taken
        std::size_t now;     // when it is read
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}, Case{200'000, 200'000}, Case{0, 5}, Case{3, 4},
                         Case{3, 200'000}, Case{200'000, 200'001}, Case{200'000, 3}, Case{5, 0}}) {
        const std::string content = pattern(c.now);
        test_support::write_bytes(dir.path() / "f", pattern(c.stated));
        const platform::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        ASSERT_EQ(::fstat(fd.get(), &status), 0);
        // Rewritten in place, so the open descriptor reads the new bytes.
        const platform::UniqueFd writer(::open((dir.path() / "f").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_TRUE(platform::write_all(writer.get(), content).has_value());
        auto bytes = platform::read_opened_file(fd.get(), status);
        ASSERT_TRUE(bytes.has_value()) << c.stated << " " << c.now;
        EXPECT_EQ(*bytes, content) << c.stated << " " << c.now;
    }

    Pipe pipe = make_pipe();
    struct stat status {};
    ASSERT_EQ(::fstat(pipe.read_end.get(), &status), 0);
    ASSERT_TRUE(platform::write_all(pipe.write_end.get(), "abc").has_value());
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(platform::write_all(pipe.write_end.get(), "def").has_value());
        pipe.write_end.reset();
    });
    auto bytes = platform::read_opened_file(pipe.read_end.get(), status);
    writer.join();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, "abcdef");
}

TEST(ReadSome, TellsTheEndAndAnEmptyNonBlockingPipeApart) {
    Pipe pipe = make_pipe(O_NONBLOCK);
    char buffer[8];
    auto nothing_yet = platform::read_some(pipe.read_end.get(), buffer, sizeof buffer);
    ASSERT_FALSE(nothing_yet.has_value());
    EXPECT_EQ(nothing_yet.error().code, EAGAIN);

    ASSERT_TRUE(platform::write_all(pipe.write_end.get(), "abc").has_value());
    pipe.write_end.reset();
    EXPECT_EQ(platform::read_some(pipe.read_end.get(), buffer, sizeof buffer), 3U);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(platform::read_some(pipe.read_end.get(), buffer, sizeof buffer), 0U);
}

std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1); }

// A handler installed without SA_RESTART makes a waiting read(2) fail with
// EINTR; the reader waits on, and the bytes written afterwards still come.
TEST(ReadAll, ASignalWhileWaitingIsNotAFailure) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe = make_pipe();
    std::atomic<bool> done{false};
    std::expected<std::string, platform::IoError> bytes;
    std::thread reader([&] {
        bytes = platform::read_all(pipe.read_end.get());
        done = true;
    });
    const int before = g_interruptions.load();
    for (int i = 0; i < 5 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::pthread_kill(reader.native_handle(), SIGUSR1);
    }
    ASSERT_TRUE(platform::write_all(pipe.write_end.get(), "after the signals").has_value());
    pipe.write_end.reset();
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(g_interruptions.load(), before);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, "after the signals");
}

TEST(ReadExactAt, ReadsTheCountAtTheOffsetOrNothing) {
    test_support::TempDir dir("vez-read-all");
    test_support::write_bytes(dir.path() / "f", "0123456789");
    const platform::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[4] = {};
    ASSERT_TRUE(platform::read_exact_at(fd.get(), buffer, 4, 6));
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_FALSE(platform::read_exact_at(fd.get(), buffer, 4, 7));
}

}  // namespace
