#pragma once
// Small text and byte operations that several subsystems share. Counts of
// characters are counts of Unicode scalar values, never of bytes.
//
// The text operations expect UTF-8. Handed something else they still give
// valid UTF-8: each maximal invalid sequence counts as one character and
// comes out as U+FFFD, as json::to_utf8_lossy does.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "platform/io_error.hpp"
#include "platform/unique_fd.hpp"

namespace records {

// Up to `limit` characters of `text`, leaving out control characters
// (U+0000-U+001F, U+007F-U+009F) and square brackets, so the result can sit
// inside a bracketed header such as "[Attached file: {}; ...]" without
// breaking it. Left-out characters do not count toward the limit.
std::string sanitize_label_text(std::string_view text, std::size_t limit);

// The first `limit` characters of `text`, or all of it when it is shorter;
// never splits a character.
std::string truncate_chars(std::string_view text, std::size_t limit);

// The UTF-8 text of a sequence of characters. A value that is not a Unicode
// scalar value (a surrogate, or above U+10FFFF) becomes U+FFFD.
std::string string_from_chars(std::span<const char32_t> chars);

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

// Files at least this long are too large to search; reading stops here so a
// caller can tell such a file from one that fits.
inline constexpr std::size_t kReadFileCap = 10 * 1024 * 1024 + 1;

// Reads the file from its current offset until its end or until
// min(budget, kReadFileCap) bytes, whichever comes first. The file is closed
// when this returns, whether the read succeeded or not.
std::expected<std::string, platform::IoError> read_file_capped(platform::UniqueFd file, std::size_t budget);

// Orders directory entries by their file names as raw bytes: no case
// folding, no locale, a name before any longer name it is a prefix of.
bool dir_entry_name_less(const std::filesystem::directory_entry& a, const std::filesystem::directory_entry& b);

// The unsigned integers of a JSON array, ascending and without repeats.
// Elements of any other kind (negative integers, floating-point numbers
// even when whole, strings, ...) are skipped; no array (nullptr or a value
// of another kind) gives the empty set. Takes what Value::find returns.
std::set<std::uint64_t> collect_event_seq_set(const json::Value* array);

}  // namespace records
