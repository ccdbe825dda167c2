// git_status: the porcelain parsing table, and real repositories through
// the supervised git run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tools/git_status.hpp"
#include "tools/registry.hpp"
#include "unit/tools/git_test_support.hpp"

namespace {

using ::testing::HasSubstr;

// Checks how porcelain text becomes a branch and a list of file entries, then runs the whole tool
// on real repositories. The entry helper builds the compact JSON expected for one file; the letter
// table and the repository test with several changes share it, so a change to an entry's shape
// shows in both. The fixture parses its arguments from JSON text, runs the tool and flattens
// success or error into one string, which lets results and failures be compared alike. Where real
// git cannot easily give a wanted result, a script or a failed lookup stands in for it.
std::string entry(const char* x, const char* y, const char* path, const char* status) {
    return json::write_compact(json::Value(json::Object{
        {"index_code", x}, {"path", path}, {"status", status}, {"worktree_code", y}}));
}

TEST(GitStatusParse, BranchHeaders) {
    // The name loses both what precedes it and what follows: "No commits yet on
    // trunk...origin/trunk [gone]" gives "trunk". A later header replaces an earlier one, and
    // output without a header gives JSON null, not an empty string.
    const std::pair<const char*, json::Value> cases[] = {
        {"## main\n", "main"},
        {"## main...origin/main\n", "main"},
        {"## main...origin/main [ahead 1]\n", "main"},
        {"## HEAD (no branch)\n", "HEAD"},
        {"## No commits yet on trunk\n", "trunk"},
        {"## No commits yet on trunk...origin/trunk [gone]\n", "trunk"},
        {"## Initial commit on old\n", "old"},
        {"## first\n## second\n", "second"},
        {" M a.txt\n", nullptr},
        {"", nullptr},
    };
    for (const auto& [output, branch] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(tools::parse_porcelain_status(output).branch, branch);
    }
}

TEST(GitStatusParse, EntriesByStatusLetters) {
    struct Case {
        const char* line;
        std::string entry;
    };
    // Both letters decide the status, and some pairs outrank others. AA, DD and any U are
    // conflicts, so AA is not "added"; a D in the worktree outranks a staged M, so MD is
    // "deleted"; an index A or R outranks a worktree M, so AM is "added" and RM "renamed". C, T
    // and ! fall back to "modified". For a rename or copy the path is the one after the arrow.
    // Surrounding quotes go, but octal escapes stay as git wrote them.
    const Case cases[] = {
        {"?? new.txt", entry("?", "?", "new.txt", "untracked")},
        {" M a.txt", entry(" ", "M", "a.txt", "modified")},
        {"M  a.txt", entry("M", " ", "a.txt", "staged_modified")},
        {"MM a.txt", entry("M", "M", "a.txt", "staged_modified")},
        {"A  a.txt", entry("A", " ", "a.txt", "added")},
        {"AM a.txt", entry("A", "M", "a.txt", "added")},
        {"AA a.txt", entry("A", "A", "a.txt", "conflicted")},
        {"DD a.txt", entry("D", "D", "a.txt", "conflicted")},
        {"UU a.txt", entry("U", "U", "a.txt", "conflicted")},
        {"AU a.txt", entry("A", "U", "a.txt", "conflicted")},
        {"UD a.txt", entry("U", "D", "a.txt", "conflicted")},
        {" D a.txt", entry(" ", "D", "a.txt", "deleted")},
        {"MD a.txt", entry("M", "D", "a.txt", "deleted")},
        {"D  a.txt", entry("D", " ", "a.txt", "deleted")},
        {"R  old.txt -> new.txt", entry("R", " ", "new.txt", "renamed")},
        {"R  \"a b.txt\" -> \"c d.txt\"", entry("R", " ", "c d.txt", "renamed")},
        {"RM old.txt -> \"c d.txt\"", entry("R", "M", "c d.txt", "renamed")},
        {"?? \"sp ace.txt\"", entry("?", "?", "sp ace.txt", "untracked")},
        {"?? \"caf\\303\\251.txt\"", entry("?", "?", "caf\\303\\251.txt", "untracked")},
        {"C  a.txt -> b.txt", entry("C", " ", "b.txt", "modified")},
        {"T  a.txt", entry("T", " ", "a.txt", "modified")},
        {"!! ignored/", entry("!", "!", "ignored/", "modified")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The added carriage return must be stripped with the newline, or each expected path would
        // differ by one trailing character.
        const auto parsed = tools::parse_porcelain_status(std::string(c.line) + "\r\n");
        // Stops the test on a wrong count, since the next check indexes the first element.
        ASSERT_EQ(parsed.files.size(), 1U);
        EXPECT_EQ(json::write_compact(parsed.files[0]), c.entry);
    }
    // Lines shorter than three bytes are skipped; order is git's.
    const auto parsed = tools::parse_porcelain_status("## main\nab\n\n?? z\n M a\n");
    // Of the five lines, the header, "ab" and the empty one give no entry. The remaining z stays
    // ahead of a, which shows that the list is not sorted.
    ASSERT_EQ(parsed.files.size(), 2U);
    EXPECT_EQ(parsed.files[0].find("path")->as_string(), "z");
    EXPECT_EQ(parsed.files[1].find("path")->as_string(), "a");
}

class GitStatus : public tools_test::GitToolTest {
protected:
    // The arguments must be valid JSON, because the failed expectation below does not return
    // before the value is dereferenced. They need not be an object: one test passes an array to
    // reach the tool's own argument error.
    tools::ToolOutcome status(std::string_view arguments = "{}",
                              const tools::GitProgram& git = tools::git_program()) {
        auto args = json::parse_value(arguments);
        EXPECT_TRUE(args.has_value());
        return tools::run_git_status(workspace, std::move(*args), context(), git);
    }
    static std::string text(const tools::ToolOutcome& outcome) {
        return outcome.has_value() ? json::write_compact(outcome->content) : outcome.error().to_string();
    }
};

TEST_F(GitStatus, ACleanRepository) {
    init_repository();
    auto outcome = status();
    EXPECT_EQ(text(outcome), R"({"branch":"main","files":[],"is_git_repo":true})");
    // A status sends no clean-up record of its own.
    EXPECT_TRUE(sent().empty());
}

TEST_F(GitStatus, ChangedStagedRenamedAndUntrackedPaths) {
    init_repository();
    // Leaves one path in each state: a.txt changed only in the worktree, b.txt staged, 'a b.txt'
    // renamed with its content intact so that git pairs the two names, and new.txt untracked. The
    // empty folder sub adds no entry, as git does not track empty folders.
    ASSERT_TRUE(shell("printf 'b\\n' > b.txt && printf 'c\\n' > 'a b.txt' && git add . && git commit -qm more && "
                      "printf 'two\\n' >> a.txt && printf 'bb\\n' >> b.txt && git add b.txt && "
                      "git mv 'a b.txt' 'c d.txt' && printf 'n\\n' > new.txt && mkdir sub"));
    // Run from sub, the paths still count from the top of the repository: "a.txt", not "../a.txt".
    auto outcome = status(R"({"cwd": "sub"})");
    EXPECT_EQ(text(outcome), R"({"branch":"main","files":[)" + entry(" ", "M", "a.txt", "modified") + "," +
                                 entry("M", " ", "b.txt", "staged_modified") + "," +
                                 entry("R", " ", "c d.txt", "renamed") + "," +
                                 entry("?", "?", "new.txt", "untracked") + R"(],"is_git_repo":true})");
}

TEST_F(GitStatus, ARepositoryWithoutCommitsGivesItsBranch) {
    // With no commit made, git words the branch header differently, so this covers that form with
    // git's real output.
    ASSERT_TRUE(shell("git init -q -b trunk"));
    EXPECT_EQ(text(status()), R"({"branch":"trunk","files":[],"is_git_repo":true})");
}

TEST_F(GitStatus, Failures) {
    std::ofstream(root() / "file.txt") << "x";
    const std::string r = root().string();
    EXPECT_EQ(text(status()), "Not a Git repository: Directory '" + r + "' is not a Git repository");
    // git cannot start in a folder that is not there, or is no folder.
    EXPECT_EQ(text(status(R"({"cwd": "missing"})")),
              "Git CLI unavailable: Failed to execute Git CLI: No such file or directory (os error 2)");
    EXPECT_EQ(text(status(R"({"cwd": "file.txt"})")),
              "Git CLI unavailable: Failed to execute Git CLI: Not a directory (os error 20)");
    EXPECT_EQ(text(status(R"({"cwd": "/etc"})")), "Access denied: path '/etc' is outside the workspace root boundary");
    // The array itself is not what the message rejects; it names the integer inside, where a
    // string was expected.
    EXPECT_EQ(text(status("[1]")), "Invalid input: Invalid git_status arguments: invalid type: integer `1`, expected a string");
    // Here the lookup of git has already failed and its error text is passed on; the next case has
    // a path but no program there. Both must read the same to the caller.
    EXPECT_EQ(text(status("{}", std::unexpected(std::string("No such file or directory (os error 2)")))),
              "Git CLI unavailable: Failed to execute Git CLI: No such file or directory (os error 2)");
    EXPECT_EQ(text(status("{}", std::string((dir.path() / "no-git").string()))),
              "Git CLI unavailable: Failed to execute Git CLI: No such file or directory (os error 2)");
    // A git that fails otherwise reports its standard error whole.
    const auto fake = fake_git("fake-git", "printf 'fatal: broken\\n' >&2\nexit 128\n");
    // Git also exits with 128 outside a repository, so the code alone must not turn this into "Not
    // a Git repository".
    EXPECT_EQ(text(status("{}", fake)), "Process failed (exit code: Some(128)): Git status failed: fatal: broken\n");
}

// A read-only tool must not run what the repository configured: the
// file-system monitor hook would otherwise run on every status.
TEST_F(GitStatus, NeverRunsTheRepositorysMonitorHook) {
    init_repository();
    const auto marker = dir.path() / "hook-ran";
    const auto hook = dir.path() / "hook.sh";
    std::ofstream(hook) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    // Without the execute permission the hook could not start at all, and the missing marker would
    // prove nothing.
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    ASSERT_TRUE(shell("git config core.fsmonitor '" + hook.string() + "'"));
    EXPECT_EQ(text(status()), R"({"branch":"main","files":[],"is_git_repo":true})");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// git runs able to read only the workspace and its own files, and must
// still read the user's configuration wherever it lies: a global file
// beside the workspace that includes another and names an excludes file.
TEST_F(GitStatus, TheUsersOwnConfigurationIsReadWhereverItLies) {
    init_repository();
    const auto global = dir.path() / "global-config";
    // The three files form a chain outside the workspace root: this one includes the second, which
    // names the third as the excludes file. If a link went unread, skipped.txt would be listed
    // too.
    std::ofstream(global) << "[include]\n\tpath = " << (dir.path() / "included").string() << "\n";
    std::ofstream(dir.path() / "included") << "[core]\n\texcludesFile = " << (dir.path() / "ignored").string() << "\n";
    std::ofstream(dir.path() / "ignored") << "skipped.txt\n";
    ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
    write("skipped.txt", "s\n");
    // An untracked file that no pattern matches, so an empty list cannot pass for working
    // excludes.
    write("shown.txt", "s\n");
    EXPECT_EQ(text(status()),
              R"({"branch":"main","files":[{"index_code":"?","path":"shown.txt","status":"untracked","worktree_code":"?"}],"is_git_repo":true})");
}

TEST_F(GitStatus, StandardInputIsNotTheAgents) {
    // A git that would read its standard input ends at once on the null
    // device instead of waiting on the protocol stream.
    init_repository();
    const auto fake = fake_git_in_repository("reading-git", "cat >/dev/null\nprintf '## main\\n'\n");
    EXPECT_EQ(text(status("{}", fake)), R"({"branch":"main","files":[],"is_git_repo":true})");
}

TEST(GitStatusTool, IsRegisteredReadOnlyWithoutRequiredFields) {
    const auto tool = tools::ToolRegistry::with_builtin_tools().get("git_status");
    ASSERT_NE(tool, nullptr);
    EXPECT_FALSE(tool->is_mutating());
    // Compared to the letter, so rewording the description fails here. With no required field, the
    // "required" key is absent rather than an empty array.
    EXPECT_EQ(json::write_compact(tool->input_schema()),
              R"({"properties":{"cwd":{"description":"Optional relative working directory within workspace","type":"string"}},"type":"object"})");
}

}  // namespace
