// The capped whole-file read: where it stops, short reads from a stream, and
// the descriptor closed whatever the outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "records/capped_file_read.hpp"
#include "support/temp_dir.hpp"

namespace {

using records::read_file_capped;
namespace fs = std::filesystem;

// Runs read_file_capped on real descriptors: zero-filled files of chosen sizes, a pipe fed by a
// thread, and a directory. Each test hands its descriptor over by move and then checks the bytes
// or the error. The file and directory tests note the raw descriptor number beforehand, so that
// they can ask the system afterwards whether it was closed.
class RecordsCappedFileRead : public ::testing::Test {
protected:
    test_support::TempDir temp_{"vez-records"};

    void SetUp() override {
        root_ = temp_.path();
    }

    // A file of `size` bytes whose first and last bytes are marked.
    fs::path make_file(const std::string& name, std::size_t size) {
        const fs::path path = root_ / name;
        // The cases reuse one name, so this truncating open wipes the marks of the previous,
        // perhaps larger, file before the resize.
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, size);
        if (size > 0) {
            // Opening with in and out together keeps the size just set; out alone would truncate
            // the file to nothing.
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.put('F');
            f.seekp(static_cast<std::streamoff>(size - 1));
            f.put('L');
        }
        return path;
    }

    static platform::UniqueFd open_read(const fs::path& path, int flags = O_RDONLY) {
        return platform::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
    }

    // Ask before anything else is opened, since a new descriptor may take the same number and look
    // like the old one.
    static bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

    fs::path root_;
};

TEST_F(RecordsCappedFileRead, ReadFileCappedStopsOneByteBeyondTenMebibytes) {
    constexpr std::size_t kTenMiB = 10 * 1024 * 1024;
    constexpr std::size_t kLarge = 64 * 1024 * 1024;
    struct Case {
        std::size_t size;
        std::size_t budget;
        std::size_t expected;
    };
    // The expected length is the smallest of size, budget and 10 MiB + 1: 20 MiB under a 64 MiB
    // budget gives 10485761 bytes, which a caller can tell from a file of exactly 10 MiB.
    const Case cases[] = {
        {kTenMiB, kLarge, kTenMiB},
        {2 * kTenMiB, kLarge, kTenMiB + 1},
        {kTenMiB + 1, kLarge, kTenMiB + 1},
        {1000, 100, 100},
        {1000, 0, 0},
        {0, kLarge, 0},
        {5, std::numeric_limits<std::size_t>::max(), 5},
    };
    for (const Case& c : cases) {
        const fs::path path = make_file("f", c.size);
        auto fd = open_read(path);
        ASSERT_TRUE(fd);
        const int raw = fd.get();
        auto bytes = read_file_capped(std::move(fd), c.budget);
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        EXPECT_EQ(bytes->size(), c.expected) << c.size << " " << c.budget;
        if (c.expected > 0) {
            EXPECT_EQ(bytes->front(), 'F');
        }
        // The last mark is reached only when nothing was cut off.
        if (c.expected == c.size && c.size > 0) {
            EXPECT_EQ(bytes->back(), 'L');
        }
        EXPECT_TRUE(is_closed(raw));
    }
}

TEST_F(RecordsCappedFileRead, ReadFileCappedReadsUntilTheEndOfAStream) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd read_end(fds[0]);
    // More than a pipe holds, so the reader sees several short reads.
    std::string sent;
    // 16384 rounds of 16 bytes make 262144, under the 1 MiB budget, so only end of stream can stop
    // the read.
    for (int i = 0; i < 16 * 1024; ++i) sent += "0123456789abcdef";
    // The thread owns the write end and must close it, or the reader would wait forever for the
    // end.
    std::thread writer([fd = fds[1], &sent] {
        std::size_t off = 0;
        while (off < sent.size()) {
            const std::size_t n = std::min<std::size_t>(1000, sent.size() - off);
            const ssize_t w = ::write(fd, sent.data() + off, n);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::close(fd);
    });
    auto bytes = read_file_capped(std::move(read_end), 1 << 20);
    // Join before the assertion, because returning with a joinable thread would terminate the
    // program.
    writer.join();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, sent);
}

TEST_F(RecordsCappedFileRead, ReadFileCappedClosesTheFileOnFailure) {
    // A directory opens read-only without error, so the failure comes from the read itself.
    auto fd = open_read(root_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    const int raw = fd.get();
    auto bytes = read_file_capped(std::move(fd), 100);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code, EISDIR);
    EXPECT_TRUE(is_closed(raw));
}

}  // namespace
