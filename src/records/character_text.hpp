#pragma once
// Small text operations that count characters: counts are of Unicode
// scalar values, never of bytes.
//
// The operations expect UTF-8. Handed something else they still give valid
// UTF-8: each maximal invalid sequence counts as one character and comes out
// as U+FFFD, as json::to_utf8_lossy does.

#include <cstddef>
#include <string>
#include <string_view>

namespace records {

// Up to `limit` characters of `text`, leaving out control characters
// (U+0000-U+001F, U+007F-U+009F) and square brackets, so the result can sit
// inside a bracketed header such as "[Attached file: {}; ...]" without
// breaking it. Left-out characters do not count toward the limit.
std::string sanitize_label_text(std::string_view text, std::size_t limit);

}  // namespace records
