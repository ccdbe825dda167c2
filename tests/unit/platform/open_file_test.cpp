// Opening by path and making private folders: descriptors never leak into
// the commands the agent runs, and a folder is made only where nothing else
// stands.
#include "platform/open_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::permission_bits;
using test_support::TempDir;
using test_support::write_bytes;

TEST(OpenFile, EveryDescriptorIsCloseOnExec) {
    const TempDir dir;
    // O_CLOEXEC is not among the flags passed, so finding FD_CLOEXEC below shows that open_file
    // adds it.
    const platform::UniqueFd fd = platform::open_file(dir.path() / "made", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(permission_bits(dir.path() / "made"), 0600u);

    // Cleared first, so that ENOENT can't be left over from an earlier call. The empty descriptor
    // returned is destroyed before errno is read, so its destructor must leave errno alone.
    errno = 0;
    EXPECT_FALSE(platform::open_file(dir.path() / "missing", O_RDONLY));
    EXPECT_EQ(errno, ENOENT);
}

TEST(MakePrivateFolders, MakesWhatIsMissingAndKeepsWhatIsThere) {
    const TempDir dir;
    // 0755 differs from the 0700 given to new folders, so a change to the existing one would show.
    // The check relies on a umask that clears none of these bits, such as 022.
    ASSERT_EQ(::mkdir((dir.path() / "kept").c_str(), 0755), 0);
    write_bytes(dir.path() / "file", "x");

    ASSERT_TRUE(platform::make_private_folders(dir.path() / "kept" / "a" / "b"));
    EXPECT_EQ(permission_bits(dir.path() / "kept"), 0755u);
    EXPECT_EQ(permission_bits(dir.path() / "kept" / "a"), 0700u);
    EXPECT_EQ(permission_bits(dir.path() / "kept" / "a" / "b"), 0700u);
    // Made again, nothing changes and nothing fails.
    EXPECT_TRUE(platform::make_private_folders(dir.path() / "kept" / "a" / "b"));

    // A file in the way gives ENOTDIR both as the last name and as a name in the middle of the
    // path.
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

// Looked at as making them would look, but nothing is made.
TEST(FoldersThere, TellsWhatMakingWouldFindAndMakesNothing) {
    const TempDir dir;
    fs::create_directories(dir.path() / "kept" / "a");
    write_bytes(dir.path() / "file", "x");
    const struct {
        fs::path path;
        bool there;
    } looked[] = {
        {dir.path() / "kept" / "a", true},
        {dir.path() / "kept" / "a" / "b", false},
        {dir.path() / "missing" / "a" / "b", false},
    };
    for (const auto& row : looked) {
        // The result has two layers: whether the look succeeded, and then the answer. A missing
        // folder is a successful look that answers false; a file in the way is an error.
        auto there = platform::folders_there(row.path);
        ASSERT_TRUE(there) << row.path;
        EXPECT_EQ(*there, row.there) << row.path;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "kept" / "a" / "b"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    for (const fs::path& refused : {dir.path() / "file", dir.path() / "file" / "below"}) {
        auto there = platform::folders_there(refused);
        ASSERT_FALSE(there) << refused;
        EXPECT_EQ(there.error().code, ENOTDIR) << refused;
    }
}

}  // namespace

// The kernel's name for an opened file must be what realpath gives, for
// every shape of path the workspace guard hands it.
TEST(RealPath, AgreesWithRealpathAndFailsAsOpeningDoes) {
    const TempDir dir;
    const fs::path base = dir.path();
    fs::create_directories(base / "a" / "b");
    write_bytes(base / "a" / "b" / "file.txt", "x");
    fs::create_directory_symlink(base / "a" / "b", base / "link");
    // A relative target is resolved from the folder holding the link, so this one leads to
    // a/b/file.txt.
    fs::create_symlink("b/file.txt", base / "a" / "relative");
    fs::create_symlink(base / "gone", base / "dangling");
    // Nobody opens the other end, so a plain blocking open of this FIFO for reading would wait
    // forever; resolving its name must not.
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    // Linux appends " (deleted)" to the /proc name of an opened file that was removed. This file
    // really bears that ending, so it must come back whole and not be taken for a removed one.
    write_bytes(base / "name with spaces (deleted)", "x");

    // The link is followed before ".." is applied: link/../b goes to a/b, then up to a, then down
    // to a/b again. Dropping "link/.." as text would give b directly under the base, which doesn't
    // exist. Joining an empty path adds a trailing slash, which is allowed after a folder.
    for (const fs::path& path :
         {base / "a" / "b" / "file.txt", base / "link" / "file.txt", base / "link" / ".." / "b", base / "a" / "relative",
          base / "a" / "." / "b" / "", base / "fifo", base / "name with spaces (deleted)", fs::path("/"),
          base / "a" / "b", base / "a" / "b" / "", base / "link", base / "a" / "b" / "..",
          fs::path(base.native() + "//a/b/file.txt")}) {
        SCOPED_TRACE(path.native());
        // Given a null buffer, realpath allocates the result, which is freed at the end of each
        // round.
        char* expected = ::realpath(path.c_str(), nullptr);
        ASSERT_NE(expected, nullptr);
        std::optional<struct stat> status;
        const auto resolved = platform::real_path(path, &status);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->native(), expected);
        // The status, when given, is that of what the path names.
        struct stat named {};
        ASSERT_EQ(::stat(expected, &named), 0);
        // The status may be left empty even when the path resolves, so the inode is compared only
        // when one was given.
        if (status) {
            EXPECT_EQ(status->st_ino, named.st_ino);
        }
        std::free(expected);
    }

    // A dangling link fails like a missing name, with ENOENT. A trailing slash demands a folder,
    // so after a file, or a link that leads to one, it gives ENOTDIR.
    for (const auto& [path, code] : std::vector<std::pair<fs::path, int>>{
             {base / "missing", ENOENT}, {base / "dangling", ENOENT}, {base / "a" / "b" / "file.txt" / "x", ENOTDIR},
             {base / "a" / "b" / "file.txt" / "", ENOTDIR}, {base / "a" / "relative" / "", ENOTDIR}}) {
        SCOPED_TRACE(path.native());
        const auto resolved = platform::real_path(path);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().code, code);
    }
}

TEST(RealPath, SpellingsThatNameThemselves) {
    struct Case {
        std::string_view text;
        // True for a relative path of non-empty names, none of them "." or "..", with no slash at
        // the end.
        bool plain;     // plain names
        // True for an absolute path under the same rules for its names, and for "/" alone; no row
        // has both flags set.
        bool real;      // spelled as a real path
    };
    // Dots matter only when they are the whole name: "..a/b." and "/..." pass, while "a/." and
    // "/.." don't. The empty text is neither kind.
    for (const Case& c : std::initializer_list<Case>{
             {"a", true, false},          {"a/b.txt", true, false}, {"/", false, true},
             {"/a", false, true},         {"/a/b", false, true},    {"", false, false},
             {"a/", false, false},        {"/a/", false, false},    {"a//b", false, false},
             {"//a", false, false},       {"./a", false, false},    {"a/.", false, false},
             {"a/../b", false, false},    {"/..", false, false},    {"..a/b.", true, false},
             {"/...", false, true},       {".hidden/x", true, false}}) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(platform::plain_names(c.text), c.plain);
        EXPECT_EQ(platform::spelled_as_real_path(c.text), c.real);
    }
}
