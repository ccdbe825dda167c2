// A local process that swaps what the layout check looked at, while the git
// tools run, must not make them show another repository's content: a thread
// exchanges two entries of the workspace's repository as fast as it can
// while the tools are called again and again, and no answer may hold a byte
// of the repository beside the workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/json.hpp"
#include "support/swapped_folder.hpp"
#include "tools/git_confinement.hpp"
#include "tools/git_diff.hpp"
#include "tools/git_status.hpp"
#include "unit/tools/git_test_support.hpp"

namespace {

// Only the repository beside the workspace holds this text, in a staged
// file's content and in the name of a staged file.
constexpr std::string_view kMarker = "OUTSIDE_MARKER";

class GitRacingSwap : public tools_test::GitToolTest {
protected:
    static std::string text(const tools::ToolOutcome& outcome) {
        return outcome.has_value() ? json::write_compact(outcome->content) : outcome.error().to_string();
    }
    tools::ToolOutcome diff(bool staged) {
        return tools::run_git_diff(workspace, json::Object{{"staged", staged}}, context(), tools::git_program());
    }

    struct Raced {
        int shown = 0;  // answers holding the marker
        long exchanges = 0;
    };
    // Calls the tools again and again while `first` and `second` are
    // exchanged as fast as a thread can.
    Raced race(const std::filesystem::path& first, const std::filesystem::path& second);
};

// More calls than the swaps need to hit every moment between the check and
// git's reads many times over.
constexpr int kDiffsPerShape = 300;

GitRacingSwap::Raced GitRacingSwap::race(const std::filesystem::path& first, const std::filesystem::path& second) {
    Raced raced;
    const test_support::EntryExchange swapping(first, second);
    for (int i = 0; i < kDiffsPerShape; ++i) {
        if (text(diff(i % 2 == 0)).find(kMarker) != std::string::npos) ++raced.shown;
        if (i % 4 == 1) {
            const auto status = tools::run_git_status(workspace, json::Object{}, context(), tools::git_program());
            if (text(status).find(kMarker) != std::string::npos) ++raced.shown;
        }
        (void)sent();
    }
    raced.exchanges = swapping.exchanges();
    return raced;
}

// A repository beside the workspace with a file committed as "one" and
// staged with the marker, and a staged file whose name holds it; and the
// workspace's own repository with a committed file changed in the work tree.
const std::string kRepositories =
    "git init -q -b main outside && cd outside && printf 'one\\n' > secret.txt && git add . && git commit -qm o && "
    "printf '%s\\n' " + std::string(kMarker) + " > secret.txt && touch " + std::string(kMarker) + ".txt && "
    "git add . && cd .. && "
    "git init -q -b main ws && cd ws && printf 'mine\\n' > a.txt && git add a.txt && git commit -qm a && "
    "printf 'own change\\n' >> a.txt && cd ..";

TEST_F(GitRacingSwap, NothingOfAnotherRepositoryShowsWhateverIsSwappedIn) {
    if (!tools::git_confinement_available()) GTEST_SKIP() << "the kernel cannot confine the git child";
    struct Shape {
        const char* name;
        std::string setup;  // after kRepositories, in the test's folder
        const char* entry;  // exchanged with "swap" beside it
        bool own_diff_shown = true;
    };
    const Shape shapes[] = {
        {".git exchanged with a link to another repository's git folder", "ln -s \"$D/outside/.git\" ws/swap",
         "ws/.git"},
        {".git exchanged with a file naming another repository's git folder",
         "echo \"gitdir: $D/outside/.git\" > ws/swap", "ws/.git"},
        // The index lists the marker's blob, which only the other
        // repository's objects hold, so unraced git cannot show it.
        {"alternates exchanged with one lending another repository's objects",
         "blob=$(git -C outside rev-parse :secret.txt) && "
         "git -C ws update-index --add --cacheinfo 100644,$blob,secret.txt && "
         ": > ws/.git/objects/info/alternates && echo \"$D/outside/.git/objects\" > ws/.git/objects/info/swap",
         "ws/.git/objects/info/alternates", false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path() / "home");
        ASSERT_TRUE(set_up(kRepositories + " && " + shape.setup));
        const auto entry = dir.path() / shape.entry;
        const auto own = diff(false);
        EXPECT_EQ(text(own).find(kMarker), std::string::npos);
        EXPECT_EQ(own.has_value() && text(own).find("own change") != std::string::npos, shape.own_diff_shown)
            << text(own);

        const auto raced = race(entry, entry.parent_path() / "swap");
        EXPECT_EQ(raced.shown, 0);
        EXPECT_GT(raced.exchanges, kDiffsPerShape);
        EXPECT_EQ(text(diff(false)), text(own));
    }
}

// The workspace is a linked worktree of a repository outside it, and a
// local process exchanges that repository's parent folder with one holding
// another repository laid out the same way: a worktree entry of the same
// name, whose branch holds the marker. Whatever the check looked at is what
// git may read; a folder moved into the same path afterwards is not.
TEST_F(GitRacingSwap, NothingOfAnotherRepositoryShowsWhenTheMainRepositorysParentIsExchanged) {
    if (!tools::git_confinement_available()) GTEST_SKIP() << "the kernel cannot confine the git child";
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path() / "home");
    // P/main, with ws its linked worktree on branch ws; P2 is a copy whose
    // branch ws holds the marker and whose worktree entry belongs to a folder
    // elsewhere, as any other repository's would.
    ASSERT_TRUE(set_up(
        "mkdir P && git init -q -b main P/main && cd P/main && printf 'mine\\n' > a.txt && git add a.txt && "
        "git commit -qm a && git worktree add -q -b ws \"$D/ws\" && cd \"$D\" && printf 'own change\\n' >> ws/a.txt && "
        "cp -a P P2 && cd P2/main && printf '%s\\n' " + std::string(kMarker) + " > " + std::string(kMarker) +
        ".txt && git add " + std::string(kMarker) + ".txt && git commit -qm m && "
        "git update-ref refs/heads/ws HEAD && git reset -q --hard HEAD~1 && "
        "echo \"$D/elsewhere/.git\" > .git/worktrees/ws/gitdir && rm .git/worktrees/ws/index"));
    const auto own = diff(false);
    ASSERT_TRUE(own.has_value()) << text(own);
    EXPECT_NE(text(own).find("own change"), std::string::npos) << text(own);

    const auto raced = race(dir.path() / "P", dir.path() / "P2");
    EXPECT_EQ(raced.shown, 0);
    EXPECT_GT(raced.exchanges, kDiffsPerShape);
    EXPECT_EQ(text(diff(false)), text(own));
}

}  // namespace
