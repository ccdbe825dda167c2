// Reading a whole file within a limit: the size on the descriptor decides
// before anything is read, and a source that keeps giving bytes is read
// only one byte past the limit.
#include "platform/whole_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/unique_fd.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::FileTooLarge;

platform::UniqueFd open_file(const std::filesystem::path& path, int flags = O_RDONLY) {
    return platform::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

// Also into a buffer kept from read to read, which held more than any of
// the files before: each read leaves just that file in it.
TEST(WholeFile, ReadsAFileUpToItsLimit) {
    test_support::TempDir dir("vez-whole");
    std::string kept(100'000, '?');
    for (const std::string& content : {std::string(), std::string("abc"), std::string(70'000, 'x')}) {
        test_support::write_bytes(dir.path() / "f", content);
        auto bytes = platform::read_whole_file(open_file(dir.path() / "f").get(), content.size());
        ASSERT_TRUE(bytes.has_value()) << content.size();
        EXPECT_EQ(*bytes, content);
        const auto again = open_file(dir.path() / "f");
        struct stat status {};
        ASSERT_EQ(::fstat(again.get(), &status), 0);
        auto in_kept = platform::read_whole_file(again.get(), content.size(), kept, status);
        ASSERT_TRUE(in_kept.has_value()) << content.size();
        EXPECT_EQ(*in_kept, content);
    }
}

TEST(WholeFile, AFileClaimingMoreThanTheLimitIsRefusedUnread) {
    test_support::TempDir dir("vez-whole");
    const auto fd = open_file(dir.path() / "huge", O_RDWR | O_CREAT);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
    auto bytes = platform::read_whole_file(fd.get(), 1000);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(std::get<FileTooLarge>(bytes.error()), (FileTooLarge{std::uint64_t{1} << 40, 1000}));
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

// A pipe claims size 0 and then keeps giving, as a file that grows while
// it is read does.
TEST(WholeFile, ASourceThatKeepsGivingIsReadOnlyOnePastTheLimit) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const platform::UniqueFd reader(ends[0]);
    platform::UniqueFd writer(ends[1]);
    const std::string flood(5000, 'x');
    ASSERT_EQ(::write(writer.get(), flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
    writer.reset();

    auto bytes = platform::read_whole_file(reader.get(), 1000);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(std::get<FileTooLarge>(bytes.error()), (FileTooLarge{1001, 1000}));
    char rest[5000];
    EXPECT_EQ(::read(reader.get(), rest, sizeof rest), 5000 - 1001);
}

TEST(WholeFile, TheRefusalText) {
    EXPECT_EQ((FileTooLarge{107374182400, 67108864}).to_string(),
              "File size (107374182400 bytes) exceeds maximum limit of 67108864 bytes");
}

}  // namespace
