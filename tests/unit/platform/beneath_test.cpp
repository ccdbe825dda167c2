// Reaching paths beneath an opened root: the kernel's openat2 road and the
// step-by-step road it falls back on must agree on every kind of path, and
// nothing outside the root is ever opened or created.
#include "platform/beneath.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::BeneathRoot;
using platform::Links;

// Each test gets a fresh temporary tree with two sibling folders, root_ and outside_, and a
// BeneathRoot opened on the first. The links below root_ cover the ways a path can stay inside,
// lead out, dangle or loop. Tests pass paths to root_fd_, and outcome() turns what was opened, or
// the error, into one string, so a single expected value can judge both ways of opening.
class Beneath : public ::testing::Test {
protected:
    Beneath() {
        // This also makes root_ itself, which has to exist before files and links are put in it
        // and before it is opened below.
        fs::create_directories(root_ / "dir" / "sub");
        fs::create_directory(outside_);
        test_support::write_bytes(root_ / "dir" / "file.txt", "in");
        test_support::write_bytes(outside_ / "secret.txt", "secret");
        // A relative target is resolved from the folder holding the link, so "dir" means root_/dir
        // whatever the working directory is.
        fs::create_directory_symlink("dir", root_ / "link_in");
        fs::create_directory_symlink(root_ / "dir", root_ / "abs_in");
        fs::create_symlink(root_ / "dir" / "file.txt", root_ / "abs_file");
        // The target is spelled <root>/./dir, so an absolute target with a "." component in it
        // must still be recognised as lying inside the root.
        fs::create_directory_symlink(root_.string() + "/./dir", root_ / "abs_dotted");
        fs::create_directory_symlink("abs_in", root_ / "chain");
        fs::create_directory_symlink(outside_, root_ / "link_out");
        // Resolved from root_, this is "../outside": one step above the root and down into its
        // sibling, an escape without any absolute path.
        fs::create_directory_symlink("../" + outside_.filename().string(), root_ / "rel_out");
        fs::create_symlink("nothing", root_ / "dangling");
        fs::create_symlink("loop_b", root_ / "loop_a");
        fs::create_symlink("loop_a", root_ / "loop_b");
        auto opened = BeneathRoot::open(root_);
        EXPECT_TRUE(opened.has_value());
        root_fd_.emplace(std::move(*opened));
    }

    // What an outcome amounts to: the path (below the root) of what was
    // opened, found by its inode, or the error's number.
    std::string outcome(const std::expected<platform::UniqueFd, platform::IoError>& opened) const {
        if (!opened) return "errno " + std::to_string(opened.error().code);
        struct stat got {};
        if (::fstat(opened->get(), &got) != 0) return "fstat failed";
        // The search starts at the folder holding both trees, so something opened outside the root
        // is named too: secret.txt would come out as "../outside/secret.txt" and fail the
        // comparison. The iterator does not descend into linked folders by default, so a file is
        // found under its real place only and the loops are harmless.
        for (const auto& entry : fs::recursive_directory_iterator(outside_.parent_path())) {
            struct stat status {};
            // lstat looks at the link itself. With stat, link_in would match the inode of dir, and
            // the result would depend on which entry came first. The device is compared as well
            // because inode numbers are unique only within one filesystem.
            if (::lstat(entry.path().c_str(), &status) == 0 && status.st_ino == got.st_ino && status.st_dev == got.st_dev) {
                return entry.path().lexically_relative(root_).string();
            }
        }
        return "something unknown";
    }

    // Declared first because the two paths below are initialised from it, and so destroyed last,
    // after root_fd_.
    test_support::TempDir dir_{"vez-beneath"};
    // Only the temporary folder exists at this point, so it is what gets resolved, with "root"
    // appended afterwards. Absolute links built from root_ then contain no link from further up.
    fs::path root_ = fs::canonical(dir_.path()) / "root";
    fs::path outside_ = fs::canonical(dir_.path()) / "outside";
    // Empty until the constructor body has built the tree, since there is no root to open before
    // that.
    std::optional<BeneathRoot> root_fd_;
};

// Every row runs through open() and open_by_steps() and must give the same expected string. What
// counts is where a path passes, not whether it contains "..": "dir/sub/../../dir/file.txt" climbs
// back exactly to the root and opens, while "dir/../../outside/secret.txt" goes one down and two
// up, above the root, and gives EXDEV.
TEST_F(Beneath, BothRoadsAgreeOnEveryKindOfPath) {
    const std::string exdev = "errno " + std::to_string(EXDEV);
    const std::string eloop = "errno " + std::to_string(ELOOP);
    const struct {
        std::string_view path;
        int flags;
        Links links;
        std::string expected;
    } cases[] = {
        {"dir/file.txt", O_RDONLY, Links::FollowInside, "dir/file.txt"},
        {"", O_PATH, Links::FollowInside, "."},
        {".", O_RDONLY | O_DIRECTORY, Links::FollowInside, "."},
        {"dir//sub/./", O_PATH, Links::FollowInside, "dir/sub"},
        {"dir/sub/../../dir/file.txt", O_RDONLY, Links::FollowInside, "dir/file.txt"},
        // Links that stay inside, relative or absolute, are followed.
        {"link_in/file.txt", O_RDONLY, Links::FollowInside, "dir/file.txt"},
        {"link_in", O_RDONLY | O_DIRECTORY, Links::FollowInside, "dir"},
        {"abs_in/file.txt", O_RDONLY, Links::FollowInside, "dir/file.txt"},
        {"abs_file", O_RDONLY, Links::FollowInside, "dir/file.txt"},
        {"abs_dotted/sub", O_PATH, Links::FollowInside, "dir/sub"},
        {"chain/file.txt", O_RDONLY, Links::FollowInside, "dir/file.txt"},
        // A last link left unfollowed is opened as itself.
        {"link_out", O_PATH | O_NOFOLLOW, Links::FollowInside, "link_out"},
        // Everything that leads out.
        {"../outside/secret.txt", O_RDONLY, Links::FollowInside, exdev},
        {"dir/../../outside/secret.txt", O_RDONLY, Links::FollowInside, exdev},
        {"link_out/secret.txt", O_RDONLY, Links::FollowInside, exdev},
        {"link_out", O_PATH, Links::FollowInside, exdev},
        {"rel_out/secret.txt", O_RDONLY, Links::FollowInside, exdev},
        {"/etc/passwd", O_RDONLY, Links::FollowInside, exdev},
        // Plain failures keep the system's error.
        {"dangling", O_RDONLY, Links::FollowInside, "errno " + std::to_string(ENOENT)},
        {"missing/file.txt", O_RDONLY, Links::FollowInside, "errno " + std::to_string(ENOENT)},
        {"dir/file.txt/more", O_RDONLY, Links::FollowInside, "errno " + std::to_string(ENOTDIR)},
        {"dir/file.txt", O_RDONLY | O_DIRECTORY, Links::FollowInside, "errno " + std::to_string(ENOTDIR)},
        {"loop_a", O_RDONLY, Links::FollowInside, eloop},
        {"link_in/file.txt", O_RDONLY | O_CREAT, Links::FollowInside, "errno " + std::to_string(EINVAL)},
        // A walk follows no link at all.
        {"dir/file.txt", O_RDONLY, Links::Refuse, "dir/file.txt"},
        {"link_in/file.txt", O_RDONLY, Links::Refuse, eloop},
        {"abs_file", O_RDONLY, Links::Refuse, eloop},
        {"link_in", O_PATH | O_NOFOLLOW, Links::Refuse, "link_in"},
        {"dir/../../outside", O_PATH, Links::Refuse, exdev},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message
    // names the way of opening and the path that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(root_fd_->open(c.path, c.flags, c.links)), c.expected) << "openat2: " << c.path;
        EXPECT_EQ(outcome(root_fd_->open_by_steps(c.path, c.flags, c.links)), c.expected) << "by steps: " << c.path;
    }
}

TEST_F(Beneath, ParentFoldersAreOpenedOrMadeBeneathTheRoot) {
    // The last component need not exist: only the folder is opened, here through a link that stays
    // inside, and the name is handed back beside it.
    auto existing = root_fd_->open_parent("link_in/new.txt");
    ASSERT_TRUE(existing.has_value());
    EXPECT_EQ(existing->name, "new.txt");
    struct stat folder {};
    ASSERT_EQ(::fstat(existing->folder.get(), &folder), 0);
    // The descriptor carries no path, so the inode shows that the link was resolved to dir.
    EXPECT_EQ(folder.st_ino, test_support::inode_of(root_ / "dir"));

    // Without MissingFolders::Create a missing folder is an error. The same path is asked for
    // again below, so the folders found there come from the second call.
    EXPECT_EQ(root_fd_->open_parent("a/b/c.txt").error().code, ENOENT);
    auto made = root_fd_->open_parent("a/b/c.txt", platform::MissingFolders::Create);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
    EXPECT_EQ(made->name, "c.txt");

    // Through a link that leads out nothing is made, there or anywhere.
    auto out = root_fd_->open_parent("link_out/x/y.txt", platform::MissingFolders::Create);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, EXDEV);
    // secret.txt is still the sole entry, so x was not made on the far side of the link before the
    // error was returned.
    EXPECT_EQ(test_support::folder_names(outside_), std::vector<std::string>{"secret.txt"});

    // None of these ends in a name that a new entry could take: one is empty, the others end in
    // "." or "..".
    for (const std::string_view no_name : {"", ".", "dir/.."}) {
        EXPECT_EQ(root_fd_->open_parent(no_name).error().code, EINVAL) << no_name;
    }
}

}  // namespace
