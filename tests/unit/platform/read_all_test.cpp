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

// Whatever the kept room held and however right the hint is, the view holds
// the file from the descriptor's offset on. When the hint holds, each byte
// lies at an address that agrees with its file offset modulo 64, which is
// what keeps the kernel's copy fast; a room from an earlier, larger read is
// used as it is.
TEST(ReadUpToInRoom, GivesTheBytesPlacedAsTheirOffsetsInTheFile) {
    test_support::TempDir dir("vez-read-all");
    const std::string content = pattern(5'000'000);  // large enough for the allocator to map
    test_support::write_bytes(dir.path() / "f", content);
    struct Case {
        std::size_t size;
        off_t offset;
        std::size_t hint;  // of what is left from the offset
        std::size_t limit;
        std::size_t kept;  // capacity the room had
    };
    const std::size_t all = content.size();
    for (const Case c : {Case{all, 0, all, SIZE_MAX, 0}, Case{all, 0, all, SIZE_MAX, all + 100},
                         Case{all, 5, all - 5, SIZE_MAX, 0}, Case{all, 4093, all - 4093, SIZE_MAX, 10},
                         Case{all, 0, all, 70'000, 0}, Case{all, 0, 0, SIZE_MAX, 0}, Case{all, 0, 10, SIZE_MAX, 0},
                         Case{3, 0, 3, SIZE_MAX, 0}, Case{0, 0, 0, SIZE_MAX, 100}}) {
        const std::string label = std::to_string(c.size) + " from " + std::to_string(c.offset) + " hint " +
                                  std::to_string(c.hint) + " kept " + std::to_string(c.kept);
        test_support::write_bytes(dir.path() / "f", content.substr(0, c.size));
        const platform::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::lseek(fd.get(), c.offset, SEEK_SET), c.offset);
        std::string room(c.kept, '?');
        auto bytes = platform::read_up_to_in_room(fd.get(), room, c.limit, c.hint);
        ASSERT_TRUE(bytes.has_value()) << label;
        const std::string wanted = content.substr(0, c.size).substr(static_cast<std::size_t>(c.offset), c.limit);
        EXPECT_EQ(*bytes, wanted) << label;
        EXPECT_TRUE(bytes->data() >= room.data() && bytes->data() + bytes->size() == room.data() + room.size())
            << label;
        if (c.hint + 1 >= wanted.size() && !wanted.empty()) {
            EXPECT_EQ((reinterpret_cast<std::uintptr_t>(bytes->data()) - static_cast<std::uintptr_t>(c.offset)) % 64,
                      0U)
                << label;
        }
    }
    // A pipe has no offset: its bytes come whole all the same.
    auto ends = make_pipe();
    ASSERT_TRUE(platform::write_all(ends.write_end.get(), "piped"));
    ends.write_end.reset();
    std::string room;
    auto piped = platform::read_up_to_in_room(ends.read_end.get(), room, SIZE_MAX, 0);
    ASSERT_TRUE(piped.has_value());
    EXPECT_EQ(*piped, "piped");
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
