// The PDF text module: poppler-cpp behind the plain C entry of
// attachments/pdf_text_module.hpp. Loaded only by the extraction worker.

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <string>

#include "attachments/pdf_text_module.hpp"

namespace {

void ignore_message(const std::string& /*message*/, void* /*closure*/) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vez_pdf_extract_pages(const char* data, std::size_t size,
                                                                             std::size_t max_pages,
                                                                             vez_pdf_page_sink sink, void* context) {
    try {
        // Poppler reports every damaged object on standard error otherwise.
        poppler::set_debug_error_function(ignore_message, nullptr);
        if (size > static_cast<std::size_t>(INT_MAX)) return VEZ_PDF_UNREADABLE;
        std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(data, static_cast<int>(size)));
        if (!document) return VEZ_PDF_UNREADABLE;
        // A locked document crashes the page tree calls; nothing else may be
        // asked of it.
        if (document->is_locked()) return VEZ_PDF_UNREADABLE;
        const int pages = document->pages();
        if (pages < 0) return VEZ_PDF_UNREADABLE;
        if (static_cast<std::size_t>(pages) > max_pages) return VEZ_PDF_TOO_MANY_PAGES;
        for (int index = 0; index < pages; ++index) {
            std::unique_ptr<poppler::page> page(document->create_page(index));
            if (!page) return VEZ_PDF_UNREADABLE;
            poppler::byte_array text = page->text().to_utf8();
            std::size_t length = text.size();
            // Every page's text ends with a form feed; it separates pages,
            // which the caller keeps apart anyway.
            if (length > 0 && text[length - 1] == '\f') --length;
            if (sink(context, text.data(), length) != 0) return VEZ_PDF_STOPPED;
        }
        return VEZ_PDF_OK;
    } catch (...) {
        return VEZ_PDF_UNREADABLE;
    }
}
