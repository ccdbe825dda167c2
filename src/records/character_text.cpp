#include "records/character_text.hpp"

#include "json/utf8.hpp"

namespace records {

namespace {

// Walks valid UTF-8 one character at a time. Texts that are not valid UTF-8
// are walked as their lossy copy, which the walker then owns.
class CharWalker {
public:
    explicit CharWalker(std::string_view text) : text_(text) {
        if (!json::is_valid_utf8(text)) {
            lossy_ = json::to_utf8_lossy(text);
            text_ = lossy_;
        }
    }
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
        if (is_label_breaking(cp)) continue;
        out += bytes;
        ++kept;
    }
    return out;
}

}  // namespace records
