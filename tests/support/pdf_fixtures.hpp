#pragma once
// PDF files for the attachment tests and benchmarks, made on the spot with
// ghostscript (ps2pdf, installed for tests by scripts/install-deps) from a
// few lines of PostScript, so no binary fixture is kept in the tree.

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_processes.hpp"
#include "support/files.hpp"

namespace test_support {

// One page per entry of `pages`; an empty entry is a blank page. Text is
// ASCII without parentheses or backslashes.
inline std::string postscript_pages(const std::vector<std::string>& pages) {
    std::string ps = "%!PS\n/Helvetica findfont 12 scalefont setfont\n";
    for (const auto& text : pages) {
        if (!text.empty()) ps += "72 700 moveto (" + text + ") show\n";
        ps += "showpage\n";
    }
    return ps;
}

// `count` pages, each saying "Page <n> of the report mentions port <n>.".
inline std::string postscript_numbered_pages(int count) {
    return "%!PS\n/Helvetica findfont 12 scalefont setfont\n1 1 " + std::to_string(count) +
           " { /n exch def 72 700 moveto (Page ) show n 10 string cvs show"
           " ( of the report mentions port ) show n 10 string cvs show (.) show showpage } for\n";
}

// Converts PostScript to PDF; `extra` goes to ghostscript before the input
// (for example passwords). True when the PDF was written.
inline bool make_pdf(const std::filesystem::path& pdf, const std::string& postscript, const std::string& extra = "") {
    const auto source = pdf.string() + ".ps";
    write_bytes(source, postscript);
    const std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite " + extra + " -sOutputFile='" +
                                pdf.string() + "' '" + source + "' >/dev/null 2>&1";
    const bool made = run_shell(command) == 0 && std::filesystem::exists(pdf);
    std::filesystem::remove(source);
    return made;
}

}  // namespace test_support
