// Opening by path and making private folders: descriptors never leak into
// the commands the agent runs, and a folder is made only where nothing else
// stands.
#include "platform/open_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::permission_bits;
using test_support::TempDir;
using test_support::write_bytes;

TEST(OpenFile, EveryDescriptorIsCloseOnExec) {
    const TempDir dir;
    const platform::UniqueFd fd = platform::open_file(dir.path() / "made", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(permission_bits(dir.path() / "made"), 0600u);

    errno = 0;
    EXPECT_FALSE(platform::open_file(dir.path() / "missing", O_RDONLY));
    EXPECT_EQ(errno, ENOENT);
}

TEST(MakePrivateFolders, MakesWhatIsMissingAndKeepsWhatIsThere) {
    const TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() / "kept").c_str(), 0755), 0);
    write_bytes(dir.path() / "file", "x");

    ASSERT_TRUE(platform::make_private_folders(dir.path() / "kept" / "a" / "b"));
    EXPECT_EQ(permission_bits(dir.path() / "kept"), 0755u);
    EXPECT_EQ(permission_bits(dir.path() / "kept" / "a"), 0700u);
    EXPECT_EQ(permission_bits(dir.path() / "kept" / "a" / "b"), 0700u);
    // Made again, nothing changes and nothing fails.
    EXPECT_TRUE(platform::make_private_folders(dir.path() / "kept" / "a" / "b"));

    const struct {
        fs::path path;
        int code;
    } refused[] = {
        {dir.path() / "file", ENOTDIR},
        {dir.path() / "file" / "below", ENOTDIR},
    };
    for (const auto& row : refused) {
        auto made = platform::make_private_folders(row.path);
        ASSERT_FALSE(made) << row.path;
        EXPECT_EQ(made.error().code, row.code) << row.path;
    }
}

}  // namespace
