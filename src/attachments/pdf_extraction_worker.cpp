/*
 * Reads a PDF, has a separately loaded module take out its page texts, and writes them as one JSON
 * array. Inherited descriptors are closed and system calls restricted before the input is opened,
 * so the PDF library is both loaded and run under the restriction. The first failing step hands
 * its AttachmentError up, so the output file is opened only once extraction and the final size
 * check have passed.
 */
#include "attachments/pdf_extraction_worker.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "attachments/pdf_text_module.hpp"
#include "attachments/validation.hpp"
#include "attachments/whole_file.hpp"
#include "attachments/worker_sandbox.hpp"
#include "json/json.hpp"
#include "json/utf8.hpp"
#include "platform/open_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

namespace attachments {
namespace {

using Failure = std::unexpected<AttachmentError>;

// Reached by the C callback through its void pointer. The too_large flag lets extract_pages tell a
// stop over size from any other VEZ_PDF_STOPPED.
struct PageCollector {
    std::vector<std::string> pages;
    std::uint64_t bytes = 0;
    bool too_large = false;
};

int collect_page(void* context, const char* text, std::size_t length) {
    auto& collector = *static_cast<PageCollector*>(context);
    collector.bytes += length;
    // The total over all pages is checked before the page is copied; exactly 64 MiB passes, one
    // byte more stops the module.
    if (collector.bytes > kMaxPdfTextBytes) {
        collector.too_large = true;
        return 1;
    }
    const std::string_view page(text, length);
    collector.pages.push_back(json::is_valid_utf8(page) ? std::string(page) : json::to_utf8_lossy(page));
    return 0;
}

std::expected<std::string, AttachmentError> read_input(const std::string& path) {
    auto bytes = read_whole_file(path, kMaxAttachmentFileBytes);
    if (bytes) return std::move(*bytes);
    return Failure(bytes.error() == WholeFileError::TooLarge ? AttachmentError::FileTooLarge
                                                             : AttachmentError::PdfExtractionFailed);
}

// Empty when the link cannot be read, which extract_pages reports as PdfExtractionFailed.
std::filesystem::path module_path() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return executable.parent_path() / VEZ_PDF_TEXT_MODULE_FILE;
}

std::expected<std::vector<std::string>, AttachmentError> extract_pages(const std::string& pdf) {
    const auto path = module_path();
    if (path.empty()) return Failure(AttachmentError::PdfExtractionFailed);
    // Kept open until the process ends: the worker does nothing else.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves function symbols at load, so a missing one shows here as null and not in
    // the middle of a document.
    if (module == nullptr) return Failure(AttachmentError::PdfExtractionFailed);
    const auto extract = reinterpret_cast<vez_pdf_extract_pages_fn>(::dlsym(module, VEZ_PDF_TEXT_ENTRY));
    if (extract == nullptr) return Failure(AttachmentError::PdfExtractionFailed);

    PageCollector collector;
    switch (extract(pdf.data(), pdf.size(), kMaxPdfPages, collect_page, &collector)) {
        case VEZ_PDF_OK:
            return std::move(collector.pages);
        case VEZ_PDF_TOO_MANY_PAGES:
            return Failure(AttachmentError::PdfTooManyPages);
        case VEZ_PDF_STOPPED:
            if (collector.too_large) return Failure(AttachmentError::PdfTextTooLarge);
            return Failure(AttachmentError::PdfExtractionFailed);
        default:
            return Failure(AttachmentError::PdfExtractionFailed);
    }
}

std::expected<void, AttachmentError> write_output(const std::string& path, std::string_view text) {
    platform::UniqueFd file = platform::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!file) return Failure(AttachmentError::PdfExtractionFailed);
    if (!platform::write_all(file.get(), text)) return Failure(AttachmentError::PdfExtractionFailed);
    // Releasing first keeps the destructor from closing the descriptor again, and close can still
    // report a write error.
    if (::close(file.release()) != 0) return Failure(AttachmentError::PdfExtractionFailed);
    return {};
}

}  // namespace

std::expected<void, AttachmentError> run_pdf_extraction_worker(const std::string& input_path,
                                                               const std::string& output_path) {
    close_inherited_descriptors();
    if (!restrict_worker_syscalls()) return Failure(AttachmentError::PdfExtractionFailed);

    auto pdf = read_input(input_path);
    if (!pdf) return Failure(pdf.error());
    auto pages = extract_pages(*pdf);
    if (!pages) return Failure(pages.error());
    const std::string output = json::write_compact(*pages);
    // Checked again because JSON adds bytes: each newline in a page takes two as an escape,
    // besides quotes and commas, so text within the collector's limit can exceed it here.
    if (output.size() > kMaxPdfTextBytes) return Failure(AttachmentError::PdfTextTooLarge);
    return write_output(output_path, output);
}

}  // namespace attachments
