#pragma once
// The plain C boundary between the PDF extraction worker and the module
// that holds the PDF library. The module is opened only inside the worker
// child, so the agent process itself never maps the PDF parser.

#include <cstddef>

// Installed next to the executable.
#define VEZ_PDF_TEXT_MODULE_FILE "vedidur-eriza-vadir-pdf-text.so"
#define VEZ_PDF_TEXT_ENTRY "vez_pdf_extract_pages"

extern "C" {

enum VezPdfStatus {
    VEZ_PDF_OK = 0,
    VEZ_PDF_UNREADABLE = 1,      // not a PDF it can read, locked, or a page failed
    VEZ_PDF_TOO_MANY_PAGES = 2,  // more pages than the caller allows
    VEZ_PDF_STOPPED = 3,         // the sink asked to stop
};

// Receives one page's UTF-8 text; a non-zero return stops the extraction.
typedef int (*vez_pdf_page_sink)(void* context, const char* text, std::size_t length);

// Parses the document from its bytes and hands the text of every page to
// `sink`, in page order, after checking the page count against `max_pages`.
typedef int (*vez_pdf_extract_pages_fn)(const char* data, std::size_t size, std::size_t max_pages,
                                        vez_pdf_page_sink sink, void* context);
}
