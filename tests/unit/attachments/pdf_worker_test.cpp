// The parent side of PDF extraction against stand-in workers (shell
// scripts): output handling, hangs, crashes, the limits the worker starts
// under, the two-worker cap and the temporary files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "attachments/pdf_worker.hpp"
#include "support/child_processes.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using attachments::AttachmentError;
using attachments::PdfWorkerOptions;
using namespace std::chrono_literals;

// Runs attachments::run_pdf_worker against small shell scripts that take the place of the real
// worker. Each test builds its options, mostly with script(), passes them to the call, and checks
// the pages or the error that come back. Scripts report to the tests through marker files in the
// fixture's folder, reached as $D, while temp_ below it is given to run_pdf_worker for its
// temporary files, so several tests end by checking that it is empty again. temp_ is built from
// dir_, so dir_ has to be declared first.
class PdfWorkerParent : public ::testing::Test {
protected:
    test_support::TempDir dir_{"vez-pdfw"};
    std::filesystem::path temp_ = dir_.path() / "tmp";

    void SetUp() override { std::filesystem::create_directory(temp_); }

    // A worker script; $2 is the input path and $3 the output path.
    PdfWorkerOptions script(const std::string& name, const std::string& body,
                            std::chrono::milliseconds limit = 5s) {
        const auto path = dir_.path() / name;
        // The preamble sets PATH itself because the worker starts with next to no environment, as
        // the limits test checks, and D because the arguments do not tell the script where the
        // test's folder is. The folder's path stands in single quotes, so it must not contain one.
        test_support::write_bytes(path, "#!/bin/sh\nPATH=/usr/bin:/bin\nD='" + dir_.path().string() + "'\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        PdfWorkerOptions options;
        options.executable = path;
        options.temp_directory = temp_;
        options.time_limit = limit;
        options.limits = attachments::WorkerLimits{};
        return options;
    }

    // Scripts and markers lie beside this folder, not in it, so anything found here was left over
    // by a run.
    [[nodiscard]] bool temp_is_empty() const { return std::filesystem::is_empty(temp_); }
};

TEST_F(PdfWorkerParent, ReadsThePagesTheWorkerWrote) {
    const auto options = script("ok.sh",
                                "[ \"$1\" = --attachment-pdf-worker ] || exit 3\n"
                                "cmp -s \"$2\" \"$D/expected.pdf\" || exit 4\n"
                                "printf '[\"one\",\"\",\"three \\\\u00e9\"]' > \"$3\"\n");
    test_support::write_bytes(dir_.path() / "expected.pdf", "%PDF-1.4 bytes");
    auto pages = attachments::run_pdf_worker("%PDF-1.4 bytes", options);
    ASSERT_TRUE(pages) << attachments::to_string(pages.error());
    EXPECT_EQ(*pages, (std::vector<std::string>{"one", "", "three \xC3\xA9"}));
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(PdfWorkerParent, BadOutputAndFailedWorkers) {
    struct Case {
        const char* what;
        std::string body;
    };
    // The last two bodies write a valid list and then fail, so good output counts only when the
    // worker also ended well. The FIFO has no writer, and simply opening it to read would block.
    // The octal 377 becomes the byte FF, which no UTF-8 text contains.
    const std::vector<Case> cases = {
        {"an object", "printf '{\"a\":\"b\"}' > \"$3\"\n"},
        {"a number in the array", "printf '[\"a\",1]' > \"$3\"\n"},
        {"trailing content", "printf '[\"a\"] x' > \"$3\"\n"},
        {"invalid UTF-8", "printf '[\"\\377\"]' > \"$3\"\n"},
        {"no output file", "exit 0\n"},
        {"output that is a link", "ln -s /etc/passwd \"$3\"\n"},
        {"output that is a FIFO", "mkfifo \"$3\"\n"},
        {"a non-zero exit", "printf '[\"a\"]' > \"$3\"\nexit 1\n"},
        {"a crash", "printf '[\"a\"]' > \"$3\"\nkill -SEGV $$\n"},
    };
    for (const auto& c : cases) {
        auto result = attachments::run_pdf_worker("%PDF-", script("bad.sh", c.body));
        // error() may only be read when there is no value, so a case that wrongly succeeds ends
        // the test here.
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), AttachmentError::PdfExtractionFailed) << c.what;
        EXPECT_TRUE(temp_is_empty()) << c.what;
        std::filesystem::remove(dir_.path() / "bad.sh");
    }
    PdfWorkerOptions missing;
    // A worker that cannot be started gives the same error as one that ran and failed, and leaves
    // no files either.
    missing.executable = dir_.path() / "no-such-worker";
    missing.temp_directory = temp_;
    EXPECT_EQ(attachments::run_pdf_worker("%PDF-", missing).error(), AttachmentError::PdfExtractionFailed);
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(PdfWorkerParent, OutputAboveSixtyFourMebibytesIsTooLarge) {
    // 67,108,865 is 64 × 1024 × 1024 + 1, one byte past the bound. The file holds only zero bytes,
    // which are no JSON, so its size has to be judged before its text; otherwise the error would
    // be PdfExtractionFailed.
    const auto options = script("big.sh", "truncate -s 67108865 \"$3\"\n");
    EXPECT_EQ(attachments::run_pdf_worker("%PDF-", options).error(), AttachmentError::PdfTextTooLarge);
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(PdfWorkerParent, AHangingWorkerIsKilledAtTheLimit) {
    // exec lets sleep take over the shell's process, so the pid written just before is that of the
    // process that hangs.
    const auto options = script("hang.sh", "echo $$ > \"$D/pid\"\nexec sleep 60\n", 500ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(attachments::run_pdf_worker("%PDF-", options).error(), AttachmentError::PdfTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // On a loaded machine the limit can strike before the script wrote its
    // pid; then there is no process to look for.
    std::ifstream pid_file(dir_.path() / "pid");
    if (int pid = 0; pid_file >> pid) {
        // Signal 0 sends nothing and only asks whether the pid exists. A killed process that
        // nobody waited for still exists, so this also requires that the worker was reaped.
        EXPECT_NE(::kill(pid, 0), 0) << "the worker was left running";
    }
    EXPECT_TRUE(test_support::child_processes().empty()) << test_support::describe(test_support::child_processes());
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(PdfWorkerParent, WorkerStartsUnderItsLimitsWithNothingInherited) {
    // grep reads its own status file, which works because the no_new_privs flag passes on to child
    // processes; exit 5 makes a missing flag fail the run.
    auto options = script("limits.sh",
                          "printf '[\"%s %s %s %s %s\",\"%s\",\"%s\"]' \"$(ulimit -d)\" \"$(ulimit -f)\" "
                          "\"$(ulimit -t)\" \"$(ulimit -n)\" \"$(ulimit -c)\" \"$(env | wc -l)\" "
                          "\"$(ls /proc/self/fd | wc -l)\" > \"$3\"\n"
                          "grep -q '^NoNewPrivs:[[:space:]]*1' /proc/self/status || exit 5\n");
    options.limits = attachments::default_worker_limits(15s);
    // Fixes the figure expected below: 512 × 1024 = 524,288 KiB. The 16 in the same text is the
    // processor time in seconds that the 15 s limit leads to.
    options.limits->data_segment_bytes = 512ULL * 1024 * 1024;
    auto pages = attachments::run_pdf_worker("%PDF-", options);
    ASSERT_TRUE(pages) << attachments::to_string(pages.error());
    ASSERT_EQ(pages->size(), 3U);
    // The shell reports the data limit in KiB (512 MiB) and the file size in
    // 512-byte blocks (64 MiB + 64 KiB).
    EXPECT_EQ((*pages)[0], "524288 131200 16 32 0");
    // `env` itself adds PWD, and the shell's own variables; nothing of ours.
    EXPECT_LE(std::stoi((*pages)[1]), 3);
    // Standard streams, and the descriptor `ls` opens to read the folder.
    EXPECT_LE(std::stoi((*pages)[2]), 4);
}

TEST_F(PdfWorkerParent, NeverMoreThanTwoWorkersAtOnce) {
    // Each worker marks itself running, records how many are, and lingers.
    const auto options = script("busy.sh",
                                "mkdir \"$D/running.$$\"\n"
                                "ls -d \"$D\"/running.* | wc -l >> \"$D/counts\"\n"
                                "sleep 0.3\n"
                                "rmdir \"$D/running.$$\"\n"
                                "printf '[\"x\"]' > \"$3\"\n");
    // launch::async is needed because deferred calls would run one after another at get(). The
    // lambdas hold options by reference; it is declared before the futures, whose destructors wait
    // for the threads, so it outlives them.
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 5; ++i) {
        calls.push_back(std::async(std::launch::async,
                                   [&] { return attachments::run_pdf_worker("%PDF-", options).has_value(); }));
    }
    for (auto& call : calls) EXPECT_TRUE(call.get());
    std::ifstream counts(dir_.path() / "counts");
    int most = 0;
    // A worker counts itself, so each line is at least 1, and a maximum of 0 would mean that none
    // reported. Five workers, two at a time, need three rounds of 0.3 s, well within the default 5
    // s.
    for (int count = 0; counts >> count;) most = std::max(most, count);
    EXPECT_GE(most, 1);
    EXPECT_LE(most, 2);
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(PdfWorkerParent, AWaitForASlotCountsAgainstTheLimit) {
    const auto hang = script("hold.sh", "exec sleep 60\n", 1500ms);
    std::vector<std::future<AttachmentError>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::async(std::launch::async,
                                     [&] { return attachments::run_pdf_worker("%PDF-", hang).error(); }));
    }
    // Give both holders time to take their slots.
    std::this_thread::sleep_for(300ms);
    // This call starts about 300 ms in and gives up 300 ms later, at about 600 ms, while the
    // holders keep both slots until their limit at 1500 ms. The marker file would show that the
    // script ran after all.
    const auto third = script("third.sh", "touch \"$D/third-started\"\nprintf '[\"x\"]' > \"$3\"\n", 300ms);
    EXPECT_EQ(attachments::run_pdf_worker("%PDF-", third).error(), AttachmentError::PdfTimeout);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "third-started"));
    for (auto& holder : holders) EXPECT_EQ(holder.get(), AttachmentError::PdfTimeout);
}

}  // namespace
