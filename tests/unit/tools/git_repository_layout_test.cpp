// The read-only git tools read only the repository a workspace belongs to:
// a table of repositories whose work tree or git folder lies elsewhere,
// which both tools refuse, and of the layouts git itself makes, which they
// show as git does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "tools/git_confinement.hpp"
#include "tools/git_diff.hpp"
#include "tools/git_layout.hpp"
#include "tools/git_status.hpp"
#include "unit/tools/git_test_support.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class GitRepositoryLayout : public tools_test::GitToolTest {
protected:
    // What git itself prints for `args` in `folder`, or none when it fails.
    std::optional<std::string> git_output(const std::string& args, const std::filesystem::path& folder) {
        const auto out = dir.path() / "git-output";
        const std::string command = "cd '" + folder.string() + "' && GIT_OPTIONAL_LOCKS=0 git " + args + " > '" +
                                    out.string() + "' 2>/dev/null";
        if (test_support::run_shell(command) != 0) return std::nullopt;
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string text(const tools::ToolOutcome& outcome) {
        return outcome.has_value() ? json::write_compact(outcome->content) : outcome.error().to_string();
    }
    tools::ToolOutcome status(const std::string& cwd) {
        return tools::run_git_status(workspace, json::Object{{"cwd", cwd}}, context(), tools::git_program());
    }
    tools::ToolOutcome diff(const std::string& cwd, bool staged) {
        return tools::run_git_diff(workspace, json::Object{{"cwd", cwd}, {"staged", staged}}, context(),
                                   tools::git_program());
    }

    // The texts of a turn's three calls at the workspace root: git_status,
    // git_diff and a staged git_diff. A call held by a pipe would wait for
    // the command's 30 s: each that has not answered within kAtOnce is
    // cancelled instead, and its text says so.
    static constexpr std::chrono::seconds kAtOnce{8};
    std::array<std::string, 3> turn() {
        const auto ws = workspace;
        return {answered_at_once([ws](const tools::ToolInvocationContext& ctx) {
                    return tools::run_git_status(ws, json::Object{}, ctx, tools::git_program());
                }),
                answered_at_once([ws](const tools::ToolInvocationContext& ctx) {
                    return tools::run_git_diff(ws, json::Object{}, ctx, tools::git_program());
                }),
                answered_at_once([ws](const tools::ToolInvocationContext& ctx) {
                    return tools::run_git_diff(ws, json::Object{{"staged", true}}, ctx, tools::git_program());
                })};
    }

private:
    // The call runs on a thread of its own, holding copies only: one stuck
    // where cancellation cannot reach is left behind, and the test fails
    // rather than hangs.
    std::string answered_at_once(std::function<tools::ToolOutcome(const tools::ToolInvocationContext&)> call) {
        std::stop_source cancel;
        auto ctx = context();
        ctx.cancellation = tools::ToolCancellation(cancel.get_token());
        auto answer = std::make_shared<std::promise<std::string>>();
        auto answered = answer->get_future();
        std::thread([call = std::move(call), ctx = std::move(ctx), answer] { answer->set_value(text(call(ctx))); })
            .detach();
        if (answered.wait_for(kAtOnce) == std::future_status::ready) return answered.get();
        cancel.request_stop();
        // Cancelled, the call stops its git: wait for that, so that no
        // process is left for the next case.
        (void)answered.wait_for(kAtOnce);
        return "no answer within " + std::to_string(kAtOnce.count()) + " s";
    }
};

// A repository beside the workspace whose file is committed as "one" and
// staged as "SECRET": what a tool shows of it comes from outside.
constexpr const char* kOutside =
    "git init -q -b main outside && cd outside && printf 'one\\n' > secret.txt && git add . && git commit -qm o && "
    "printf 'SECRET\\n' > secret.txt && git add secret.txt && cd ..";

TEST_F(GitRepositoryLayout, AWorkTreeOrGitFolderElsewhereIsRefused) {
    struct Case {
        const char* name;
        std::string setup;  // after kOutside, in the test's folder
        const char* refused;  // the path named, from the test's folder
        const char* root = "ws";
    };
    const std::string index_lists_secret =
        " && git update-index --add --cacheinfo 100644,$(git hash-object -w /dev/null),secret.txt";
    const Case cases[] = {
        {"work tree set to an outside folder",
         "git init -q -b main ws && cd ws && git config core.worktree \"$D/outside\"" + index_lists_secret,
         "outside"},
        {"work tree set to an outside folder by a relative path",
         "git init -q -b main ws && cd ws && git config core.worktree ../../outside" + index_lists_secret, "outside"},
        {".git file naming another repository's git folder", "echo \"gitdir: $D/outside/.git\" > ws/.git",
         "outside/.git"},
        {".git file naming, by a relative path, a git folder whose work tree is set",
         "git -C outside config core.worktree \"$D/outside\" && echo 'gitdir: ../outside/.git' > ws/.git", "outside"},
        {".git link to another repository's git folder", "ln -s \"$D/outside/.git\" ws/.git",
         "outside/.git"},
        // Its work tree is inside, but its index and objects are not.
        {".git file naming another repository's git folder whose work tree is set inside the workspace",
         "mkdir ws/sub && git -C outside config core.worktree \"$D/ws/sub\" && "
         "echo \"gitdir: $D/outside/.git\" > ws/.git",
         "outside/.git"},
        {"separate git folder outside the workspace",
         "rmdir ws && git init -q -b main --separate-git-dir \"$D/sep\" ws && cd ws && printf 'x\\n' > x && "
         "git add x && git commit -qm x",
         "sep"},
        {"git folder borrowing another repository's common folder",
         "git init -q -b main ws && rm -rf ws/.git/objects ws/.git/refs && echo \"$D/outside/.git\" > ws/.git/commondir",
         "outside/.git"},
        {"workspace below a folder whose .git file names another repository's git folder",
         "mkdir -p big/sub && echo \"gitdir: $D/outside/.git\" > big/.git", "outside/.git", "big/sub"},
        // git init in a linked worktree's folder cannot make the main
        // repository's git folder name it back.
        {".git file naming a linked worktree's git folder made for another folder",
         "git -C outside worktree add -q ../wt && echo \"gitdir: $D/outside/.git/worktrees/wt\" > ws/.git",
         "outside/.git/worktrees/wt"},
        // A git folder of the workspace's own whose pieces are links into
        // another repository: git reads them as this repository's.
        {"git folder whose branch is a link to another repository's branch",
         "git init -q -b main ws && echo \"$D/outside/.git/objects\" > ws/.git/objects/info/alternates && "
         "ln -s \"$D/outside/.git/refs/heads/main\" ws/.git/refs/heads/main",
         "outside/.git/refs/heads/main"},
        // git takes a HEAD link for its own only when its target starts in
        // refs/; this one then leads out.
        {"git folder whose HEAD is a link through refs/ to another repository's branch",
         "git init -q -b main ws && echo \"$D/outside/.git/objects\" > ws/.git/objects/info/alternates && "
         "ln -sf refs/../../../outside/.git/refs/heads/main ws/.git/HEAD",
         "outside/.git/refs/heads/main"},
        {"git folder whose index is a link to another repository's index",
         "git init -q -b main ws && ln -s \"$D/outside/.git/index\" ws/.git/index",
         "outside/.git/index"},
        {"git folder whose object store is a link to another repository's",
         "git init -q -b main ws && rm -rf ws/.git/objects && ln -s \"$D/outside/.git/objects\" ws/.git/objects",
         "outside/.git/objects"},
        // The link out hides behind a link that stays inside.
        {"git folder whose refs lead, through a folder inside, to another repository's branch",
         "git init -q -b main ws && echo \"$D/outside/.git/objects\" > ws/.git/objects/info/alternates && "
         "mkdir -p ws/refs-elsewhere/heads && "
         "ln -s \"$D/outside/.git/refs/heads/main\" ws/refs-elsewhere/heads/main && "
         "rm -rf ws/.git/refs && ln -s ../refs-elsewhere ws/.git/refs",
         "outside/.git/refs/heads/main"},
        // Text files only: alternates lend another repository's objects,
        // and a HEAD written by hand names its commit, whose files a staged
        // diff then shows.
        {"git folder borrowing another repository's objects through its alternates",
         "git init -q -b main ws && echo \"$D/outside/.git/objects\" > ws/.git/objects/info/alternates && "
         "git -C outside rev-parse HEAD > ws/.git/HEAD",
         "outside/.git/objects"},
        {"git folder borrowing, through a quoted relative alternate, another repository's objects",
         "git init -q -b main ws && "
         "printf '%s\\n' '\"../../../outside/.git/\\157bjects\"' > ws/.git/objects/info/alternates && "
         "git -C outside rev-parse HEAD > ws/.git/HEAD",
         "outside/.git/objects"},
        {"git folder borrowing from an object folder inside whose alternates lead out",
         "git init -q -b main ws && mkdir -p ws/store/info && "
         "echo \"$D/outside/.git/objects\" > ws/store/info/alternates && "
         "echo ../../store > ws/.git/objects/info/alternates && git -C outside rev-parse HEAD > ws/.git/HEAD",
         "outside/.git/objects"},
        // A checked-out submodule is read by a git of its own, in whatever
        // repository its .git file names.
        {"submodule whose .git file names another repository's git folder",
         "git init -q -b main lib && printf 'l\\n' > lib/l && git -C lib add . && git -C lib commit -qm l && "
         "cd ws && git init -q -b main && git -c protocol.file.allow=always submodule add -q ../lib sm && "
         "git commit -qm sm && echo \"gitdir: $D/outside/.git\" > sm/.git",
         "outside/.git"},
        // Its git folder, inside the workspace, names the submodule back,
        // but borrows another repository's objects and refs.
        {"submodule whose git folder borrows another repository's common folder",
         "git init -q -b main lib && printf 'l\\n' > lib/l && git -C lib add . && git -C lib commit -qm l && "
         "cd ws && git init -q -b main && git -c protocol.file.allow=always submodule add -q ../lib sm && "
         "git commit -qm sm && echo \"$D/outside/.git\" > .git/modules/sm/commondir",
         "outside/.git"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path() / "ws");
        std::filesystem::create_directory(dir.path() / "home");
        ASSERT_TRUE(set_up(std::string(kOutside) + " && " + c.setup));
        workspace.root = std::filesystem::canonical(dir.path() / c.root);
        const std::string refused = "Access denied: path '" +
                                    (std::filesystem::canonical(dir.path()) / c.refused).string() +
                                    "' is outside the workspace root boundary";
        EXPECT_EQ(text(status(".")), refused);
        EXPECT_EQ(text(diff(".", false)), refused);
        EXPECT_EQ(text(diff(".", true)), refused);
    }
}

TEST_F(GitRepositoryLayout, TheLayoutsGitMakesAreShownAsGitShowsThem) {
    struct Case {
        const char* name;
        std::string setup;  // in the test's folder
        const char* root;
        const char* cwd = ".";
    };
    // A repository with x committed and changed, and a staged y.
    const auto changed = [](const std::string& at) {
        return "printf 'x\\n' > " + at + "/x && git -C " + at + " add x && git -C " + at +
               " commit -qm x && printf 'more\\n' >> " + at + "/x && printf 'y\\n' > " + at + "/y && git -C " + at +
               " add y";
    };
    const Case cases[] = {
        {"ordinary repository", "git init -q -b main ws && " + changed("ws"), "ws"},
        // A folder named HEAD makes no git folder of the one holding it.
        {"workspace holding a folder named HEAD, below the top of a larger repository",
         "git init -q -b main big && mkdir -p big/sub/HEAD && printf 'h\\n' > big/sub/HEAD/h && " + changed("big"),
         "big/sub"},
        {"workspace below the top of a larger repository",
         "git init -q -b main big && mkdir big/sub && " + changed("big") + " && printf 'z\\n' > big/sub/z",
         "big/sub"},
        {"linked worktree",
         "git init -q -b main main && " + changed("main") + " && git -C main commit -qm y && "
             "git -C main worktree add -q ../wt && printf 'more\\n' >> wt/x",
         "wt"},
        {"workspace below the top of a linked worktree",
         "git init -q -b main main && " + changed("main") + " && git -C main commit -qm y && "
             "git -C main worktree add -q ../wt && mkdir wt/sub && printf 'more\\n' >> wt/x",
         "wt/sub"},
        {"submodule",
         "git init -q -b main sub && " + changed("sub") + " && git -C sub commit -qm y && git init -q -b main sup && "
             "cd sup && git -c protocol.file.allow=always submodule add -q ../sub sm && git commit -qm sm && "
             "printf 'again\\n' >> sm/x",
         "sup/sm"},
        {"superproject with a checked-out submodule",
         "git init -q -b main sub && " + changed("sub") + " && git -C sub commit -qm y && git init -q -b main sup && "
             "cd sup && git -c protocol.file.allow=always submodule add -q ../sub sm && git commit -qm sm && "
             "printf 'again\\n' >> sm/x",
         "sup"},
        // The submodule's git folder lies in the larger repository's, outside
        // the workspace, and names the submodule's folder back.
        {"workspace below the top of a repository, holding a submodule",
         "git init -q -b main sub && " + changed("sub") + " && git -C sub commit -qm y && git init -q -b main big && "
             "mkdir big/low && cd big && git -c protocol.file.allow=always submodule add -q ../sub low/sm && "
             "git commit -qm sm && printf 'again\\n' >> low/sm/x",
         "big/low"},
        {"work tree set to its own folder, by absolute path",
         "git init -q -b main ws && git -C ws config core.worktree \"$D/ws\" && " + changed("ws"), "ws"},
        {"work tree set to its own folder, by a relative path",
         "git init -q -b main ws && git -C ws config core.worktree .. && " + changed("ws"), "ws"},
        {"work tree set to its own folder, through a link",
         "git init -q -b main ws && ln -s ws ws-link && git -C ws config core.worktree \"$D/ws-link\" && " +
             changed("ws"),
         "ws"},
        {"git folder inside the workspace named by a .git file",
         "git init -q -b main --separate-git-dir \"$D/ws/.store\" ws && echo .store >> ws/.store/info/exclude && " +
             changed("ws"),
         "ws"},
        {"hooks kept in a folder outside, shared with other repositories",
         "mkdir hooks && git init -q -b main ws && rm -rf ws/.git/hooks && ln -s \"$D/hooks\" ws/.git/hooks && " +
             changed("ws"),
         "ws"},
        // git reads nothing through it.
        {"alternates a link that leads nowhere",
         "git init -q -b main ws && ln -s \"$D/nowhere\" ws/.git/objects/info/alternates && " + changed("ws"), "ws"},
        {"HEAD kept as a link, as core.preferSymlinkRefs makes it",
         "git init -q -b main ws && " + changed("ws") +
             " && git -C ws -c core.preferSymlinkRefs=true symbolic-ref HEAD refs/heads/main",
         "ws"},
        // There is no work tree inside the git folder: a staged diff works,
        // the others fail as git fails.
        {"folder inside the git folder", "git init -q -b main ws && " + changed("ws"), "ws", ".git"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path() / "home");
        ASSERT_TRUE(set_up(c.setup));
        workspace.root = std::filesystem::canonical(dir.path() / c.root);
        const auto folder = workspace.root / c.cwd;
        for (const bool staged : {false, true}) {
            SCOPED_TRACE(staged ? "staged" : "unstaged");
            const auto expected = git_output(std::string("--no-pager diff --no-color") + (staged ? " --staged" : ""),
                                             folder);
            const auto outcome = diff(c.cwd, staged);
            if (expected) {
                ASSERT_TRUE(outcome.has_value()) << text(outcome);
                EXPECT_EQ(outcome->content.find("diff")->as_string(), *expected);
            } else {
                EXPECT_THAT(text(outcome), Not(HasSubstr("Access denied")));
            }
        }
        const auto expected = git_output("status --porcelain=v1 -b", folder);
        const auto outcome = status(c.cwd);
        EXPECT_EQ(outcome.has_value(), expected.has_value()) << text(outcome);
    }
}

// git opens what it reads first of a repository and reads it whole before
// anything could stop it: a pipe put there would hold every git call until
// its time ran out, and a file naming a path that is 200 MB long would be
// read whole by every git run. Each is refused at once, named with what it
// is; one that is missing is normal.
TEST_F(GitRepositoryLayout, WhatGitReadsFirstIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::string setup;  // in the test's folder, after a repository in ws
        const char* named;  // from the test's folder
        std::string is;     // what the refusal says of it
        const char* root = "ws";
    };
    const std::string linked = "git -C ws worktree add -q ../wt && ";
    const std::string pipe = "is a named pipe (FIFO), not a regular file";
    const std::string long_file = "is 209715200 bytes, more than the 65536 it may hold";
    const Case cases[] = {
        {".git", "rm -rf ws/.git && mkfifo ws/.git", "ws/.git",
         "is a named pipe (FIFO), not a regular file or a folder"},
        {"HEAD", "rm ws/.git/HEAD && mkfifo ws/.git/HEAD", "ws/.git/HEAD", pipe},
        {"commondir", "mkfifo ws/.git/commondir", "ws/.git/commondir", pipe},
        {"config", "rm ws/.git/config && mkfifo ws/.git/config", "ws/.git/config", pipe},
        {"config.worktree", "mkfifo ws/.git/config.worktree", "ws/.git/config.worktree", pipe},
        {"a linked worktree's gitdir", linked + "rm ws/.git/worktrees/wt/gitdir && mkfifo ws/.git/worktrees/wt/gitdir",
         "ws/.git/worktrees/wt/gitdir", pipe, "wt"},
        {"index", "rm ws/.git/index && mkfifo ws/.git/index", "ws/.git/index", pipe},
        {"packed-refs", "git -C ws pack-refs --all && rm ws/.git/packed-refs && mkfifo ws/.git/packed-refs",
         "ws/.git/packed-refs", pipe},
        {"info/exclude", "rm ws/.git/info/exclude && mkfifo ws/.git/info/exclude", "ws/.git/info/exclude", pipe},
        // A linked worktree reads its own index, and the packed refs and
        // excludes of the common folder it borrows.
        {"a linked worktree's index", linked + "rm ws/.git/worktrees/wt/index && mkfifo ws/.git/worktrees/wt/index",
         "ws/.git/worktrees/wt/index", pipe, "wt"},
        {"packed-refs of the folder a linked worktree borrows", linked + "mkfifo ws/.git/packed-refs",
         "ws/.git/packed-refs", pipe, "wt"},
        {"info/exclude of the folder a linked worktree borrows",
         linked + "rm ws/.git/info/exclude && mkfifo ws/.git/info/exclude", "ws/.git/info/exclude", pipe, "wt"},
        // Sparse: large to git, cheap to make.
        {"a .git file of 200 MB", linked + "truncate -s 200M wt/.git", "wt/.git", long_file, "wt"},
        {"a commondir of 200 MB of NUL bytes", "truncate -s 200M ws/.git/commondir", "ws/.git/commondir", long_file},
        {"a linked worktree's commondir of 200 MB", linked + "truncate -s 200M ws/.git/worktrees/wt/commondir",
         "ws/.git/worktrees/wt/commondir", long_file, "wt"},
        {"a linked worktree's gitdir of 200 MB", linked + "truncate -s 200M ws/.git/worktrees/wt/gitdir",
         "ws/.git/worktrees/wt/gitdir", long_file, "wt"},
        {"a HEAD of 200 MB that starts as git's", "truncate -s 200M ws/.git/HEAD", "ws/.git/HEAD", long_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path() / "home");
        ASSERT_TRUE(set_up("git init -q -b main ws && printf 'x\\n' > ws/x && git -C ws add x && git -C ws commit -qm x && " +
                           c.setup));
        workspace.root = std::filesystem::canonical(dir.path() / c.root);
        const std::string refused = "Execution failed: '" +
                                    (std::filesystem::canonical(dir.path()) / c.named).string() + "' " + c.is +
                                    ": git cannot read the repository";
        const auto start = std::chrono::steady_clock::now();
        for (const auto& answer : turn()) EXPECT_EQ(answer, refused);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    }
}

// A refusal of a path inside the workspace says why git cannot read it,
// never that it lies outside: what an alternates file is, or why it or a
// path git reads cannot be read.
TEST_F(GitRepositoryLayout, ARefusalOfAPathInsideSaysWhy) {
    struct Case {
        const char* name;
        std::string setup;  // in ws, after a repository there
        std::string named;  // from ws
        std::string is;     // what the refusal says of it
    };
    // Refs nested deeper than a path can name: the first path below
    // refs/heads that is PATH_MAX long cannot be looked at.
    const std::string level = "nested-ref-level";
    std::string deep = "refs/heads";
    const auto git_dir = std::filesystem::canonical(dir.path()) / "ws" / ".git";
    while ((git_dir / deep).native().size() < PATH_MAX) deep += "/" + level;
    const Case cases[] = {
        {"alternates a named pipe", "mkfifo .git/objects/info/alternates", ".git/objects/info/alternates",
         "is a named pipe (FIFO), not a regular file"},
        {"alternates a socket",
         "python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "
         ".git/objects/info/alternates",
         ".git/objects/info/alternates", "is a socket, not a regular file"},
        {"alternates of 200 MB", "truncate -s 200M .git/objects/info/alternates", ".git/objects/info/alternates",
         "is 209715200 bytes, more than the 65536 it may hold"},
        {"alternates whose quoting cannot be read", "printf '%s\\n' '\"unterminated' > .git/objects/info/alternates",
         ".git/objects/info/alternates", "holds a quoted path that cannot be read"},
        {"alternates behind a link that loops",
         "rm -rf .git/objects/info && ln -s info .git/objects/info", ".git/objects/info/alternates",
         "cannot be read (Too many levels of symbolic links (os error 40))"},
        {"work tree set to a folder below the one holding .git", "mkdir sub && git config core.worktree ../sub",
         "sub", "is the work tree git would show, not the folder that holds .git"},
        {"refs nested deeper than a path can name",
         "cd .git/refs/heads && python3 -c 'import os\nfor _ in range(" + std::to_string(PATH_MAX / level.size()) +
             "): os.mkdir(\"" + level + "\"); os.chdir(\"" + level + "\")'",
         ".git/" + deep, "cannot be read (File name too long (os error 36))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // rm, unlike remove_all, clears a tree deeper than a path can name.
        ASSERT_TRUE(set_up("rm -rf ws home && mkdir ws home && git init -q -b main ws && printf 'x\\n' > ws/x && "
                           "git -C ws add x && git -C ws commit -qm x && cd ws && " + c.setup));
        const std::string refused = "Execution failed: '" + (workspace.root / c.named).string() + "' " + c.is +
                                    ": git cannot read the repository";
        const auto start = std::chrono::steady_clock::now();
        for (const auto& answer : turn()) EXPECT_EQ(answer, refused);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    }
    ASSERT_TRUE(set_up("rm -rf ws"));
}

// A HEAD link whose target does not start in refs/ is no HEAD of git's:
// the folder holding it is no git folder, to git as to the check, and
// nothing of where the link leads is shown.
TEST_F(GitRepositoryLayout, AHeadLinkGitDoesNotTakeForItsOwnMakesNoRepository) {
    ASSERT_TRUE(set_up(std::string(kOutside) +
                       " && git init -q -b main ws && ln -sf \"$D/outside/.git/refs/heads/main\" ws/.git/HEAD"));
    for (const auto& answer : turn()) {
        EXPECT_EQ(answer, "Not a Git repository: Directory '" + root().string() + "' is not a Git repository");
    }
}

// git says where it reads with one path a line, so a repository one of
// whose paths holds a line break cannot be checked: it is refused naming
// the folder that holds it, never as lying outside the workspace.
TEST_F(GitRepositoryLayout, APathHoldingALineBreakIsNamedAsSuch) {
    const std::string broken = "line\nbreak";
    struct Case {
        const char* name;
        std::string setup;  // in the test's folder, with N naming `broken`
        std::string root;
        std::string cwd;
        std::string named;  // from the test's folder
        // A stand-in git reports a repository other than the one found.
        bool reported_elsewhere = false;
    };
    const std::string committed = " && printf 'x\\n' > \"$N/x\" && git -C \"$N\" add x && git -C \"$N\" commit -qm x";
    const Case cases[] = {
        {"repository in a folder of the workspace", "mkdir ws && git init -q -b main \"ws/$N\"", "ws", broken,
         "ws/" + broken},
        {"folder below the top of such a repository", "mkdir ws && git init -q -b main \"ws/$N\" && mkdir \"ws/$N/sub\"",
         "ws", broken + "/sub", "ws/" + broken},
        {"workspace that is such a repository", "git init -q -b main \"$N\"", broken, ".", broken},
        {"linked worktree of a repository in such a folder",
         "git init -q -b main \"$N\"" + committed + " && git -C \"$N\" worktree add -q ../wt", "wt", ".",
         broken + "/.git/worktrees/wt"},
        {"git reporting another repository at such a path", "git init -q -b main ws", "ws", ".", "ws", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path() / "home");
        ASSERT_TRUE(set_up("N=\"$(printf 'line\\nbreak')\" && " + c.setup));
        // Every query but the one of where git reads goes to the real git.
        const tools::GitProgram git =
            c.reported_elsewhere
                ? tools::GitProgram(fake_git("layout-git", "[ \"$1\" = rev-parse ] && { printf '/else\\nwhere/.git\\n"
                                                           "/else\\nwhere/.git\\n/else\\nwhere\\n'; exit 0; }\nexec '" +
                                                           tools::git_program().value() + "' \"$@\"\n"))
                : tools::git_program();
        workspace.root = std::filesystem::canonical(dir.path() / c.root);
        const std::string at = (std::filesystem::canonical(dir.path()) / c.named).string();
        const std::string refused = std::string("Execution failed: ") +
                                    (c.reported_elsewhere ? "A path of the repository at '" : "'") + at +
                                    "' holds a line break, which git's answer cannot carry: git cannot read the "
                                    "repository";
        EXPECT_EQ(text(tools::run_git_status(workspace, json::Object{{"cwd", c.cwd}}, context(), git)), refused);
        EXPECT_EQ(text(tools::run_git_diff(workspace, json::Object{{"cwd", c.cwd}}, context(), git)), refused);
    }
}

// The repository's configuration may include a file outside the workspace;
// git reads none, so what that file holds reaches no answer.
TEST_F(GitRepositoryLayout, AConfigurationIncludedFromOutsideIsNotRead) {
    if (!tools::git_confinement_available()) GTEST_SKIP() << "the kernel cannot confine the git child";
    constexpr std::string_view kOutsideText = "OUTSIDE_CONFIG_TEXT";
    ASSERT_TRUE(set_up("printf '[core]\\n\\tbigFileThreshold = %s\\n' " + std::string(kOutsideText) +
                       " > outside.cfg && git init -q -b main ws && printf 'x\\n' > ws/x && git -C ws add x && "
                       "git -C ws commit -qm x && printf 'y\\n' >> ws/x && git -C ws config include.path \"$D/outside.cfg\""));
    for (const auto& outcome : {status("."), diff(".", false), diff(".", true)}) {
        EXPECT_THAT(text(outcome), Not(HasSubstr(kOutsideText)));
    }
}

TEST(GitLayout, WhatTheLayoutQueryPrints) {
    struct Case {
        std::string output;
        bool exited_zero;
        std::optional<std::string> work_tree;  // when read
        bool read = true;
    };
    const Case cases[] = {
        {"/r/.git\n/r/.git\n/r\n", true, "/r"},
        // A bare repository: the work tree is asked for last, and git fails there.
        {"/r.git\n/r.git\n", false, std::nullopt},
        {"", false, std::nullopt, false},
        // A path holding a line break cannot be told from the next one.
        {"/r/.git\n/r/.git\n/r\n/x\n", true, std::nullopt, false},
        {"/r/.git\n/r/.git\n/r\nx\n", true, std::nullopt, false},
        {"/r/.git\n/r/.git\n/r", true, std::nullopt, false},
        {"/r/.git\n.git\n/r\n", true, std::nullopt, false},
        {"/r/.git\n/r/.git\n/r\n", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto layout = tools::parse_git_layout(c.output, c.exited_zero);
        ASSERT_EQ(layout.has_value(), c.read);
        if (!layout) continue;
        EXPECT_EQ(layout->git_dir, c.output.substr(0, c.output.find('\n')));
        EXPECT_EQ(layout->work_tree, c.work_tree);
    }
}

}  // namespace
