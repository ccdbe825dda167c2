#pragma once
// The parent side of PDF extraction: the PDF goes to a private temporary
// folder, a child of this executable extracts its text under hard limits,
// and the page texts come back as a JSON array of strings. Whatever the
// child does (crash, hang, grow, write garbage) ends in an AttachmentError;
// this process is not affected.
//
// At most two children run at once in the whole process; a call waits for a
// slot, and the time limit counts from the call, the wait included.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_error.hpp"

namespace attachments {

inline constexpr std::size_t kMaxPdfWorkers = 2;
inline constexpr std::chrono::milliseconds kPdfTimeLimit{15'000};

// Resource limits of the child, set after it is started and before its
// program does anything. An absent limit is left as inherited.
struct WorkerLimits {
    std::optional<std::uint64_t> data_segment_bytes;  // soft and hard
    std::optional<std::uint64_t> file_size_bytes;     // soft and hard
    std::optional<std::uint64_t> cpu_seconds;         // soft; the hard limit is one more
    std::optional<std::uint64_t> open_files;          // soft and hard
    bool no_core_files = true;
};

// 512 MiB of data segment (left out where AddressSanitizer is built in: its
// shadow memory cannot live under such a limit), output files just above
// the text cap, CPU time one second past the wall-clock limit, 32 open
// files, no core files.
[[nodiscard]] WorkerLimits default_worker_limits(std::chrono::milliseconds time_limit);

struct PdfWorkerOptions {
    // The program to start with the worker arguments; empty for this
    // process's own executable.
    std::filesystem::path executable;
    // Where the private temporary folder goes; empty for the system's
    // temporary directory.
    std::filesystem::path temp_directory;
    std::chrono::milliseconds time_limit = kPdfTimeLimit;
    // Absent: default_worker_limits(time_limit).
    std::optional<WorkerLimits> limits;
};

// The page texts, page 1 first; or PdfExtractionFailed, PdfTimeout or
// PdfTextTooLarge.
[[nodiscard]] std::expected<std::vector<std::string>, AttachmentError> run_pdf_worker(
    std::string_view pdf_bytes, const PdfWorkerOptions& options = {});

}  // namespace attachments
