/*
 * Gives the shared text, search, file and JSON helpers their behaviour. The two functions that
 * limit text by characters step through it with one walker, which first swaps malformed input for
 * a repaired copy, so the character decoder meets only valid UTF-8. The literal search instead
 * works on raw bytes and keeps its progress in the caller's window object, so repeated calls
 * continue where the last one stopped.
 */
#include "records/text_helpers.hpp"

#include <algorithm>
#include <utility>


#include "json/utf8.hpp"
#include "platform/read_all.hpp"

namespace records {

namespace {

// Walks valid UTF-8 one character at a time. Texts that are not valid UTF-8
// are walked as their lossy copy, which the walker then owns.
class CharWalker {
public:
    // Valid text is viewed in place, so the caller's bytes must outlive the walker.
    explicit CharWalker(std::string_view text) : text_(text) {
        if (!json::is_valid_utf8(text)) {
            lossy_ = json::to_utf8_lossy(text);
            text_ = lossy_;
        }
    }
    // After a repair text_ points into this object's own lossy_; a member-wise copy would still
    // view the source's buffer.
    CharWalker(const CharWalker&) = delete;
    CharWalker& operator=(const CharWalker&) = delete;

    [[nodiscard]] bool done() const { return pos_ >= text_.size(); }
    [[nodiscard]] std::size_t offset() const { return pos_; }
    [[nodiscard]] std::string_view text() const { return text_; }

    // The next character's bytes; the walker moves past them.
    std::string_view next(char32_t& cp) {
        const std::size_t start = pos_;
        cp = json::next_code_point(text_, pos_);
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    std::string lossy_;
    std::size_t pos_ = 0;
};

bool is_label_breaking(char32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == U'[' || cp == U']';
}

}  // namespace

std::string sanitize_label_text(std::string_view text, std::size_t limit) {
    std::string out;
    CharWalker walker(text);
    std::size_t kept = 0;
    while (kept < limit && !walker.done()) {
        char32_t cp = 0;
        const std::string_view bytes = walker.next(cp);
        // Skipping before the count is raised means "[a]b" with limit 2 gives "ab".
        if (is_label_breaking(cp)) continue;
        out += bytes;
        ++kept;
    }
    return out;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
    CharWalker walker(text);
    for (std::size_t n = 0; n < limit && !walker.done(); ++n) {
        char32_t cp = 0;
        walker.next(cp);
    }
    // The offset counts bytes of the walker's text, which may be the repaired copy, so the cut
    // must not be made in the parameter.
    return std::string(walker.text().substr(0, walker.offset()));
}

std::string string_from_chars(std::span<const char32_t> chars) {
    std::string out;
    out.reserve(chars.size());
    for (const char32_t cp : chars) {
        const bool scalar = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        json::append_utf8(out, scalar ? cp : U'\uFFFD');
    }
    return out;
}

bool find_next_literal_window(LiteralWindows& windows, std::string_view needle) {
    // One past the end, because an empty needle still has a window at position size(); only beyond
    // that does windows_left() give 0 for every window length.
    const std::size_t exhausted = windows.haystack_.size() + 1;
    if (needle.size() != windows.window_length_ || windows.windows_left() == 0) {
        windows.position_ = exhausted;
        return false;
    }
    const std::size_t found = windows.haystack_.find(needle, windows.position_);
    if (found == std::string_view::npos) {
        windows.position_ = exhausted;
        return false;
    }
    // For "aa" in "aaa" the finds are at 0 and 1; position 2 then leaves no window.
    windows.position_ = found + 1;
    return true;
}

std::expected<std::string, platform::IoError> read_file_capped(platform::UniqueFd file, std::size_t budget) {
    return platform::read_all(file.get(), std::min(budget, kReadFileCap));
}

bool dir_entry_name_less(const std::filesystem::directory_entry& a, const std::filesystem::directory_entry& b) {
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values, like memcmp.
    return a.path().filename().native() < b.path().filename().native();
}

std::set<std::uint64_t> collect_event_seq_set(const json::Value* array) {
    std::set<std::uint64_t> out;
    if (array == nullptr || !array->is_array()) return out;
    for (const json::Value& element : array->as_array()) {
        if (element.kind() == json::Kind::U64) out.insert(element.as_u64());
    }
    return out;
}

}  // namespace records
