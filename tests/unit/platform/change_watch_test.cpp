// Watching files and folders for changes: what drain() reports after each
// kind of change, and that it reports nothing when nothing changed.
#include "platform/change_watch.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Changes to a folder's list of entries. A rename inside the folder raises both move events, and
// writing to an entry raises none of these.
constexpr std::uint32_t kFolderChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// Changes to one file's content, attributes or existence. Opening, reading and closing after a
// read are left out, which keeps a plain read silent.
constexpr std::uint32_t kFileChanges = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Looks for one watch among the changes and ignores the others, because one action can touch both
// watches: removing "f" changes the folder's entries and also the file itself.
bool reports(const std::vector<platform::ChangeWatch::Change>& changes, int watch) {
    for (const auto& change : changes) {
        if (change.watch == watch) return true;
    }
    return false;
}

// Each case gets its own folder and watch, since many of the changes remove or replace "f" and
// would spoil the next case.
TEST(ChangeWatch, EveryKindOfChangeIsReportedForItsWatch) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> change;
        bool on_folder;  // else on the file "f" inside it
    };
    const Case cases[] = {
        {"an entry created", [](const fs::path& d) { test_support::write_bytes(d / "new", "x"); }, true},
        {"an entry removed", [](const fs::path& d) { fs::remove(d / "f"); }, true},
        {"a folder created", [](const fs::path& d) { fs::create_directory(d / "sub"); }, true},
        {"an entry renamed", [](const fs::path& d) { fs::rename(d / "f", d / "g"); }, true},
        {"the file rewritten", [](const fs::path& d) { test_support::write_bytes(d / "f", "other"); }, false},
        {"the file replaced by a rename",
         [](const fs::path& d) {
             // The new content is prepared under another name and then renamed over "f". An
             // inotify watch belongs to the inode, not the name, so the file's watch sees the old
             // inode lose its name, not a write.
             test_support::write_bytes(d / "tmp", "new");
             fs::rename(d / "tmp", d / "f");
         },
         false},
        {"the file removed", [](const fs::path& d) { fs::remove(d / "f"); }, false},
        {"the file's permissions changed",
         [](const fs::path& d) { fs::permissions(d / "f", fs::perms::owner_read); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir("vez-watch");
        // The file is written before any watch exists. It must be there to be watched, and its
        // creation must not count as a change.
        test_support::write_bytes(dir.path() / "f", "content");
        platform::ChangeWatch watch;
        ASSERT_TRUE(watch.valid());
        const auto folder = watch.add(dir.path(), kFolderChanges);
        const auto file = watch.add(dir.path() / "f", kFileChanges);
        ASSERT_TRUE(folder && file);
        // Shows that the queue starts empty, so what is drained later comes from the change under
        // test.
        EXPECT_TRUE(watch.drain().empty());

        c.change(dir.path());
        // No wait is needed: the change was made in this thread, and the kernel queues its events
        // as part of the calls.
        const auto changes = watch.drain();
        EXPECT_TRUE(reports(changes, c.on_folder ? *folder : *file));
        // Reported once: the next look finds nothing new.
        EXPECT_TRUE(watch.drain().empty());
    }
}

TEST(ChangeWatch, ReadingAndChangesOutsideTheMaskReportNothing) {
    test_support::TempDir dir("vez-watch");
    test_support::write_bytes(dir.path() / "f", "content");
    // Made before the folder is watched, as its creation would otherwise be reported as a new
    // entry.
    fs::create_directory(dir.path() / "sub");
    platform::ChangeWatch watch;
    ASSERT_TRUE(watch.add(dir.path(), kFolderChanges));
    ASSERT_TRUE(watch.add(dir.path() / "f", kFileChanges));

    EXPECT_EQ(test_support::read_bytes(dir.path() / "f"), "content");
    // Inside a subfolder, which is not watched itself.
    test_support::write_bytes(dir.path() / "sub" / "inner", "x");
    // One drain covers both steps above: the read raises nothing in the file's mask, and inotify
    // does not look into subfolders, so "inner" does not show up on the parent's watch.
    EXPECT_TRUE(watch.drain().empty());
}

// add() gives an empty result for a path that does not exist, which is why its callers check the
// result before using it as a watch.
TEST(ChangeWatch, AMissingPathCannotBeWatched) {
    test_support::TempDir dir("vez-watch");
    platform::ChangeWatch watch;
    EXPECT_FALSE(watch.add(dir.path() / "absent", kFileChanges));
}

}  // namespace
