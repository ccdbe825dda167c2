// What a confined reader may open: a regular file reached without any link,
// the last component included; everything else is told apart by why.
#include "platform/readable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ReadableFileFault;

// Builds one tree holding an example for each outcome, then opens the rows one after another
// against the same opened root. A success turns into the bytes read and a failure into the name of
// its fault, so one string comparison covers both.
TEST(ReadableFile, OnlyRegularFilesReachedWithoutLinksAreOpened) {
    const test_support::TempDir dir("vez-readable");
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "dir");
    test_support::write_bytes(root / "dir" / "file.txt", "in");
    test_support::write_bytes(dir.path() / "secret.txt", "secret");
    // A relative target is resolved from the link's own directory, so this one leads to
    // root/dir/file.txt, inside the root. It is refused all the same: the link itself counts, not
    // where it ends.
    fs::create_symlink("file.txt", root / "dir" / "link_in.txt");
    fs::create_directory_symlink("dir", root / "dir_link");
    fs::create_symlink(dir.path() / "secret.txt", root / "link_out.txt");
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
    // this row also shows that the open returns.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

    struct Case {
        std::string relative;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"dir/file.txt", "in"},
        {"dir//./file.txt", "in"},
        {"dir/missing.txt", "missing"},
        {"dir/file.txt/x", "missing"},
        {"dir/link_in.txt", "leads out"},
        {"dir_link/file.txt", "leads out"},
        {"link_out.txt", "leads out"},
        {"../secret.txt", "leads out"},
        {dir.path().string() + "/secret.txt", "leads out"},
        {"dir", "not regular"},
        {"pipe", "not regular"},
    };
    const auto opened_root = platform::BeneathRoot::open(root);
    ASSERT_TRUE(opened_root);
    for (const auto& c : cases) {
        auto file = platform::open_readable_file(*opened_root, c.relative);
        std::string outcome;
        if (file) {
            EXPECT_TRUE(S_ISREG(file->status.st_mode)) << c.relative;
            char bytes[16] = {};
            // The array is filled by read before assign copies from it, and the returned count
            // gives the length: 2 for the text "in".
            outcome.assign(bytes, static_cast<std::size_t>(::read(file->fd.get(), bytes, sizeof bytes)));
        } else {
            // A fault without a case here would leave the outcome empty, which no row expects.
            switch (file.error().fault) {
                case ReadableFileFault::Missing: outcome = "missing"; break;
                case ReadableFileFault::LeadsOut: outcome = "leads out"; break;
                case ReadableFileFault::NotRegular: outcome = "not regular"; break;
                case ReadableFileFault::Unopenable: outcome = "unopenable"; break;
            }
        }
        EXPECT_EQ(outcome, c.outcome) << c.relative;
    }
    EXPECT_EQ(platform::open_readable_file(dir.path() / "no-root", "x").error().fault, ReadableFileFault::Missing);
}

}  // namespace
