// The process supervisor with real programs: what it captures, how it stops
// a run, and that the whole process group is gone afterwards, verified.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_identity.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"
#include "tools/process_supervisor.hpp"

namespace tools {
void PrintTo(const CapturedText& c, std::ostream* os) {
    *os << "{\"" << c.text << "\", truncated " << c.truncated << ", " << c.original_bytes << " bytes}";
}
}  // namespace tools

namespace {

using namespace std::chrono_literals;
using records::ProcessCleanupState;
using records::ProcessEndCause;
using test_support::child_processes;
using tools::CappedOutput;
using tools::CapturedText;
using tools::SupervisedCommand;
using tools::SupervisionErrorKind;

// Long enough that a hung run is noticed, not a speed goal.
constexpr auto kPatience = 20s;

// Stops a run that a failed assertion would otherwise leave running while
// its future waits for it.
struct StopOnExit {
    std::stop_source& stop;
    ~StopOnExit() { stop.request_stop(); }
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

CapturedText capture(std::uint64_t cap, const std::vector<std::string>& chunks) {
    CappedOutput out(cap);
    for (const auto& chunk : chunks) out.append(std::span<const char>(chunk.data(), chunk.size()));
    return std::move(out).into_captured_text();
}

std::string marker(std::uint64_t omitted) {
    return "\n\n... [omitted " + std::to_string(omitted) + " bytes of output] ...\n\n";
}

TEST(CappedOutput, KeepsEverythingUpToTheCapAndHeadAndTailBeyondIt) {
    EXPECT_EQ(capture(10, {"0123456789"}), (CapturedText{"0123456789", false, 10}));
    EXPECT_EQ(capture(10, {"01234", "56789", "a"}), (CapturedText{"01234" + marker(1) + "6789a", true, 11}));
    // An odd cap gives the extra byte to the tail.
    EXPECT_EQ(capture(3, {"abcdef"}), (CapturedText{"a" + marker(3) + "ef", true, 6}));
    EXPECT_EQ(capture(0, {"abc"}), (CapturedText{marker(3), true, 3}));
    EXPECT_EQ(capture(0, {}), (CapturedText{"", false, 0}));
    // Chunks that wrap the tail's ring keep their order.
    EXPECT_EQ(capture(8, {"ab", "cd", "efg", "hij", "k", "lmnop"}), (CapturedText{"abcd" + marker(8) + "mnop", true, 16}));
}

TEST(CappedOutput, TwoHundredThousandBytesUnderTheCommandCap) {
    std::string text;
    for (int i = 0; i < 200'000; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const auto got = capture(131'072, {text});
    EXPECT_TRUE(got.truncated);
    EXPECT_EQ(got.original_bytes, 200'000U);
    EXPECT_EQ(got.text, text.substr(0, 65'536) + marker(68'928) + text.substr(200'000 - 65'536));
}

TEST(CappedOutput, CutsAtCharacterBoundariesOnlyWhenTruncated) {
    const std::string euro = "\xE2\x82\xAC";
    // Within the cap an invalid byte is replaced, nothing is dropped.
    EXPECT_EQ(capture(10, {"a\xFF" "b"}), (CapturedText{"a\xEF\xBF\xBD" "b", false, 3}));
    // The head stops before an invalid byte; the omitted count grows.
    EXPECT_EQ(capture(8, {"ab\xFF" "defghijkl"}), (CapturedText{"ab" + marker(6) + "ijkl", true, 12}));
    // A character split by the head's end and one split by the tail's start
    // are both left out.
    EXPECT_EQ(capture(6, {"ab" + euro + "xxx" + euro + "yz"}),
              (CapturedText{"ab" + marker(9) + "yz", true, 13}));
}

SupervisedCommand command(std::string program, std::vector<std::string> args, const std::filesystem::path& cwd,
                          std::chrono::milliseconds timeout = 20s) {
    return SupervisedCommand{std::move(program), std::move(args), cwd, {}, timeout, 131'072, 131'072, -1, {},
                             platform::ReadConfinement::unconfined()};
}

class ProcessSupervisor : public ::testing::Test {
protected:
    void TearDown() override {
        const auto left = child_processes();
        EXPECT_TRUE(left.empty()) << "processes left behind:\n" << test_support::describe(left);
    }

    // Runs a shell script; $1 inside it is the temporary folder.
    auto sh(const std::string& script, std::chrono::milliseconds timeout = 20s, std::stop_token cancel = {}) {
        return tools::supervise_process(command("sh", {"-c", script, "sh", dir.path().string()}, dir.path(), timeout),
                                        std::move(cancel));
    }

    // Runs the script on another thread, cancellable through `stop`; it first
    // writes its group id to the file "group".
    std::future<std::expected<tools::SupervisedRun, tools::SupervisionError>> start(const std::string& script) {
        return std::async(std::launch::async, [this, script] {
            return sh("echo $$ > \"$1/group\"; " + script, 60s, stop.get_token());
        });
    }

    static void expect_group_gone(pid_t group) {
        EXPECT_EQ(::kill(-group, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }

    test_support::TempDir dir{"vez-supervisor"};
    std::stop_source stop;
};

TEST_F(ProcessSupervisor, CapturesBothStreamsAndTheExitCode) {
    auto run = sh("printf 'out'; printf 'err' >&2; exit 3");
    ASSERT_TRUE(run.has_value()) << run.error().detail;
    EXPECT_EQ(run->cause, ProcessEndCause::Completed);
    EXPECT_EQ(run->state, ProcessCleanupState::Verified);
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->stdout_text, (CapturedText{"out", false, 3}));
    EXPECT_EQ(run->stderr_text, (CapturedText{"err", false, 3}));
}

TEST_F(ProcessSupervisor, CapsALargeOutputWhileTheProgramRuns) {
    auto run = sh("head -c 300000 /dev/zero | tr '\\0' x >&2; echo done");
    ASSERT_TRUE(run.has_value()) << run.error().detail;
    EXPECT_EQ(run->stdout_text.text, "done\n");
    EXPECT_TRUE(run->stderr_text.truncated);
    EXPECT_EQ(run->stderr_text.original_bytes, 300'000U);
    EXPECT_EQ(run->stderr_text.text, repeat('x', 65'536) + marker(300'000 - 131'072) + repeat('x', 65'536));
}

TEST_F(ProcessSupervisor, AProgramEndedBySignalHasNoExitCodeAndStillCompletes) {
    auto run = sh("kill -9 $$");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->cause, ProcessEndCause::Completed);
    EXPECT_EQ(run->exit_code, std::nullopt);
    EXPECT_EQ(run->state, ProcessCleanupState::Verified);
}

TEST_F(ProcessSupervisor, StartsTheChildClean) {
    // This process ignores SIGPIPE and blocks a signal; the child must not
    // inherit either, nor any descriptor beyond the standard three, and its
    // standard input is empty rather than ours.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

    // grep reads its own masks, which the shell passes on as it got them:
    // the shell's own, read from outside, show every signal blocked while it
    // forks and waits. The shell's descriptors are listed by a command with
    // no pipe or redirection: the shell itself would hold those while `ls`
    // reads its list.
    auto run = sh("grep -E '^Sig(Blk|Ign)' /proc/self/status; echo fds; ls /proc/$$/fd; echo end; cat; "
                  "cut -d' ' -f5 /proc/$$/stat; echo $$");
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_TRUE(run.has_value());
    const auto& out = run->stdout_text.text;
    EXPECT_THAT(out, ::testing::HasSubstr("SigBlk:\t0000000000000000\n"));
    const auto ign = out.substr(out.find("SigIgn:\t") + 8, 16);
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0U) << ign;
    EXPECT_THAT(out, ::testing::HasSubstr("\nfds\n0\n1\n2\nend\n"));
    // Its own process group: the group id is the shell's id.
    const auto lines = out.substr(out.find("end\n") + 4);
    const auto split = lines.find('\n');
    EXPECT_EQ(lines.substr(0, split), lines.substr(split + 1, lines.size() - split - 2));
}

TEST_F(ProcessSupervisor, RunsInTheFolderWithTheEnvironmentOverrides) {
    ::setenv("VEZ_SUPERVISOR_KEPT", "kept", 1);
    ::setenv("VEZ_SUPERVISOR_REPLACED", "old", 1);
    std::filesystem::create_directory(dir.path() / "sub");
    auto cmd = command("sh", {"-c", "pwd; echo $VEZ_SUPERVISOR_KEPT $VEZ_SUPERVISOR_REPLACED $VEZ_SUPERVISOR_NEW"},
                       dir.path() / "sub");
    cmd.env = {{"VEZ_SUPERVISOR_REPLACED", "new"}, {"VEZ_SUPERVISOR_NEW", "added"}};
    auto run = tools::supervise_process(cmd, {});
    ::unsetenv("VEZ_SUPERVISOR_KEPT");
    ::unsetenv("VEZ_SUPERVISOR_REPLACED");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->stdout_text.text,
              std::filesystem::canonical(dir.path() / "sub").string() + "\nkept new added\n");
}

// The program runs nothing until before_start has seen its process, held
// in a group of its own; a refusal there keeps it from ever running.
TEST_F(ProcessSupervisor, RunsNothingBeforeItsStartIsCleared) {
    const auto marker = dir.path() / "ran";
    auto cmd = command("touch", {marker.string()}, dir.path());
    const auto executable = [](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    };
    bool held = false;
    bool ran_already = true;
    cmd.before_start = [&](pid_t pid) -> std::expected<void, std::string> {
        const auto stat = platform::read_process_stat(pid);
        held = stat && stat->process_group == pid && executable(pid) == executable(::getpid());
        ran_already = std::filesystem::exists(marker);
        return {};
    };
    auto run = tools::supervise_process(cmd, {});
    ASSERT_TRUE(run.has_value()) << run.error().detail;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_TRUE(held);
    EXPECT_FALSE(ran_already);
    EXPECT_TRUE(std::filesystem::exists(marker));

    std::filesystem::remove(marker);
    cmd.before_start = [](pid_t) -> std::expected<void, std::string> { return std::unexpected("not recorded"); };
    run = tools::supervise_process(cmd, {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, SupervisionErrorKind::SpawnFailed);
    EXPECT_EQ(run.error().detail, "not recorded");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessSupervisor, AMissingProgramFailsToSpawn) {
    auto run = tools::supervise_process(command("vez-no-such-program", {}, dir.path()), {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, SupervisionErrorKind::SpawnFailed);
    EXPECT_EQ(run.error().detail, "No such file or directory (os error 2)");
}

TEST_F(ProcessSupervisor, AZeroTimeLimitStopsTheProgramAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    auto run = sh("sleep 30", 0ms);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->cause, ProcessEndCause::Timeout);
    EXPECT_EQ(run->state, ProcessCleanupState::Verified);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The whole group goes, also members that ignore SIGTERM: the shell, a
// background child and the foreground sleep all inherit the ignored signal.
TEST_F(ProcessSupervisor, TimeoutKillsTheWholeGroupIncludingMembersThatIgnoreSigterm) {
    // The limit leaves the shell ample time to write its group id first.
    auto run = sh("trap '' TERM; echo $$ > \"$1/group\"; sleep 30 & sleep 30", 2s);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->cause, ProcessEndCause::Timeout);
    EXPECT_EQ(run->state, ProcessCleanupState::Verified);
    auto group = test_support::wait_for_pid_file(dir.path() / "group", 0ms);
    ASSERT_TRUE(group.has_value());
    expect_group_gone(*group);
}

TEST_F(ProcessSupervisor, CancellationStopsARunningProgram) {
    auto running = start("sleep 30 & sleep 30");
    const StopOnExit stop_on_failure{stop};
    auto group = test_support::wait_for_pid_file(dir.path() / "group");
    ASSERT_TRUE(group.has_value());
    stop.request_stop();
    ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready);
    auto run = running.get();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->cause, ProcessEndCause::Cancelled);
    EXPECT_EQ(run->state, ProcessCleanupState::Verified);
    expect_group_gone(*group);
}

TEST_F(ProcessSupervisor, ACancellationAlreadyRequestedWinsOverAnExit) {
    stop.request_stop();
    auto run = sh("exit 0", 20s, stop.get_token());
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->cause, ProcessEndCause::Cancelled);
    EXPECT_EQ(run->state, ProcessCleanupState::Verified);
}

// After the program exits, what it left in its group is swept: a plain
// background child by SIGTERM, one that ignores SIGTERM by SIGKILL.
TEST_F(ProcessSupervisor, SweepsBackgroundChildrenLeftInTheGroup) {
    for (const std::string trap : {"", "trap '' TERM; "}) {
        SCOPED_TRACE(trap);
        auto run = sh(trap + "echo $$ > \"$1/group\"; sleep 30 & echo started");
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->cause, ProcessEndCause::Completed);
        EXPECT_EQ(run->exit_code, 0);
        EXPECT_EQ(run->state, ProcessCleanupState::Verified);
        EXPECT_EQ(run->stdout_text.text, "started\n");
        auto group = test_support::wait_for_pid_file(dir.path() / "group", 0ms);
        ASSERT_TRUE(group.has_value());
        expect_group_gone(*group);
    }
}

// A child that moved to a session of its own is outside the group, so the
// sweep finds the group gone; but it holds the pipes open, the outputs never
// end, and the run cannot be verified.
TEST_F(ProcessSupervisor, AChildThatEscapedTheGroupLeavesTheCleanupUnknown) {
    auto run = sh("setsid sh -c 'echo $$ > \"$1/escaped\"; exec sleep 30' sh \"$1\" & "
                  "while [ ! -s \"$1/escaped\" ]; do sleep 0.01; done; echo visible");
    auto escaped = test_support::wait_for_pid_file(dir.path() / "escaped", 0ms);
    ASSERT_TRUE(escaped.has_value());
    ::kill(*escaped, SIGKILL);
    ::waitpid(*escaped, nullptr, 0);  // an orphan of ours, as we are a subreaper

    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->cause, ProcessEndCause::Completed);
    EXPECT_EQ(run->state, ProcessCleanupState::Unknown);
    EXPECT_EQ(run->stdout_text, CapturedText{});
    EXPECT_EQ(run->stderr_text, CapturedText{});
}

// A child that left the group (setsid) and let go of the pipes is out of the
// sweep's reach and may outlive the run by far. As an orphan it comes to
// this process, and when it ends it must not stay a zombie here. Meanwhile a
// run that is waiting for its own program still gets that program's status.
TEST_F(ProcessSupervisor, AnEscapedChildThatEndsLaterIsReapedWhileOtherRunsKeepTheirStatus) {
    auto other = std::async(std::launch::async, [this] { return sh("sleep 0.6; exit 7"); });
    // The program waits until the child has left, so the sweep cannot catch
    // it still in the group.
    auto run = sh("setsid sh -c 'echo $$ > \"$1/escaped\"; exec sleep 0.3' sh \"$1\" </dev/null >/dev/null 2>&1 & "
                  "while [ ! -s \"$1/escaped\" ]; do sleep 0.01; done");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->state, ProcessCleanupState::Verified);
    auto escaped = test_support::wait_for_pid_file(dir.path() / "escaped");
    ASSERT_TRUE(escaped.has_value());

    // Once it has ended it is either collected or a zombie of ours; only the
    // patience bounds a failing run.
    const auto is_our_child = [pid = *escaped] {
        const auto stat = test_support::read_proc_stat(pid);
        return stat && stat->second == ::getpid();
    };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (is_our_child() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(is_our_child()) << test_support::describe(child_processes());

    auto waited = other.get();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->cause, ProcessEndCause::Completed);
    EXPECT_EQ(waited->exit_code, 7);
}

// A zombie that joined the group from outside and whose parent never reaps
// it survives SIGKILL: the group stays, and the run says so.
TEST_F(ProcessSupervisor, AMemberThatCannotBeKilledLeavesTheCleanupIncomplete) {
    auto running = start("sleep 30");
    const StopOnExit stop_on_failure{stop};
    auto group = test_support::wait_for_pid_file(dir.path() / "group");
    ASSERT_TRUE(group.has_value());
    // The helper puts a sleep into the group, reports it, and leaves it
    // unreaped until its standard input closes.
    const auto helper_script = dir.path() / "helper.py";
    std::ofstream(helper_script) << "import os, sys\n"
                                    "pid = os.posix_spawnp('sleep', ['sleep', '30'], os.environ, setpgroup=int(sys.argv[1]))\n"
                                    "print(pid, flush=True)\n"
                                    "sys.stdin.read()\n"
                                    "os.waitpid(pid, 0)\n";
    FILE* helper_stdin = ::popen(("python3 " + helper_script.string() + " " + std::to_string(*group) + " > " +
                                  (dir.path() / "member").string())
                                     .c_str(),
                                 "w");
    ASSERT_NE(helper_stdin, nullptr);
    auto member = test_support::wait_for_pid_file(dir.path() / "member");
    ASSERT_TRUE(member.has_value());

    stop.request_stop();
    ASSERT_EQ(running.wait_for(kPatience), std::future_status::ready);
    auto run = running.get();
    ::pclose(helper_stdin);  // the helper reaps its zombie and ends

    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->cause, ProcessEndCause::Cancelled);
    EXPECT_EQ(run->state, ProcessCleanupState::Incomplete);
}

}  // namespace
