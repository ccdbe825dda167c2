// git_diff with real repositories: the arguments git gets, the caps, and the
// error mapping inside and outside a repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "tools/git_cli.hpp"
#include "tools/git_diff.hpp"
#include "tools/registry.hpp"
#include "unit/tools/git_test_support.hpp"

namespace {

using ::testing::HasSubstr;

// Runs git_diff on JSON argument text in a temporary workspace and checks the JSON or the error
// text that comes back. Real repositories show what git itself answers. Small shell scripts take
// git's place where a test needs to see the exact command line, a death by signal or a flood of
// output. Calls go through one helper that takes the git program as a parameter, so a test can
// swap it, or pass the error of a failed lookup, without touching the process's own search path.
// The last tests cover the tool's registration, the lookup of git and the recognition of its "not
// a repository" message.
class GitDiff : public tools_test::GitToolTest {
protected:
    // The arguments must be valid JSON text, since the parsed value is moved straight into the
    // tool. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    tools::ToolOutcome diff(std::string_view arguments = "{}", const tools::GitProgram& git = tools::git_program()) {
        auto args = json::parse_value(arguments);
        EXPECT_TRUE(args.has_value());
        return tools::run_git_diff(workspace, std::move(*args), context(), git);
    }
    // Gives a success a text of its own, so that a test expecting an error fails with a readable
    // mismatch instead of reading an error that is not there.
    static std::string error_text(const tools::ToolOutcome& outcome) {
        return outcome.has_value() ? "(succeeded)" : outcome.error().to_string();
    }
    // A git that prints its arguments one per line, then its environment.
    std::string echoing_git() {
        // The script's output comes back as the "diff", which makes the command line visible to
        // the test. "${NAME-unset}" without a colon tells an unset variable from an empty one: the
        // first prints "unset", the second nothing. The configuration variables are sorted because
        // env promises no order.
        return fake_git_in_repository("echo-git",
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                        "printf '%s %s %s [%s]\\n' \"$GIT_TERMINAL_PROMPT\" \"$GIT_OPTIONAL_LOCKS\" "
                        "\"${GIT_LITERAL_PATHSPECS-unset}\" \"${GIT_ALLOW_PROTOCOL-unset}\"\n"
                        "env | grep -E '^GIT_CONFIG_(COUNT|KEY_|VALUE_)' | sort\n");
    }
};

TEST_F(GitDiff, TheDiffOfAModifiedFile) {
    init_repository();
    write("a.txt", "one\ntwo\n");
    auto outcome = diff();
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    const auto& c = outcome->content;
    const auto& text = c.find("diff")->as_string();
    EXPECT_THAT(text, HasSubstr("diff --git a/a.txt b/a.txt"));
    // The leading line break ties the match to a whole added line.
    EXPECT_THAT(text, HasSubstr("\n+two\n"));
    EXPECT_EQ(c.find("original_bytes")->as_u64(), text.size());
    EXPECT_FALSE(c.find("staged")->as_bool());
    EXPECT_FALSE(c.find("truncated")->as_bool());
    EXPECT_EQ(c.as_object().size(), 4U);
    EXPECT_EQ(sent().size(), 1U);

    // The change is only in the work tree, so the staged diff is empty, which is a success with 0
    // bytes and not an error. The reference `text` points into the content replaced here and must
    // not be read below.
    outcome = diff(R"({"staged": true})");
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    EXPECT_EQ(json::write_compact(outcome->content), R"({"diff":"","original_bytes":0,"staged":true,"truncated":false})");
}

TEST_F(GitDiff, TheArgumentsAndEnvironmentGitGets) {
    init_repository();
    std::filesystem::create_directory(root() / "sub");
    struct Case {
        const char* arguments;
        std::string lines;
    };
    // --no-pager and -c are options of git itself and have to come before the subcommand; the rest
    // belong to diff.
    const std::string fixed = "--no-pager\n-c\ncore.fsmonitor=false\ndiff\n--no-ext-diff\n--no-textconv\n--no-color\n";
    // An empty "paths" list still adds "--", while a missing one adds nothing. Everything after
    // "--" is a path to git, so "-p" there is not taken as an option.
    const Case cases[] = {
        {"{}", fixed},
        {R"({"staged": true})", fixed + "--staged\n"},
        {R"({"staged": false, "paths": []})", fixed + "--\n"},
        // Path filters reach git as given, in order: git reads them from the
        // working folder.
        {R"({"staged": true, "paths": ["b", "a.txt", "/workspace/sub/*.c", "sub/../b", ":(top)x", "-p"]})",
         fixed + "--staged\n--\nb\na.txt\n/workspace/sub/*.c\nsub/../b\n:(top)x\n-p\n"},
        {R"({"cwd": "sub", "paths": ["../a.txt"]})", fixed + "--\n../a.txt\n"},
        // Exactly two get a third that matches nothing: git would otherwise
        // compare two paths as files wherever they are.
        {R"({"paths": ["/etc/hostname", "a.txt"]})", fixed + "--\n/etc/hostname\na.txt\n:(top,exclude,literal).git\n"},
    };
    // No transport allowed; the file-system monitor and hooks are off.
    const std::string kEnvironment =
        "0 0 unset []\nGIT_CONFIG_COUNT=2\nGIT_CONFIG_KEY_0=core.fsmonitor\nGIT_CONFIG_KEY_1=core.hooksPath\n"
        "GIT_CONFIG_VALUE_0=false\nGIT_CONFIG_VALUE_1=/dev/null\n";
    const auto git = echoing_git();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto outcome = diff(c.arguments, git);
        ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
        // The arguments come first, then the environment: for {"staged": true} that is seven fixed
        // lines, "--staged" and six lines of environment.
        EXPECT_EQ(outcome->content.find("diff")->as_string(), c.lines + kEnvironment);
    }
}

// Path filters are git pathspecs read from the working folder: relative to
// it, with globs and magic. git refuses any that leads out of the
// repository, also when two of them could be read as two files to compare.
TEST_F(GitDiff, PathFiltersAreReadFromTheWorkingFolder) {
    // Each of the four files is committed as "1" and then gets an unstaged "2", so a filter that
    // matches a file always has a diff to show for it.
    ASSERT_TRUE(shell("mkdir -p repo/inner plain && cd repo && git init -q -b main && printf '1\\n' > a.txt && "
                      "printf '1\\n' > c.txt && printf '1\\n' > b.md && printf '1\\n' > inner/i.txt && "
                      "git add . && git commit -qm init && printf '2\\n' | tee -a a.txt c.txt b.md inner/i.txt"));
    // Beside the repository: one file like a.txt now is, one unlike it; and
    // one outside the workspace.
    write("same.txt", "1\n2\n");
    // Read as two files to compare, same.txt and a.txt would give an empty diff and other.txt and
    // a.txt a real one. Both kinds are needed to show that the refusal does not depend on the
    // contents.
    write("other.txt", "other\n");
    write("plain/one.txt", "one\n");
    write("plain/two.txt", "two\n");
    const std::string secret = (dir.path() / "secret.txt").string();
    std::ofstream(secret) << "1\n2\n";

    struct Case {
        std::string arguments;
        std::vector<std::string> files;  // whose diffs come back, in git's order
        const char* refused = nullptr;    // or a part of the error
    };
    // Files come back in git's order, so asking for c.txt then a.txt yields a.txt first. A plain
    // "*" also matches across "/", hence inner/i.txt, while ":(glob)" stops at it. An empty list
    // without a refusal means success with no diff, as for missing.txt.
    const Case cases[] = {
        {R"({"cwd": "repo", "paths": ["a.txt"]})", {"a.txt"}},
        {R"({"cwd": "repo", "paths": ["c.txt", "a.txt"]})", {"a.txt", "c.txt"}},
        {R"({"cwd": "repo", "paths": ["*.txt"]})", {"a.txt", "c.txt", "inner/i.txt"}},
        {R"({"cwd": "repo", "paths": [":(glob)*.txt"]})", {"a.txt", "c.txt"}},
        {R"({"cwd": "repo/inner", "paths": ["i.txt"]})", {"inner/i.txt"}},
        {R"({"cwd": "repo/inner", "paths": ["../b.md"]})", {"b.md"}},
        {R"({"cwd": "repo/inner", "paths": [":(top)a.txt"]})", {"a.txt"}},
        {R"({"cwd": "repo", "paths": ["missing.txt"]})", {}},
        {R"({"cwd": "repo", "paths": ["../other.txt"]})", {}, "is outside repository"},
        {R"({"cwd": "repo/inner", "paths": ["a.txt", "../../x"]})", {}, "is outside repository"},
        {R"({"cwd": "repo", "paths": ["../other.txt", "a.txt"]})", {}, "is outside repository"},
        {R"({"cwd": "repo", "paths": ["../same.txt", "a.txt"]})", {}, "is outside repository"},
        {R"({"cwd": "repo", "paths": [)" + json::write_compact(json::Value(secret)) + R"(, "a.txt"]})", {},
         "is outside repository"},
        {R"({"cwd": "plain", "paths": ["one.txt", "two.txt"]})", {}, "is not a Git repository"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto outcome = diff(c.arguments);
        if (c.refused != nullptr) {
            EXPECT_THAT(error_text(outcome), HasSubstr(c.refused));
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
        std::vector<std::string> files;
        std::istringstream lines(outcome->content.find("diff")->as_string());
        for (std::string line; std::getline(lines, line);) {
            // Names in a diff start at the top of the repository, also when the call ran in inner.
            // Dropping the six characters of "+++ b/" turns "+++ b/inner/i.txt" into
            // "inner/i.txt".
            if (line.starts_with("+++ b/")) files.push_back(line.substr(6));
        }
        EXPECT_EQ(files, c.files);
    }
    // The working folder itself still passes the guard.
    EXPECT_EQ(error_text(diff(R"({"cwd": "../x", "paths": ["a.txt"]})")),
              "Access denied: path '../x' is outside the workspace root boundary");
}

TEST_F(GitDiff, FailuresInsideAndOutsideARepository) {
    std::ofstream(root() / "file.txt") << "x";
    const std::string r = root().string();
    // git 2.39's diff says "Not a git repository" with a capital N.
    EXPECT_EQ(error_text(diff()), "Not a Git repository: Directory '" + r + "' is not a Git repository");
    std::filesystem::create_directory(root() / "sub");
    EXPECT_EQ(error_text(diff(R"({"cwd": "sub"})")),
              "Not a Git repository: Directory '" + r + "/sub' is not a Git repository");
    EXPECT_EQ(error_text(diff(R"({"cwd": "file.txt"})")),
              "Invalid input: Working directory '" + r + "/file.txt' is not a directory");
    EXPECT_EQ(error_text(diff(R"({"cwd": "/"})")), "Access denied: path '/' is outside the workspace root boundary");
    EXPECT_EQ(error_text(diff(R"({"staged": "yes"})")),
              "Invalid input: Invalid git_diff arguments: invalid type: string \"yes\", expected a boolean");
    // Passes a failed lookup in place of a program; its text must reach the caller unchanged
    // behind the tool's prefix.
    EXPECT_EQ(error_text(diff("{}", std::unexpected(std::string("No such file or directory (os error 2)")))),
              "Git CLI unavailable: Failed to execute Git CLI: No such file or directory (os error 2)");

    // The script kills itself, so there is a signal but no exit code, reported as "None". What it
    // wrote to standard error before that is kept, with its line break.
    const auto fake = fake_git("fake-git", "printf 'fatal: broken\\n' >&2\nkill -9 $$\n");
    EXPECT_EQ(error_text(diff("{}", fake)), "Process failed (exit code: None): Git diff failed: fatal: broken\n");
}

TEST_F(GitDiff, ALargeDiffKeepsItsHeadAndTail) {
    init_repository();
    std::string added;
    // Each line is 5 + 44 + 1 = 50 bytes, and 51 in the diff with its "+", so 20,000 of them make
    // 1,020,000 bytes before any header. That is what lets the test expect more than 1,000,000.
    for (int i = 0; i < 20'000; ++i) added += "line " + std::string(44, static_cast<char>('a' + i % 26)) + "\n";
    write("a.txt", "one\n" + added);
    auto outcome = diff();
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    const auto& c = outcome->content;
    EXPECT_TRUE(c.find("truncated")->as_bool());
    const auto total = c.find("original_bytes")->as_u64();
    EXPECT_GT(total, 1'000'000U);
    const auto& text = c.find("diff")->as_string();
    // The cap keeps 512,000 bytes of diff, half from each end, and the marker comes on top of it.
    // A total of 1,020,100 bytes, for example, would be reported as 508,100 omitted.
    const std::string marker = "\n\n... [omitted " + std::to_string(total - 512'000) + " bytes of output] ...\n\n";
    EXPECT_EQ(text.size(), 512'000 + marker.size());
    // The marker starting at exactly 256,000, together with the size checked above, leaves 256,000
    // bytes for the tail.
    EXPECT_EQ(text.substr(256'000, marker.size()), marker);
}

TEST_F(GitDiff, AFloodOfStandardErrorAlsoCountsAsTruncated) {
    init_repository();
    // Prints 5 bytes as the diff and 200,000 zeros to standard error. The diff is whole, so
    // `truncated` cannot be worked out by comparing its size with original_bytes.
    const auto git = fake_git_in_repository("noisy-git", "printf 'diff\\n'; printf '%0200000d' 0 >&2\n");
    auto outcome = diff("{}", git);
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    EXPECT_EQ(json::write_compact(outcome->content), R"({"diff":"diff\n","original_bytes":5,"staged":false,"truncated":true})");
}

TEST(GitDiffTool, IsRegisteredReadOnly) {
    const auto tool = tools::ToolRegistry::with_builtin_tools().get("git_diff");
    ASSERT_NE(tool, nullptr);
    EXPECT_FALSE(tool->is_mutating());
}

TEST(GitLookup, OnlyAbsoluteSearchPathEntriesCount) {
    test_support::TempDir dir("vez-git-lookup");
    std::filesystem::create_directory(dir.path() / "bin");
    const auto planted = dir.path() / "bin" / "git";
    std::ofstream(planted) << "#!/bin/sh\n";
    // Made executable so that a lookup which finds nothing has turned down the search path entry,
    // not the file.
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    const auto here = std::filesystem::current_path();
    // From here "bin" and "bin/" do lead to the planted file, so only the rule on relative entries
    // can keep it from being found. The empty entry between the two colons conventionally means
    // the current folder.
    std::filesystem::current_path(dir.path());
    EXPECT_FALSE(tools::find_on_absolute_path("git", "bin::.:bin/").has_value());
    // The current folder belongs to the whole process, so it is put back before anything else
    // runs. The check above is an EXPECT, which lets this line run even when it fails.
    std::filesystem::current_path(here);
    // A folder that does not exist is passed over and the search goes on to the next entry.
    EXPECT_EQ(tools::find_on_absolute_path("git", "/nonexistent:" + (dir.path() / "bin").string()),
              planted.string());
    EXPECT_EQ(tools::find_on_absolute_path("git", "").error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(tools::mentions_not_a_git_repository("fatal: not a git repository (or any parent)"));
    EXPECT_TRUE(tools::mentions_not_a_git_repository("warning: Not a git repository. Use --no-index"));
    // Another fatal error of git must not be mistaken for a missing repository.
    EXPECT_FALSE(tools::mentions_not_a_git_repository("fatal: bad revision"));
}

}  // namespace
