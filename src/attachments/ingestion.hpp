#pragma once
// Turning a turn's attachment references into model input: each file is
// read from managed storage, verified against its recorded size and SHA-256,
// typed, and either cut into ranked chunks of text (text files; PDFs through
// the extraction worker) or kept as verified bytes for the model's native
// image input.
//
// Storage is only read, never written. The first failure refuses the whole
// turn; nothing partial is returned.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "attachments/attachment_error.hpp"
#include "attachments/pdf_worker.hpp"
#include "attachments/processed_attachment.hpp"
#include "attachments/validation.hpp"
#include "protocol/turn_params.hpp"
#include "records/enums.hpp"

namespace attachments {

// Bytes of attachment text a turn may add: 20 % of the context window (24,000
// tokens when it is unknown, and never more), less 4,096 tokens per native
// image, at 4 bytes a token, less the bytes already used.
[[nodiscard]] std::uint64_t attachment_token_budget(std::optional<std::uint64_t> context_window_tokens,
                                                    std::uint64_t bytes_used, std::uint64_t native_images);

// Validates the list, then ingests every reference in order. Each attachment
// is allowed an equal part of min(budget, 96,000) bytes for its whole
// rendered block; its chunks get what is left of that part after the
// block's own header and coverage lines.
[[nodiscard]] std::expected<std::vector<ProcessedAttachment>, AttachmentError> process_turn_attachments(
    const std::filesystem::path& folder, std::span<const protocol::AttachmentReference> references,
    AttachmentInputSupport support, records::AttachmentProcessingMode mode, std::string_view query,
    std::uint64_t budget, const PdfWorkerOptions& pdf_worker = {});

// One reference; `block_allowance` is the bytes its rendered block may take,
// header and coverage lines included.
[[nodiscard]] std::expected<ProcessedAttachment, AttachmentError> ingest_attachment_file(
    const std::filesystem::path& folder, const protocol::AttachmentReference& reference,
    AttachmentInputSupport support, records::AttachmentProcessingMode mode, std::string_view query,
    std::uint64_t block_allowance, const PdfWorkerOptions& pdf_worker = {});

}  // namespace attachments
