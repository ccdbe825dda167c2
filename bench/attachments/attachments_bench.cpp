// Attachment preparation: a 100-page PDF through the extraction worker
// (wall time, and the worker's peak resident memory), and a 10 MB text
// attachment read, verified, chunked, ranked and rendered.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/pdf_fixtures.hpp"
#include "support/sha256_hex.hpp"
#include "support/temp_dir.hpp"
#include "attachments/ingestion.hpp"
#include "attachments/pdf_worker.hpp"
#include "attachments/rendering.hpp"

namespace {

// One more worker run, started by hand so that its own resource usage can be
// collected (ghostscript, which made the PDF, is a child of this process
// too, so the usage of all children would not do).
long worker_peak_rss_kib(const std::filesystem::path& pdf, const std::filesystem::path& dir) {
    // These strings must outlive the execve call, because argv only points into them. They are
    // built before the fork so that the child allocates nothing between fork and execve.
    const std::string agent = VEZ_AGENT_PATH;
    const std::string mode = "--attachment-pdf-worker";
    const std::string input = pdf.string();
    const std::string output = (dir / "measured.json").string();
    char* argv[] = {const_cast<char*>(agent.c_str()), const_cast<char*>(mode.c_str()),
                    const_cast<char*>(input.c_str()), const_cast<char*>(output.c_str()), nullptr};
    // The worker starts with an empty environment and inherits no variables from the benchmark.
    char* envp[] = {nullptr};
    // In the child, execve returns only on failure. It then leaves through _exit, which skips the
    // parent's exit handlers and buffered output, and the parent sees status 127 and returns -1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    // The fork result has to be tested first: wait4 with a pid of -1 would wait for any child. A
    // worker killed by a signal or ending with a nonzero status also gives -1, as its peak would
    // not describe a full extraction.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    // Linux reports this figure in KiB, which is the unit the counter's name carries.
    return usage.ru_maxrss;
}

void BM_HundredPagePdfThroughTheWorker(benchmark::State& state) {
    test_support::TempDir dir("vez-bench-pdf");
    const auto pdf_path = dir.path() / "hundred.pdf";
    if (!test_support::make_pdf(pdf_path, test_support::postscript_numbered_pages(100))) {
        state.SkipWithError("ghostscript could not make the PDF");
        return;
    }
    // The timed runs hand the PDF over as bytes already in memory, while the memory measurement
    // below passes the path of the same file.
    const std::string pdf = test_support::read_bytes(pdf_path);
    attachments::PdfWorkerOptions options;
    options.executable = VEZ_AGENT_PATH;
    options.temp_directory = dir.path();
    for (auto _ : state) {
        auto pages = attachments::run_pdf_worker(pdf, options);
        // The page count is checked in each iteration, so a run that extracts only part of the
        // document ends the benchmark instead of looking fast.
        if (!pages || pages->size() != 100) {
            state.SkipWithError("extraction failed");
            return;
        }
        benchmark::DoNotOptimize(pages);
    }
    // Runs after the loop, so this extra worker adds nothing to the measured time. A failed run
    // shows up as -1.
    state.counters["worker_peak_rss_KiB"] = static_cast<double>(worker_peak_rss_kib(pdf_path, dir.path()));
    state.counters["pdf_bytes"] = static_cast<double>(pdf.size());
}
// The extraction happens in a child process, whose work the CPU time of this process would not
// show; wall time covers it.
BENCHMARK(BM_HundredPagePdfThroughTheWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// Log-like lines of mixed words, so ranking has something to count.
std::string ten_megabytes_of_text() {
    static const std::vector<std::string> words = {"request", "timeout", "port", "connection", "refused", "retry",
                                                   "server",  "client",  "Größe", "handshake", "TLS", "error",
                                                   "warning", "debug",   "8080", "latency"};
    // The fixed seed yields the same sequence in every run, so results from different runs refer
    // to the same text.
    std::mt19937 random(42);
    std::string text;
    // The loop can pass the target by less than one line. A line is at most 12 x 11 + 1 = 133
    // bytes (ten letters of "connection" and a space, twelve times, then the newline), so 200
    // spare bytes rule out a reallocation.
    text.reserve(10'000'000 + 200);
    while (text.size() < 10'000'000) {
        for (int i = 0; i < 12; ++i) {
            text += words[random() % words.size()];
            text += ' ';
        }
        text += '\n';
    }
    // Cuts off the part of the last line beyond the target, so the size is exactly 10,000,000
    // bytes.
    text.resize(10'000'000);
    return text;
}

void BM_PrepareTenMegabyteTextAttachment(benchmark::State& state) {
    test_support::TempDir dir("vez-bench-text");
    const auto folder = dir.path() / "attachments";
    std::filesystem::create_directory(folder);
    const std::string text = ten_megabytes_of_text();
    test_support::write_bytes(folder / "big.log", text);
    // Size and hash are taken from the same string that was written to big.log, so they agree with
    // the stored bytes; a change to the text must go through both.
    const std::vector<protocol::AttachmentReference> references = {
        {"log", "server.log", "text/plain", "big.log", text.size(), test_support::sha256_hex(text)}};
    // Shares client, connection, refused, port, 8080, TLS and handshake with the word list, so the
    // query has matches throughout the text.
    const std::string query = "Why does the client see connection refused on port 8080 after the TLS handshake?";
    const auto storage = attachments::AttachmentStorage::open(dir.path());
    for (auto _ : state) {
        // Reading and processing are repeated in full on each iteration; only the storage, the
        // references and the file itself are reused.
        auto processed = attachments::process_turn_attachments(storage, references, {},
                                                               records::AttachmentProcessingMode::Auto, query, 96'000);
        if (!processed) {
            state.SkipWithError("processing failed");
            return;
        }
        // Rendering is timed together with processing and gets the same limit of 96,000. It
        // dereferences the result, so it must stay below the check.
        auto rendered = attachments::render_attached_files_context(*processed, 96'000);
        benchmark::DoNotOptimize(rendered);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PrepareTenMegabyteTextAttachment)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
