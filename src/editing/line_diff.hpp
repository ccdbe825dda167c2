#pragma once
// Line diffs of two texts, rendered as the model reads them.
//
// The rendering is a unified diff without hunk headers: after the two header
// lines every line of both texts appears once, prefixed " " (kept), "-"
// (deleted) or "+" (inserted), with its own terminator. Unchanged regions are
// shown in full, so the output is capped in bytes; the counts always cover
// the whole texts.
//
//   auto change = editing::describe_change(before, after, "src/a.cpp", editing::kDiffByteCap);
//   change.diff.text;           // "--- a/src/a.cpp\n+++ b/src/a.cpp\n x\n-y\n+z\n"
//   change.counts.added;        // 1

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace editing {

// The byte cap the tools pass for every rendered diff.
inline constexpr std::size_t kDiffByteCap = 16384;
// Appended instead of the first line that would pass the cap.
inline constexpr std::string_view kDiffTruncationMarker = "\n... [diff truncated due to size limit] ...\n";

struct RenderedDiff {
    std::string text;
    bool truncated = false;
    friend bool operator==(const RenderedDiff&, const RenderedDiff&) = default;
};

struct LineCounts {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    friend bool operator==(const LineCounts&, const LineCounts&) = default;
};

struct TextChange {
    RenderedDiff diff;
    LineCounts counts;
};

// The lines of a text, each with its terminator: "\n", "\r\n", or a "\r"
// that no "\n" follows. The last line may have none. "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Equal texts give an empty text, not truncated.
RenderedDiff render_unified_diff(std::string_view old_text, std::string_view new_text, std::string_view display_path,
                                 std::size_t byte_cap);

LineCounts count_line_changes(std::string_view old_text, std::string_view new_text);

// Both of the above from one diff of the texts.
TextChange describe_change(std::string_view old_text, std::string_view new_text, std::string_view display_path,
                           std::size_t byte_cap);

}  // namespace editing
