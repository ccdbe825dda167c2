/*
 * Classifies code points and lower-cases UTF-8 text through ICU. lower_case_into handles ASCII
 * byte by byte and sends other text through a case map kept per thread. If no map can be opened or
 * the conversion fails, the result is the text unchanged, so callers see no error.
 */
#include "attachments/unicode_text.hpp"

#include "platform/ascii.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>

namespace attachments {
namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread: opening one costs more than lowering a chunk.
UCaseMap* thread_case_map() {
    // The initializer runs once per thread, so a failed open leaves that thread with a null map
    // for good; it is not retried.
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
        if (U_FAILURE(status)) opened.reset();
        return opened;
    }();
    return map.get();
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_alphanumeric(char32_t cp) {
    const auto code = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(code);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

void lower_case_into(std::string_view text, std::string& out) {
    // Lowering ASCII keeps its length, so the transform below can write straight into the resized
    // buffer. The text must not be a view into `out`.
    out.resize(text.size());
    if (is_ascii(text)) {
        std::transform(text.begin(), text.end(), out.begin(),
                       platform::ascii_lower);
        return;
    }
    UCaseMap* map = thread_case_map();
    if (map == nullptr) {
        out.assign(text);
        return;
    }
    // Lower-casing seldom changes a text's length; when it grows, ICU says by
    // how much and the second attempt has the room.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                                    static_cast<int32_t>(text.size()), &status);
        // U+0130 takes two bytes and lowers to three: the first call reports overflow with length
        // 3, and the second one fits.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        // A result that fills the buffer exactly sets only a not-terminated warning, which
        // U_FAILURE does not count as a failure.
        if (U_FAILURE(status)) break;
        out.resize(static_cast<std::size_t>(length));
        return;
    }
    out.assign(text);
}

}  // namespace attachments
