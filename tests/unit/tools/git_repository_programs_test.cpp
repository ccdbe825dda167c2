// The read-only git tools never start a program that the repository names:
// a table of hostile repositories, each of which makes a plain
// `git status` or `git diff` start a marking program, run through both
// tools; and what a file whose filter is not run shows instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "tools/git_cli.hpp"
#include "tools/git_diff.hpp"
#include "tools/git_lockdown.hpp"
#include "tools/git_status.hpp"
#include "unit/tools/git_test_support.hpp"

namespace {

using ::testing::HasSubstr;

class GitRepositoryPrograms : public tools_test::GitToolTest {
protected:
    void SetUp() override {
        GitToolTest::SetUp();
        // A filter that passes its input through, and a program that reads
        // nothing (an ssh command would otherwise wait on git's pipe); both
        // leave a line in the marker when they run.
        script("marking-filter", "cat\n");
        script("marking-program", "exit 1\n");
        const auto filter = (dir.path() / "marking-filter").string();
        std::ofstream(dir.path() / "extra.cfg") << "[filter \"mark\"]\n\tclean = " << filter << "\n";
    }

    // The variables a case's set-up script can use.
    std::string variables() const {
        return "F='" + (dir.path() / "marking-filter").string() + "' P='" + (dir.path() / "marking-program").string() +
               "' EXTRA='" + (dir.path() / "extra.cfg").string() + "'; ";
    }

    std::string marker() const {
        std::ifstream in(dir.path() / "marker");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string text(const tools::ToolOutcome& outcome) {
        return outcome.has_value() ? json::write_compact(outcome->content) : outcome.error().to_string();
    }
    tools::ToolOutcome status(json::Object arguments = {}) {
        return tools::run_git_status(workspace, std::move(arguments), context(), tools::git_program());
    }
    tools::ToolOutcome diff(json::Object arguments = {}) {
        return tools::run_git_diff(workspace, std::move(arguments), context(), tools::git_program());
    }

private:
    void script(const std::string& name, const std::string& rest) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> '" << (dir.path() / "marker").string() << "'\n" << rest;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
};

// The object file of a path's index entry (or of a revision's, as "HEAD:a.txt").
constexpr const char* kDropObject =
    "oid=$(git rev-parse \"$OBJ\") && rm .git/objects/$(echo $oid | cut -c1-2)/$(echo $oid | cut -c3-)";
// A partial clone whose promisor remote is reached over ssh with the
// repository's own ssh command.
constexpr const char* kPartialClone =
    "git config core.repositoryformatversion 1 && git config extensions.partialClone origin && "
    "git config remote.origin.url ssh://example.invalid/x && git config remote.origin.promisor true && "
    "git config core.sshCommand \"$P\"";

TEST_F(GitRepositoryPrograms, NoToolRunsAProgramTheRepositoryNames) {
    const std::string older_time = "touch -d @1000000000 a.txt";
    struct Case {
        const char* name;
        std::string setup;  // after init_repository, in the workspace root
        bool status;        // which tools the case reaches
        bool diff;
        const char* cwd = ".";  // where git and the tools run
    };
    const std::string nested_filtered =
        "git init -q -b main inner && cd inner && git init -q -b main deeper && cd deeper && printf 'x\\n' > f.txt && "
        "echo 'f.txt filter=mark' > .gitattributes && git add . && git commit -qm deeper && "
        "git config filter.mark.clean \"$F\" && cd .. && git add deeper && git commit -qm inner && cd .. && "
        "git add inner && git commit -qm outer && touch inner/deeper/f.txt";
    const Case cases[] = {
        {"clean and smudge filter",
         "git config filter.mark.clean \"$F\" && git config filter.mark.smudge \"$F\" && "
         "echo 'a.txt filter=mark' > .gitattributes && touch a.txt",
         true, true},
        {"long-running filter process",
         "git config filter.mark.process \"$F\" && echo 'a.txt filter=mark' > .gitattributes && touch a.txt", true,
         true},
        {"filter from an included file",
         "git config include.path \"$EXTRA\" && echo 'a.txt filter=mark' > .gitattributes && touch a.txt", true, true},
        {"filter from a conditionally included file",
         "git config includeIf.onbranch:main.path \"$EXTRA\" && echo 'a.txt filter=mark' > .gitattributes && "
         "touch a.txt",
         true, true},
        {"filter whose name holds dots and an equals sign",
         "git config 'filter.a.b=c.clean' \"$F\" && echo 'a.txt filter=a.b=c' > .gitattributes && touch a.txt", true,
         true},
        {"filter of a repository nested in a nested repository", nested_filtered, true, true},
        {"filter of a nested repository, asked from a folder below the top", nested_filtered + " && mkdir -p low/er",
         true, true, "low/er"},
        // git diff writes the index back after a refresh (of a file whose
        // time changed, not to the index's own second), which runs this hook.
        {"index-change hook", "mkdir -p .git/hooks && cp \"$P\" .git/hooks/post-index-change && " + older_time, false,
         true},
        {"index-change hook in the configured hooks folder",
         "mkdir ../hooks-elsewhere && cp \"$P\" ../hooks-elsewhere/post-index-change && "
         "git config core.hooksPath ../hooks-elsewhere && " + older_time,
         false, true},
        // A submodule shown as a diff is diffed by a git inside it, which
        // honours that repository's external diff.
        {"external diff of a nested repository shown as a diff",
         "git init -q -b main inner && cd inner && printf 'x\\n' > f.txt && git add . && git commit -qm inner && "
         "git config diff.external \"$P\" && cd .. && git add inner && git commit -qm outer && "
         "printf 'y\\n' >> inner/f.txt && git config diff.submodule diff",
         false, true},
        {"ssh command of a partial clone fetching a missing object",
         std::string("OBJ=:a.txt && ") + kDropObject + " && " + kPartialClone + " && printf 'two\\n' > a.txt", false,
         true},
        {"ssh command of a partial clone fetching for rename detection",
         std::string("seq 1 50 > b.txt && git add b.txt && git commit -qm b && git mv b.txt c.txt && "
                     "seq 1 49 > c.txt && git add c.txt && OBJ=HEAD:b.txt && ") +
             kDropObject + " && " + kPartialClone,
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh repository for each run: a plain git diff may refresh the
        // index, and setting up may already have run the program.
        const auto prepare = [&] {
            std::filesystem::remove_all(root());
            std::filesystem::remove_all(dir.path() / "hooks-elsewhere");
            std::filesystem::create_directory(root());
            init_repository();
            EXPECT_TRUE(shell(variables() + c.setup));
            std::filesystem::remove(dir.path() / "marker");
        };
        // Each case is hostile: git as the tool runs it, less the settings
        // under test, starts the program.
        if (c.status) {
            prepare();
            ASSERT_TRUE(
                shell("GIT_OPTIONAL_LOCKS=0 git -c core.fsmonitor=false status --porcelain=v1 -b || true", c.cwd));
            ASSERT_NE(marker(), "") << "git status did not run it";
            prepare();
            const auto outcome = status({{"cwd", c.cwd}});
            EXPECT_EQ(marker(), "") << "git_status ran it; " << text(outcome);
        }
        if (c.diff) {
            prepare();
            ASSERT_TRUE(shell(
                "git --no-pager -c core.fsmonitor=false diff --no-ext-diff --no-textconv --no-color || true", c.cwd));
            ASSERT_NE(marker(), "") << "git diff did not run it";
            prepare();
            const auto outcome = diff({{"cwd", c.cwd}});
            EXPECT_EQ(marker(), "") << "git_diff ran it; " << text(outcome);
        }
    }
}

// Without its clean filter, a file is compared as it is on disk: a file the
// filter would have normalised to its committed form shows as modified,
// with its raw content in the diff.
TEST_F(GitRepositoryPrograms, AFileItsFilterWouldNormaliseShowsAsModified) {
    init_repository();
    ASSERT_TRUE(shell("git config filter.upper.clean 'tr a-z A-Z' && echo 'a.txt filter=upper' > .gitattributes && "
                      "git add .gitattributes && git add --renormalize a.txt && git commit -qm upper && "
                      "git cat-file -p HEAD:a.txt | grep -qx ONE && touch a.txt"));
    EXPECT_EQ(text(status()), R"({"branch":"main","files":[{"index_code":" ","path":"a.txt","status":"modified",)"
                              R"("worktree_code":"M"}],"is_git_repo":true})");
    const auto outcome = diff();
    ASSERT_TRUE(outcome.has_value()) << text(outcome);
    EXPECT_THAT(outcome->content.find("diff")->as_string(), HasSubstr("\n-ONE\n+one\n"));
}

TEST(GitLockdown, DriversAndSettingsFromConfigListings) {
    using namespace std::string_literals;
    struct Case {
        std::string listing;
        std::set<std::string> drivers;
        std::optional<std::string> diff_submodule;
    };
    const Case cases[] = {
        {"filter.lfs.clean\ngit-lfs clean\0filter.lfs.process\nx\0"s, {"lfs"}, std::nullopt},
        // A name is everything between "filter." and the last dot.
        {"filter.a.b.clean\nx\0filter.a=b.smudge\nx\0filter.Ca Se.process\n\0"s, {"a.b", "a=b", "Ca Se"}, std::nullopt},
        // A key without a value has no newline; an empty name is a name.
        {"filter.x.required\0filter..clean\nx\0"s, {"x", ""}, std::nullopt},
        // A key with no name names no driver; text after the last NUL is not git's.
        {"filter.clean\nx\0filter.cut.clean"s, {}, std::nullopt},
        // The last value counts.
        {"diff.submodule\ndiff\0diff.submodule\nlog\0"s, {}, "log"},
        {"diff.submodule\nlog\0diff.submodule\ndiff\0"s, {}, "diff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        tools::GitConfigFindings found;
        tools::add_config_listing(c.listing, found);
        EXPECT_EQ(found.filter_drivers, c.drivers);
        EXPECT_EQ(found.diff_submodule, c.diff_submodule);
    }

    EXPECT_EQ(tools::gitlink_paths("100644 aa 0\ta.txt\0" "160000 bb 0\tsub dir\0" "160000 cc 0\tx\ny\0"
                                   "160000 dd 0\tcut"s),
              (std::vector<std::string>{"sub dir", "x\ny"}));

    // Numbered after the entries the agent's own environment gives git.
    const auto environment =
        tools::git_environment_with(tools::lockdown_settings({{"a=b"}, "diff"}), 3);
    const std::map<std::string, std::string> expected{
        {"GIT_ALLOW_PROTOCOL", ""},
        {"GIT_CONFIG_COUNT", "10"},
        {"GIT_CONFIG_KEY_3", "core.fsmonitor"},
        {"GIT_CONFIG_KEY_4", "core.hooksPath"},
        {"GIT_CONFIG_KEY_5", "filter.a=b.clean"},
        {"GIT_CONFIG_KEY_6", "filter.a=b.smudge"},
        {"GIT_CONFIG_KEY_7", "filter.a=b.process"},
        {"GIT_CONFIG_KEY_8", "filter.a=b.required"},
        {"GIT_CONFIG_KEY_9", "diff.submodule"},
        {"GIT_CONFIG_VALUE_3", "false"},
        {"GIT_CONFIG_VALUE_4", "/dev/null"},
        {"GIT_CONFIG_VALUE_5", ""},
        {"GIT_CONFIG_VALUE_6", ""},
        {"GIT_CONFIG_VALUE_7", ""},
        {"GIT_CONFIG_VALUE_8", "false"},
        {"GIT_CONFIG_VALUE_9", "log"},
        {"GIT_OPTIONAL_LOCKS", "0"},
        {"GIT_TERMINAL_PROMPT", "0"},
    };
    EXPECT_EQ(environment, expected);
}

}  // namespace
