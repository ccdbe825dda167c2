#pragma once
// Small text operations that count characters: counts are of Unicode
// scalar values, never of bytes.
//
// The operations expect UTF-8. Handed something else they still give valid
// UTF-8: each maximal invalid sequence counts as one character and comes out
// as U+FFFD, as json::to_utf8_lossy does.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace records
