#pragma once
// The child side of PDF extraction: the executable started as
// `<exe> --attachment-pdf-worker <input> <output>` reads the PDF at <input>
// and writes its page texts to <output> as one compact JSON array of
// strings, page 1 first.

#include <expected>
#include <string>

#include "attachments/attachment_error.hpp"

namespace attachments {

inline constexpr std::string_view kPdfWorkerArgument = "--attachment-pdf-worker";
inline constexpr std::size_t kMaxPdfPages = 100;
inline constexpr std::uint64_t kMaxPdfTextBytes = 64ULL * 1024 * 1024;

// Sandboxes this process first (descriptors, no new privileges, seccomp),
// then extracts. Meant to run as the whole life of a worker process.
[[nodiscard]] std::expected<void, AttachmentError> run_pdf_extraction_worker(const std::string& input_path,
                                                                             const std::string& output_path);

}  // namespace attachments
