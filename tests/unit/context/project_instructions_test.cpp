/*
 * Checks how instruction files are found and read within a workspace: load_project_instructions
 * reads one given path, while find_project_instructions walks from the root down to each touched
 * path and collects the AGENTS.md files on the way. The tests build real folders, links and a
 * FIFO, then compare the paths or contents returned. Much of the weight lies on what must count as
 * absent, such as links leading outside, and on InstructionLookups, which carries knowledge from
 * one lookup to the next and must give the same answer as a lookup without it after any of the
 * changes tried here.
 */
#include "context/project_instructions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/swapped_folder.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_file.hpp"
#include "unit/tools/workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// The largest accepted file size in bytes, 64 * 1,024. A file of exactly this size is still
// accepted.
constexpr std::uint64_t kMax = 65'536;

// Adds two views of a lookup to the workspace fixture: found_paths for tests about which files are
// found and in what order, contents for tests that must also tell old text from new.
class ProjectInstructionsTest : public tools::testing::WorkspaceTest {
protected:
    std::vector<std::string> found_paths(const std::vector<std::string>& touched) {
        auto found = context::find_project_instructions(workspace_, touched, kMax);
        // An error is recorded as a test failure here, so a test expecting an empty list cannot
        // pass merely because the lookup failed.
        EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().to_string());
        std::vector<std::string> paths;
        if (found) {
            for (const auto& f : *found) paths.push_back(f.path);
        }
        return paths;
    }

    // What a lookup finds, each as "path=content", or its error's text.
    std::vector<std::string> contents(const std::vector<std::string>& touched,
                                      context::InstructionLookups* lookups = nullptr) {
        auto found = context::find_project_instructions(workspace_, touched, kMax, lookups);
        // The error text becomes the only element, so a comparison with the expected list fails
        // and shows the reason.
        if (!found) return {found.error().to_string()};
        std::vector<std::string> out;
        for (const auto& f : *found) out.push_back(f.path + "=" + f.content);
        return out;
    }
};

TEST_F(ProjectInstructionsTest, LoadsTheRootFile) {
    put("AGENTS.md", "Use tabs.\n");
    const auto loaded = context::load_project_instructions(workspace_, "AGENTS.md", kMax);
    ASSERT_TRUE(loaded.has_value());
    // The result has two layers: the outer one tells success from error, the inner one whether
    // there was a file at all.
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->content, "Use tabs.\n");
    EXPECT_EQ((*loaded)->path, "AGENTS.md");
    EXPECT_EQ((*loaded)->original_size, 10U);
    EXPECT_FALSE((*loaded)->truncated);
    EXPECT_EQ((*loaded)->content_hash, tools::sha256_hex("Use tabs.\n"));

    // Unchanged on a second load, which is how the turn recognizes it.
    EXPECT_EQ(context::load_project_instructions(workspace_, "AGENTS.md", kMax), loaded);
}

TEST_F(ProjectInstructionsTest, SizeLimitIsInclusiveAndNeverTruncates) {
    put("a/AGENTS.md", std::string(kMax, 'x'));
    // One byte over the limit, 65,537, must be an error. Cutting the file to fit would drop
    // instructions without anyone noticing.
    put("b/AGENTS.md", std::string(kMax + 1, 'x'));
    const auto at_limit = context::load_project_instructions(workspace_, "a/AGENTS.md", kMax);
    ASSERT_TRUE(at_limit.has_value() && at_limit->has_value());
    EXPECT_EQ((*at_limit)->content.size(), kMax);

    const auto over = context::load_project_instructions(workspace_, "b/AGENTS.md", kMax);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(),
              "Project instruction file AGENTS.md exceeds maximum allowed size (65537 bytes > 65536 bytes)");
}

TEST_F(ProjectInstructionsTest, AbsentFolderAndInvalidUtf8) {
    // A missing file is a success that holds nothing, not an error, as a workspace need not have
    // instructions.
    EXPECT_EQ(context::load_project_instructions(workspace_, "AGENTS.md", kMax), std::nullopt);
    // A folder that bears the file's name counts as no file, both when loaded directly and when a
    // touched path leads through it.
    fs::create_directories(root_ / "d" / "AGENTS.md");
    EXPECT_EQ(context::load_project_instructions(workspace_, "d/AGENTS.md", kMax), std::nullopt);
    EXPECT_TRUE(found_paths({"d/AGENTS.md/x.txt", "e.txt"}).empty());
    // A FIFO is looked at, never opened: opening one would wait for a writer.
    fs::create_directories(root_ / "p");
    ASSERT_EQ(::mkfifo((root_ / "p" / "AGENTS.md").c_str(), 0600), 0);
    EXPECT_EQ(context::load_project_instructions(workspace_, "p/AGENTS.md", kMax), std::nullopt);
    EXPECT_TRUE(found_paths({"p/x.txt"}).empty());

    // The bytes 0xFF and 0xFE cannot occur in UTF-8. Unlike the cases above, a file that exists
    // but cannot be decoded is an error naming its path.
    put("bad/AGENTS.md", "\xff\xfe");
    const auto bad = context::load_project_instructions(workspace_, "bad/AGENTS.md", kMax);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), context::ContextError::compilation_failed("bad/AGENTS.md contains invalid UTF-8"));
}

TEST_F(ProjectInstructionsTest, FindsOutermostFirstWithoutRepeats) {
    put("AGENTS.md", "root");
    put("src/AGENTS.md", "src");
    put("src/a.cpp", "");
    put("src/deep/AGENTS.md", "deep");
    put("lib/x.cpp", "");
    // Both paths share the root and src, yet each file is listed once. That b.cpp does not exist
    // makes no difference.
    EXPECT_EQ(found_paths({"src/a.cpp", "src/b.cpp"}), (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md"}));
    // A file about to be written, a folder (its own file counts), absolute
    // and virtual-root spellings.
    EXPECT_EQ(found_paths({"src/new/dir/file.txt"}), (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md"}));
    EXPECT_EQ(found_paths({"src/deep"}),
              (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md", "src/deep/AGENTS.md"}));
    // The first path adds only the root's file, since lib has none; the second adds src and then
    // src/deep. The result uses workspace-relative paths whichever spelling was touched.
    EXPECT_EQ(found_paths({"/workspace/lib/x.cpp", (root_ / "src/deep/q").string()}),
              (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md", "src/deep/AGENTS.md"}));
    EXPECT_EQ(found_paths({"."}), (std::vector<std::string>{"AGENTS.md"}));
}

TEST_F(ProjectInstructionsTest, FindingStopsAtTheFirstBadFile) {
    put("AGENTS.md", "root");
    put("big/AGENTS.md", std::string(kMax + 1, 'x'));
    // The root's file is valid and comes first, but the oversized one turns the whole lookup into
    // an error; no partial list is returned.
    const auto found = context::find_project_instructions(workspace_, {"big/f.txt"}, kMax);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, context::ContextErrorKind::ProjectInstructionsTooLarge);
}

TEST_F(ProjectInstructionsTest, PathsTheGuardRefusesAreSkipped) {
    put("AGENTS.md", "root");
    put("src/AGENTS.md", "src");
    // The explicit length of 3 keeps the null byte in the string; without it the literal would end
    // after the first letter. The refused paths do not stop the lookup, so the last one still
    // leads to src.
    EXPECT_EQ(found_paths({"../outside.txt", "/etc/passwd", std::string("a\0b", 3), "src/x"}),
              (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md"}));
}

TEST_F(ProjectInstructionsTest, InstructionsLeadingOutsideAreAbsent) {
    test_support::TempDir outside("vez-ctx-outside");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the links to it are made and followed.
    std::ofstream(outside.path() / "secret.md") << "secret";
    fs::create_directories(root_ / "sub");
    fs::create_symlink(outside.path() / "secret.md", root_ / "AGENTS.md");
    fs::create_symlink(outside.path() / "secret.md", root_ / "sub" / "AGENTS.md");
    EXPECT_EQ(context::load_project_instructions(workspace_, "AGENTS.md", kMax), std::nullopt);
    EXPECT_TRUE(found_paths({"sub/file.txt"}).empty());
}

TEST_F(ProjectInstructionsTest, AFolderSwappedForALinkOutsideAfterResolvingLeadsNowhere) {
    // The outside folder has an AGENTS.md of its own, so following the swapped link would find a
    // readable file. An empty result therefore shows that the outside text was not taken.
    test_support::TempDir outside("vez-ctx-outside");
    std::ofstream(outside.path() / "AGENTS.md") << "outside";
    put("AGENTS.md", "root");
    put("a/AGENTS.md", "inside");
    put("b/AGENTS.md", "inside");
    {
        // The inner scope ends the first swap before the second is set up. Each half uses a folder
        // of its own, because a is no longer a plain folder once it has been swapped.
        const test_support::SwapBeforeOpening swap("a/AGENTS.md", root_ / "a", outside.path());
        EXPECT_EQ(context::load_project_instructions(workspace_, "a/AGENTS.md", kMax), std::nullopt);
    }
    const test_support::SwapBeforeOpening swap("b/AGENTS.md", root_ / "b", outside.path());
    EXPECT_EQ(found_paths({"b/file.txt"}), (std::vector<std::string>{"AGENTS.md"}));
}

// A folder's own file found directly and a file reached through a link
// inside the workspace (which the guard resolves first) give the same
// answer; a link that leads nowhere or outside gives none.
TEST_F(ProjectInstructionsTest, LinkedInstructionFilesAreReadThroughTheGuard) {
    test_support::TempDir outside("vez-ctx-outside");
    std::ofstream(outside.path() / "secret.md") << "secret";
    put("AGENTS.md", "root");
    put("shared.md", "shared");
    put("linked/x.txt", "");
    // A relative link target is resolved from the link's own folder, so this one leads to
    // shared.md at the root.
    fs::create_symlink("../shared.md", root_ / "linked" / "AGENTS.md");
    put("dangling/x.txt", "");
    fs::create_symlink("nothing.md", root_ / "dangling" / "AGENTS.md");
    put("out/x.txt", "");
    fs::create_symlink(outside.path() / "secret.md", root_ / "out" / "AGENTS.md");
    put("plain/AGENTS.md", "plain");

    // The file is reported under the path of the link, not that of its target, while the content
    // is the target's.
    EXPECT_EQ(contents({"linked/x.txt"}), (std::vector<std::string>{"AGENTS.md=root", "linked/AGENTS.md=shared"}));
    EXPECT_EQ(contents({"dangling/x.txt", "out/x.txt"}), (std::vector<std::string>{"AGENTS.md=root"}));
    EXPECT_EQ(contents({"plain/x.txt", "plain"}),
              (std::vector<std::string>{"AGENTS.md=root", "plain/AGENTS.md=plain"}));

    // A file that appears between two lookups is found by the second.
    EXPECT_EQ(contents({"later/x.txt"}), (std::vector<std::string>{"AGENTS.md=root"}));
    put("later/AGENTS.md", "later");
    EXPECT_EQ(contents({"later/x.txt"}), (std::vector<std::string>{"AGENTS.md=root", "later/AGENTS.md=later"}));
}

// A turn's lookups keep what they learnt for the next step. Whatever
// changes between two of them, the next answers as a lookup that starts
// afresh would.
TEST_F(ProjectInstructionsTest, KeptLookupsSeeEveryChangeMadeBetweenThem) {
    test_support::TempDir outside("vez-ctx-outside");
    std::ofstream(outside.path() / "AGENTS.md") << "outside";
    put("src/a.cpp", "");
    put("lib/b.cpp", "");
    put("note.txt", "");
    // A sibling of the root, outside the folder the fixture works in, so the test has to remove it
    // itself at the end.
    const fs::path moved_root = root_.string() + ".old";
    // The paths cover files in two folders, a file at the root, and three names that do not exist
    // at first. Their order sets the order of the expected results, after the root's file.
    const std::vector<std::string> touched = {"src/a.cpp", "lib/b.cpp", "note.txt", "made/later.txt", "gen", "link"};
    struct Step {
        std::string change;
        std::function<void()> make;
        std::vector<std::string> found;
    };
    // The steps build on one another: each expected list is the complete answer after all changes
    // so far, so moving or removing a step alters the ones that follow.
    const std::vector<Step> steps = {
        {"none yet", [] {}, {}},
        {"nothing changed", [] {}, {}},
        {"one in a folder looked in", [&] { put("src/AGENTS.md", "src"); }, {"src/AGENTS.md=src"}},
        {"one at the root", [&] { put("AGENTS.md", "root"); }, {"AGENTS.md=root", "src/AGENTS.md=src"}},
        {"one edited in place", [&] { put("AGENTS.md", "root 2"); }, {"AGENTS.md=root 2", "src/AGENTS.md=src"}},
        {"one removed", [&] { fs::remove(root_ / "src/AGENTS.md"); }, {"AGENTS.md=root 2"}},
        {"one moved in",
         [&] {
             put("lib.md", "lib");
             // The finished file arrives by a rename instead of being created in lib, which is
             // another way for a folder to gain an entry.
             fs::rename(root_ / "lib.md", root_ / "lib/AGENTS.md");
         },
         {"AGENTS.md=root 2", "lib/AGENTS.md=lib"}},
        {"a folder swapped for a link outside", [&] { test_support::swap_for_link(root_ / "lib", outside.path()); },
         {"AGENTS.md=root 2"}},
        {"a file replaced by a folder with its own",
         [&] {
             // The touched path stays the same but changes from a file to a folder, so its own
             // AGENTS.md now counts.
             fs::remove(root_ / "note.txt");
             put("note.txt/AGENTS.md", "note");
         },
         {"AGENTS.md=root 2", "note.txt/AGENTS.md=note"}},
        {"a folder made where a file is to be written", [&] { put("made/AGENTS.md", "made"); },
         {"AGENTS.md=root 2", "note.txt/AGENTS.md=note", "made/AGENTS.md=made"}},
        {"a folder made where nothing was", [&] { put("gen/AGENTS.md", "gen"); },
         {"AGENTS.md=root 2", "note.txt/AGENTS.md=note", "made/AGENTS.md=made", "gen/AGENTS.md=gen"}},
        {"a link made to a folder inside",
         [&] {
             put("real/AGENTS.md", "real");
             // Here the touched path itself is a link, and the guard resolves it first, so the
             // file is listed under real. That differs from a linked AGENTS.md, which keeps the
             // link's path.
             fs::create_directory_symlink("real", root_ / "link");
         },
         {"AGENTS.md=root 2", "note.txt/AGENTS.md=note", "made/AGENTS.md=made", "gen/AGENTS.md=gen",
          "real/AGENTS.md=real"}},
        {"a folder on the way replaced by another",
         [&] {
             // The path src stays valid but now names a different folder, so anything remembered
             // about the old one must not be used.
             fs::rename(root_ / "src", root_ / "src.old");
             put("src/AGENTS.md", "new src");
         },
         {"AGENTS.md=root 2", "src/AGENTS.md=new src", "note.txt/AGENTS.md=note", "made/AGENTS.md=made",
          "gen/AGENTS.md=gen", "real/AGENTS.md=real"}},
        {"the root moved away and another put at its path",
         [&] {
             // The other touched folders moved away with the old root, so the new root's file is
             // all that remains to be found.
             fs::rename(root_, moved_root);
             put("AGENTS.md", "new root");
         },
         {"AGENTS.md=new root"}},
    };
    context::InstructionLookups lookups;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        // A lookup without kept state checks the expected list itself; the next one must match it
        // using what was kept before the change.
        EXPECT_EQ(contents(touched), step.found);
        EXPECT_EQ(contents(touched, &lookups), step.found);
        EXPECT_EQ(contents(touched, &lookups), step.found);  // and again from what it kept
    }
    fs::remove_all(moved_root);
}

// The root's path now names another folder, its own one untouched: a
// folder above it moved away and another was made in its place.
TEST(ProjectInstructions, KeptLookupsFollowTheRootsPath) {
    test_support::TempDir base("vez-ctx-base");
    // The canonical form removes links from the temporary path, so the workspace root is spelled
    // without any.
    const fs::path above = fs::canonical(base.path()) / "above";
    fs::create_directories(above / "ws");
    std::ofstream(above / "ws" / "x.txt") << "";
    const tools::ToolWorkspace workspace{above / "ws", true};
    context::InstructionLookups lookups;
    const auto found = [&] {
        auto got = context::find_project_instructions(workspace, {"x.txt"}, kMax, &lookups);
        // The value 99 stands for an error, so a failed lookup cannot pass for one that found 0 or
        // 1 files.
        return got ? got->size() : 99U;
    };
    EXPECT_EQ(found(), 0U);
    // The second call runs with state kept from the first, before anything has changed.
    EXPECT_EQ(found(), 0U);
    // Renaming the parent leaves the old ws folder and its contents as they were, so looking at
    // that folder alone would show no change. The answer must come from whatever the path names
    // now.
    fs::rename(above, base.path() / "moved");
    fs::create_directories(above / "ws");
    std::ofstream(above / "ws" / "AGENTS.md") << "new";
    EXPECT_EQ(found(), 1U);
}

TEST(ProjectInstructions, ClosedWorkspaceIsACompilationFailure) {
    // A default workspace has no folder opened. Loading must report that as an error instead of
    // treating the file as absent.
    const tools::ToolWorkspace closed{};
    const auto loaded = context::load_project_instructions(closed, "AGENTS.md", kMax);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, context::ContextErrorKind::CompilationFailed);
}

}  // namespace
