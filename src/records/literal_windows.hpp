#pragma once
// Finding a literal byte string in a text, overlapping occurrences
// included, one window at a time.

#include <cstddef>
#include <string_view>

namespace records {

// The windows of one length over a byte string, visited left to right. A
// search that finds a window moves on one byte past that window's start, so
// overlapping occurrences are each found.
class LiteralWindows {
public:
    LiteralWindows(std::string_view haystack, std::size_t window_length)
        : haystack_(haystack), window_length_(window_length) {}

    // The start of the next window to compare.
    [[nodiscard]] std::size_t position() const { return position_; }
    [[nodiscard]] std::size_t windows_left() const {
        if (haystack_.size() < window_length_ || position_ > haystack_.size() - window_length_) return 0;
        return haystack_.size() - window_length_ - position_ + 1;
    }

private:
    friend bool find_next_literal_window(LiteralWindows& windows, std::string_view needle);

    std::string_view haystack_;
    std::size_t window_length_;
    std::size_t position_ = 0;
};

// Whether a window from the current position on equals `needle` byte for
// byte (no case folding, no normalisation). A haystack shorter than the
// window has none. A needle whose length is not the window length never
// matches. An empty needle matches at every position, the end included: an
// empty text is contained in every text.
bool find_next_literal_window(LiteralWindows& windows, std::string_view needle);

}  // namespace records
