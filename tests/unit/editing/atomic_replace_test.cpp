/*
 * Checks that a file is replaced by writing a temporary file in the same folder and renaming it
 * over the target, and what remains when a step fails. The fixture opens the target's folder and
 * passes its descriptor, the bare file name and a counter that numbers the temporary files. With
 * the process id and a known counter start, tests can predict those names, occupy them and read
 * off how many were tried. The last test goes through `write_file_atomically`, which takes a
 * target beneath an opened root instead.
 */
#include "editing/atomic_replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/beneath.hpp"
#include "platform/unique_fd.hpp"
#include "support/file_size_limit.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using editing::replace_file_atomically;
using editing::ReplaceStage;
using test_support::folder_names;
using test_support::read_bytes;
using test_support::write_bytes;

class AtomicReplace : public ::testing::Test {
protected:
    test_support::TempDir folder{"vez-replace"};
    // A known start makes the first temporary name predictable. An atomic cannot be copied, so the
    // code under test advances this very object and the tests can read it afterwards.
    std::atomic<std::uint64_t> counter{7};
    const std::string pid = std::to_string(::getpid());

    // Has to spell names as the code under test does, or the files planted under them would block
    // nothing. With the counter at 7 the name is `.tmp_`, the process id, then `_7`.
    std::string temp_name(std::uint64_t n) const { return ".tmp_" + pid + "_" + std::to_string(n); }

    // Replaces `target` through its opened folder.
    std::expected<void, editing::ReplaceFailure> replace(const fs::path& target, std::string_view bytes) {
        // `O_PATH` gives a descriptor that only marks the place for calls relative to the folder.
        // It is closed when this function returns.
        const platform::UniqueFd dir(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // Not an `ASSERT`, which returns without a value and so does not compile in a function
        // that has a result.
        EXPECT_TRUE(dir) << target;
        return replace_file_atomically(dir.get(), target.filename(), bytes, {".tmp_", counter});
    }
};

TEST_F(AtomicReplace, ReplacesTheTargetThroughARenameAndLeavesNothingBehind) {
    const fs::path target = folder.path() / "t.txt";
    write_bytes(target, "old");
    const ino_t old_inode = test_support::inode_of(target);
    ASSERT_TRUE(replace(target, "new bytes"));
    EXPECT_EQ(read_bytes(target), "new bytes");
    // A new inode shows that a rename took place; writing into the old file would have kept it.
    EXPECT_NE(test_support::inode_of(target), old_inode);
    EXPECT_EQ(counter.load(), 8u);
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"t.txt"});
}

TEST_F(AtomicReplace, NewFilesGetTheUsualModeAndReplacedOnesKeepTheirs) {
    // The umask belongs to the whole process, so it is fixed for the check below and put back at
    // the end.
    const mode_t mask = ::umask(022);
    const fs::path fresh = folder.path() / "fresh.txt";
    ASSERT_TRUE(replace(fresh, "x"));
    // The usual 0666 less the umask 022 gives 0644.
    EXPECT_EQ(test_support::permission_bits(fresh), 0644u);

    const fs::path script = folder.path() / "run.sh";
    write_bytes(script, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(script.c_str(), 04755), 0);
    ASSERT_TRUE(replace(script, "#!/bin/sh\necho\n"));
    // The execute bits stay; a set-user-id bit is not carried onto a file
    // the agent's user now owns.
    EXPECT_EQ(test_support::permission_bits(script), 0755u);

    const fs::path secret = folder.path() / "secret";
    write_bytes(secret, "a");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_TRUE(replace(secret, "b"));
    EXPECT_EQ(test_support::permission_bits(secret), 0600u);
    ::umask(mask);
}

// An agent with the right to (root, as in a container) gives the new file
// the owner and group of the file it replaces: a user's file must not turn
// into one that user may no longer write.
TEST_F(AtomicReplace, ReplacedFilesKeepTheirOwnerWhereTheAgentMayGiveThemAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process can give a file to another user";
    const fs::path target = folder.path() / "theirs.txt";
    write_bytes(target, "old");
    ASSERT_EQ(::chown(target.c_str(), 4321, 8765), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(replace(target, "new"));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 8765u);
    // The mask drops the file type bits, which `st_mode` holds beside the permissions.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(read_bytes(target), "new");
}

// A name that is taken, even by a link planted to redirect the write, is
// passed over for the next counter value; the link and its target are left
// alone.
TEST_F(AtomicReplace, ATakenTemporaryNameMovesOnToTheNextCounter) {
    // A separate folder, so a write that followed the link would change a file outside the
    // target's folder.
    test_support::TempDir elsewhere{"vez-elsewhere"};
    const fs::path victim = elsewhere.path() / "victim";
    write_bytes(victim, "precious");
    fs::create_symlink(victim, folder.path() / temp_name(7));
    write_bytes(folder.path() / temp_name(8), "someone else's");

    const fs::path target = folder.path() / "t.txt";
    ASSERT_TRUE(replace(target, "mine"));
    EXPECT_EQ(read_bytes(target), "mine");
    EXPECT_EQ(read_bytes(victim), "precious");
    EXPECT_EQ(read_bytes(folder.path() / temp_name(8)), "someone else's");
    // The names for 7 and 8 are taken, 9 is used, and the counter stands at 10. The listing below
    // has no name for 9, since the rename consumed it.
    EXPECT_EQ(counter.load(), 10u);
    EXPECT_EQ(folder_names(folder.path()), (std::vector<std::string>{temp_name(7), temp_name(8), "t.txt"}));
}

TEST_F(AtomicReplace, AFailedRenameRemovesTheTemporaryFile) {
    const fs::path target = folder.path() / "busy";
    // A regular file cannot be renamed over a directory, so the failure comes after the temporary
    // file was fully written.
    fs::create_directories(target / "inside");
    auto result = replace(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, ReplaceStage::Rename);
    EXPECT_EQ(result.error().error.to_string(), "Is a directory (os error 21)");
    // The log form names the failed call in front; the display form above leaves it out.
    EXPECT_EQ(result.error().error.to_log_string(), "renameat: Is a directory (os error 21)");
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"busy"});
}

TEST_F(AtomicReplace, AFailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
    const fs::path target = folder.path() / "t.txt";
    write_bytes(target, "old");
    // The size limit ends with the lambda, so it covers the replacement but not the checks that
    // follow. The 24 bytes exceed its 4.
    auto result = [&] {
        const test_support::FileSizeLimit limit(4);
        return replace(target, "far more than four bytes");
    }();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, ReplaceStage::Write);
    EXPECT_EQ(result.error().error.to_string(), "File too large (os error 27)");
    EXPECT_EQ(result.error().error.to_log_string(), "write: File too large (os error 27)");
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"t.txt"});
}

// The engine's writer reaches the target's folder beneath the root.
TEST_F(AtomicReplace, TheEngineWriterReplacesInPlaceBeneathTheRoot) {
    const auto root = std::make_shared<const platform::BeneathRoot>(*platform::BeneathRoot::open(folder.path()));
    const auto target = [&](std::string relative) {
        return editing::FileTarget{root, relative, folder.path() / relative};
    };
    write_bytes(folder.path() / "t.txt", "0");
    ASSERT_TRUE(editing::write_file_atomically(target("t.txt"), "1"));
    EXPECT_EQ(read_bytes(folder.path() / "t.txt"), "1");
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"t.txt"});

    EXPECT_EQ(editing::write_file_atomically(target("no/t.txt"), "x").error().to_string(),
              "No such file or directory (os error 2)");
    // An empty relative path names no folder and no file, so it is refused with a text of its own
    // instead of a system error.
    EXPECT_EQ(editing::write_file_atomically(target(""), "x").error().to_string(), "Parent directory missing");
}

}  // namespace
