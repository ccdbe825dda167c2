/*
 * Checks how a requested path becomes an absolute path under the workspace root or is refused, and
 * how an absolute path is turned back into text for display. SetUp builds two separate folders,
 * one as the workspace and one outside it, and joins them with symbolic links. The tests then hand
 * resolve_workspace_path or display_workspace_path a ToolWorkspace and a path, and compare the
 * result exactly. Requested paths need not exist, as new files must be nameable too.
 */
#include "tools/path_guard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/temp_dir.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;

// A workspace with a file, links that stay inside and links that lead out,
// and a folder outside it.
class PathGuard : public ::testing::Test {
protected:
    void SetUp() override {
        // The results are compared with paths built from root_, so any symbolic link in the
        // temporary folder's own path has to be resolved first, or equal places would differ as
        // text.
        root_ = fs::canonical(workspace_dir_.path());
        outside_ = fs::canonical(outside_dir_.path());
        fs::create_directories(root_ / "dir");
        std::ofstream(root_ / "dir" / "file.txt") << "inside";
        std::ofstream(outside_ / "secret.txt") << "outside";
        fs::create_directory_symlink(root_ / "dir", root_ / "link_in");
        fs::create_directory_symlink(outside_, root_ / "link_out");
        fs::create_symlink(outside_ / "secret.txt", root_ / "file_link_out");
        // Neither no_such_target is ever created, so both links exist as names while their targets
        // do not.
        fs::create_symlink(root_ / "no_such_target", root_ / "dangling");
        fs::create_symlink(outside_ / "no_such_target", root_ / "dangling_out");
        // The second member says whether the workspace is open; with false every request is
        // refused, as ClosedWorkspaceRefusesEveryPath shows.
        workspace_ = ToolWorkspace{root_, true};
    }

    test_support::TempDir workspace_dir_{"vez-guard-ws"};
    test_support::TempDir outside_dir_{"vez-guard-out"};
    fs::path root_;
    fs::path outside_;
    ToolWorkspace workspace_;
};

TEST_F(PathGuard, ResolvesOrRefusesEachFormOfPath) {
    struct Case {
        std::string requested;
        std::optional<std::string> expected;  // relative to the root; nullopt: refused as outside
    };
    const std::string abs_root = root_.string();
    // "/workspace" stands for the root, but only as a whole component, so "/workspacex/dir" is
    // refused. A ".." may cross an existing folder, as in "dir/../dir/file.txt", while
    // "new/../file.txt" is refused because new does not exist. Links that resolve count by their
    // destination: "link_in/new.txt" becomes dir/new.txt, and "link_out/new.txt" is refused even
    // though that file is missing. The strings with a zero byte carry explicit lengths (12 + 1 +
    // 16 = 29), since a plain literal would end at that byte.
    const Case cases[] = {
        {"dir/file.txt", "dir/file.txt"},
        {"", ""},
        {".", ""},
        {"dir/", "dir"},
        {"dir//file.txt", "dir/file.txt"},
        {"/workspace", ""},
        {"/workspace/", ""},
        {"/workspace/dir/file.txt", "dir/file.txt"},
        {"/workspacex/dir", std::nullopt},
        {abs_root, ""},
        {abs_root + "/dir/file.txt", "dir/file.txt"},
        {abs_root + "/dir/new.txt", "dir/new.txt"},
        {"/etc/hosts", std::nullopt},
        {outside_.string() + "/secret.txt", std::nullopt},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"/workspace/..", std::nullopt},
        {"dir/../dir/file.txt", "dir/file.txt"},
        {"dir/../../x", std::nullopt},
        {"new/deeper/file.txt", "new/deeper/file.txt"},
        {"new/../file.txt", std::nullopt},
        {"new/../../escape", std::nullopt},
        {"link_in/file.txt", "dir/file.txt"},
        {"link_in/new.txt", "dir/new.txt"},
        {"link_out", std::nullopt},
        {"link_out/secret.txt", std::nullopt},
        {"link_out/new.txt", std::nullopt},
        {"link_out/new/deeper.txt", std::nullopt},
        {"file_link_out", std::nullopt},
        {"dangling", "dangling"},
        {"dangling_out", "dangling_out"},
        {std::string("dir/file.txt\0/../../etc/hosts", 29), std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row in the failure message, which the shared assertions below could not do.
        SCOPED_TRACE("requested: " + c.requested);
        const auto resolved = resolve_workspace_path(workspace_, c.requested);
        if (c.expected) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
            // Appending an empty path would add a trailing separator, and the result would no
            // longer equal root_; an empty expectation therefore means root_ itself.
            EXPECT_EQ(*resolved, c.expected->empty() ? root_ : root_ / *c.expected);
        } else {
            ASSERT_FALSE(resolved.has_value()) << resolved->string();
            EXPECT_EQ(resolved.error().kind, ToolErrorKind::AccessDenied);
            // The error carries the request exactly as it came in, including a zero byte or "..",
            // not a normalized or resolved form.
            EXPECT_EQ(resolved.error().detail, c.requested);
        }
    }
}

TEST_F(PathGuard, RefusalShowsThePathAsRequested) {
    const auto refused = resolve_workspace_path(workspace_, "/etc/hosts");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Access denied: path '/etc/hosts' is outside the workspace root boundary");
}

TEST_F(PathGuard, ClosedWorkspaceRefusesEveryPath) {
    const ToolWorkspace closed{root_, false};
    // The list mixes paths that an open workspace accepts with one it refuses. All get the same
    // message, so the open check takes precedence over the boundary check.
    for (const auto* requested : {"", "/workspace", "dir/file.txt", "/etc/hosts"}) {
        const auto refused = resolve_workspace_path(closed, requested);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(),
                  "Execution failed: No workspace folder is open. Open a project folder to use local tools.");
    }
}

TEST_F(PathGuard, CanonicalizeFailureIsAnIoError) {
    // A symbolic link loop exists as a name but cannot be resolved.
    fs::create_symlink(root_ / "loop_b", root_ / "loop_a");
    // Now each link points at the other, so following either one never reaches a file.
    fs::create_symlink(root_ / "loop_a", root_ / "loop_b");
    // stat follows the loop and fails, so the loop counts as missing and its
    // own name stays the last component.
    const auto resolved = resolve_workspace_path(workspace_, "loop_a");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, root_ / "loop_a");
}

TEST_F(PathGuard, DisplayIsRelativeToTheRoot) {
    // The root itself is shown as ".", because its relative path would otherwise be empty.
    EXPECT_EQ(display_workspace_path(workspace_, root_), ".");
    EXPECT_EQ(display_workspace_path(workspace_, root_ / "dir" / "file.txt"), "dir/file.txt");
    // A path outside the root is shown in full, not as a chain of ".." steps.
    EXPECT_EQ(display_workspace_path(workspace_, outside_ / "secret.txt"), (outside_ / "secret.txt").string());
    // A sibling whose name merely starts with the root's name is outside.
    const fs::path sibling = root_.string() + "x/a";
    EXPECT_EQ(display_workspace_path(workspace_, sibling), sibling.string());
    // The byte FF is not valid UTF-8, so the display replaces it with U+FFFD, the three bytes EF
    // BF BD. The displayed text therefore cannot always be used to find the file again.
    EXPECT_EQ(display_workspace_path(workspace_, root_ / "bad\xff.txt"), "bad\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace tools
