// Attachment preparation: a 100-page PDF through the extraction worker
// (wall time, and the worker's peak resident memory), and a 10 MB text
// attachment read, verified, chunked, ranked and rendered.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../../tests/support/pdf_fixtures.hpp"
#include "../../tests/support/sha256_hex.hpp"
#include "../../tests/support/temp_dir.hpp"
#include "attachments/ingestion.hpp"
#include "attachments/pdf_worker.hpp"
#include "attachments/rendering.hpp"

namespace {

void BM_HundredPagePdfThroughTheWorker(benchmark::State& state) {
    test_support::TempDir dir("vez-bench-pdf");
    const auto pdf_path = dir.path() / "hundred.pdf";
    if (!test_support::make_pdf(pdf_path, test_support::postscript_numbered_pages(100))) {
        state.SkipWithError("ghostscript could not make the PDF");
        return;
    }
    const std::string pdf = test_support::read_bytes(pdf_path);
    attachments::PdfWorkerOptions options;
    options.executable = VEZ_AGENT_PATH;
    options.temp_directory = dir.path();
    for (auto _ : state) {
        auto pages = attachments::run_pdf_worker(pdf, options);
        if (!pages || pages->size() != 100) {
            state.SkipWithError("extraction failed");
            return;
        }
        benchmark::DoNotOptimize(pages);
    }
    // The largest resident set of any child reaped so far: the workers are
    // this process's only children.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    state.counters["worker_peak_rss_KiB"] = static_cast<double>(children.ru_maxrss);
    state.counters["pdf_bytes"] = static_cast<double>(pdf.size());
}
BENCHMARK(BM_HundredPagePdfThroughTheWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// Log-like lines of mixed words, so ranking has something to count.
std::string ten_megabytes_of_text() {
    static const std::vector<std::string> words = {"request", "timeout", "port", "connection", "refused", "retry",
                                                   "server",  "client",  "Größe", "handshake", "TLS", "error",
                                                   "warning", "debug",   "8080", "latency"};
    std::mt19937 random(42);
    std::string text;
    text.reserve(10'000'000 + 200);
    while (text.size() < 10'000'000) {
        for (int i = 0; i < 12; ++i) {
            text += words[random() % words.size()];
            text += ' ';
        }
        text += '\n';
    }
    text.resize(10'000'000);
    return text;
}

void BM_PrepareTenMegabyteTextAttachment(benchmark::State& state) {
    test_support::TempDir dir("vez-bench-text");
    const auto folder = dir.path() / "attachments";
    std::filesystem::create_directory(folder);
    const std::string text = ten_megabytes_of_text();
    test_support::write_bytes(folder / "big.log", text);
    const std::vector<protocol::AttachmentReference> references = {
        {"log", "server.log", "text/plain", "big.log", text.size(), test_support::sha256_hex(text)}};
    const std::string query = "Why does the client see connection refused on port 8080 after the TLS handshake?";
    for (auto _ : state) {
        auto processed = attachments::process_turn_attachments(folder, references, {},
                                                               records::AttachmentProcessingMode::Auto, query, 96'000);
        if (!processed) {
            state.SkipWithError("processing failed");
            return;
        }
        auto rendered = attachments::render_attached_files_context(*processed, 96'000);
        benchmark::DoNotOptimize(rendered);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PrepareTenMegabyteTextAttachment)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
