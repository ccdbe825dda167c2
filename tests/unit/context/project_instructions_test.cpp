#include "context/project_instructions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/swapped_folder.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_file.hpp"
#include "unit/tools/workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMax = 65'536;

class ProjectInstructionsTest : public tools::testing::WorkspaceTest {
protected:
    std::vector<std::string> found_paths(const std::vector<std::string>& touched) {
        auto found = context::find_project_instructions(workspace_, touched, kMax);
        EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().to_string());
        std::vector<std::string> paths;
        if (found) {
            for (const auto& f : *found) paths.push_back(f.path);
        }
        return paths;
    }
};

TEST_F(ProjectInstructionsTest, LoadsTheRootFile) {
    put("AGENTS.md", "Use tabs.\n");
    const auto loaded = context::load_project_instructions(workspace_, "AGENTS.md", kMax);
    ASSERT_TRUE(loaded.has_value());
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
    EXPECT_EQ(context::load_project_instructions(workspace_, "AGENTS.md", kMax), std::nullopt);
    fs::create_directories(root_ / "d" / "AGENTS.md");
    EXPECT_EQ(context::load_project_instructions(workspace_, "d/AGENTS.md", kMax), std::nullopt);
    EXPECT_TRUE(found_paths({"d/AGENTS.md/x.txt", "e.txt"}).empty());
    // A FIFO is looked at, never opened: opening one would wait for a writer.
    fs::create_directories(root_ / "p");
    ASSERT_EQ(::mkfifo((root_ / "p" / "AGENTS.md").c_str(), 0600), 0);
    EXPECT_EQ(context::load_project_instructions(workspace_, "p/AGENTS.md", kMax), std::nullopt);
    EXPECT_TRUE(found_paths({"p/x.txt"}).empty());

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
    EXPECT_EQ(found_paths({"src/a.cpp", "src/b.cpp"}), (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md"}));
    // A file about to be written, a folder (its own file counts), absolute
    // and virtual-root spellings.
    EXPECT_EQ(found_paths({"src/new/dir/file.txt"}), (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md"}));
    EXPECT_EQ(found_paths({"src/deep"}),
              (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md", "src/deep/AGENTS.md"}));
    EXPECT_EQ(found_paths({"/workspace/lib/x.cpp", (root_ / "src/deep/q").string()}),
              (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md", "src/deep/AGENTS.md"}));
    EXPECT_EQ(found_paths({"."}), (std::vector<std::string>{"AGENTS.md"}));
}

TEST_F(ProjectInstructionsTest, FindingStopsAtTheFirstBadFile) {
    put("AGENTS.md", "root");
    put("big/AGENTS.md", std::string(kMax + 1, 'x'));
    const auto found = context::find_project_instructions(workspace_, {"big/f.txt"}, kMax);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, context::ContextErrorKind::ProjectInstructionsTooLarge);
}

TEST_F(ProjectInstructionsTest, PathsTheGuardRefusesAreSkipped) {
    put("AGENTS.md", "root");
    put("src/AGENTS.md", "src");
    EXPECT_EQ(found_paths({"../outside.txt", "/etc/passwd", std::string("a\0b", 3), "src/x"}),
              (std::vector<std::string>{"AGENTS.md", "src/AGENTS.md"}));
}

TEST_F(ProjectInstructionsTest, InstructionsLeadingOutsideAreAbsent) {
    test_support::TempDir outside("vez-ctx-outside");
    std::ofstream(outside.path() / "secret.md") << "secret";
    fs::create_directories(root_ / "sub");
    fs::create_symlink(outside.path() / "secret.md", root_ / "AGENTS.md");
    fs::create_symlink(outside.path() / "secret.md", root_ / "sub" / "AGENTS.md");
    EXPECT_EQ(context::load_project_instructions(workspace_, "AGENTS.md", kMax), std::nullopt);
    EXPECT_TRUE(found_paths({"sub/file.txt"}).empty());
}

TEST_F(ProjectInstructionsTest, AFolderSwappedForALinkOutsideAfterResolvingLeadsNowhere) {
    test_support::TempDir outside("vez-ctx-outside");
    std::ofstream(outside.path() / "AGENTS.md") << "outside";
    put("AGENTS.md", "root");
    put("a/AGENTS.md", "inside");
    put("b/AGENTS.md", "inside");
    {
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
    fs::create_symlink("../shared.md", root_ / "linked" / "AGENTS.md");
    put("dangling/x.txt", "");
    fs::create_symlink("nothing.md", root_ / "dangling" / "AGENTS.md");
    put("out/x.txt", "");
    fs::create_symlink(outside.path() / "secret.md", root_ / "out" / "AGENTS.md");
    put("plain/AGENTS.md", "plain");

    const auto contents = [&](const std::vector<std::string>& touched) {
        std::vector<std::string> out;
        auto found = context::find_project_instructions(workspace_, touched, kMax);
        if (!found) return std::vector<std::string>{found.error().to_string()};
        for (const auto& f : *found) out.push_back(f.path + "=" + f.content);
        return out;
    };
    EXPECT_EQ(contents({"linked/x.txt"}), (std::vector<std::string>{"AGENTS.md=root", "linked/AGENTS.md=shared"}));
    EXPECT_EQ(contents({"dangling/x.txt", "out/x.txt"}), (std::vector<std::string>{"AGENTS.md=root"}));
    EXPECT_EQ(contents({"plain/x.txt", "plain"}),
              (std::vector<std::string>{"AGENTS.md=root", "plain/AGENTS.md=plain"}));

    // A file that appears between two lookups is found by the second.
    EXPECT_EQ(contents({"later/x.txt"}), (std::vector<std::string>{"AGENTS.md=root"}));
    put("later/AGENTS.md", "later");
    EXPECT_EQ(contents({"later/x.txt"}), (std::vector<std::string>{"AGENTS.md=root", "later/AGENTS.md=later"}));
}

TEST(ProjectInstructions, ClosedWorkspaceIsACompilationFailure) {
    const tools::ToolWorkspace closed{};
    const auto loaded = context::load_project_instructions(closed, "AGENTS.md", kMax);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, context::ContextErrorKind::CompilationFailed);
}

}  // namespace
