#pragma once
// The attached-files context: every text attachment as one block that says
// where its text came from and that it is untrusted reference data.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "attachments/attachment_error.hpp"
#include "attachments/processed_attachment.hpp"

namespace attachments {

inline constexpr std::uint64_t kRenderedAttachmentCap = 96'000;

// "[Attached file: {name}; id: {id}; sha256: {checksum}]\n" and the
// untrusted-data line. Name and id come from the front end; both are cleaned
// of control characters and brackets so they cannot end the header early or
// start a line of their own.
[[nodiscard]] std::string attachment_block_header(std::string_view filename, std::string_view id,
                                                  std::string_view checksum_sha256);

// The coverage line and the blank line after it.
[[nodiscard]] std::string coverage_lines(std::uint64_t selected_chunks, std::uint64_t total_chunks, bool partial);

// The most bytes the header and coverage lines of a block whose text was cut
// into `total_chunks` chunks can take, whatever is selected.
[[nodiscard]] std::uint64_t block_overhead_bound(std::string_view filename, std::string_view id,
                                                 std::string_view checksum_sha256, std::uint64_t total_chunks);

// The blocks joined by "\n\n---\n\n"; their lengths together (separators not
// counted) may not exceed min(budget, 96,000) bytes. Native images are
// skipped; any other attachment without text cannot be rendered.
[[nodiscard]] std::expected<std::string, AttachmentContextError> render_attached_files_context(
    std::span<const ProcessedAttachment> processed, std::uint64_t budget);

}  // namespace attachments
