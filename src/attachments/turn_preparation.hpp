#pragma once
// The turn-start step for a turn that carries attachments: which model
// inputs apply, how many bytes the attachments may add, and the calls into
// ingestion and rendering, in that order. Its result is the context text to
// append to the user's message, the image inputs of that message and one
// processing record per attachment.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/pdf_worker.hpp"
#include "attachments/processed_attachment.hpp"
#include "json/value.hpp"
#include "protocol/turn_params.hpp"
#include "records/context_records.hpp"
#include "records/enums.hpp"
#include "records/provider_config.hpp"

namespace attachments {

struct TurnAttachmentRequest {
    // The session store's root; absent before "initialize" opened one.
    std::optional<std::filesystem::path> storage_root;
    // Of the turn's provider kind; absent when none is known.
    std::optional<records::ModelCapabilityMetadata> capabilities;
    std::optional<records::AttachmentProcessingMode> mode;  // absent: auto
    std::string_view user_message;
    std::span<const protocol::AttachmentReference> attachments;
    std::uint64_t context_window_tokens = 0;
    PdfWorkerOptions pdf_worker;
};

struct PreparedTurnAttachments {
    std::string context_text;                            // may be empty
    std::vector<records::UserMessagePart> image_inputs;  // one per native image, in order
    std::vector<json::Value> processing_records;         // one per attachment, in order
};

// Fails with the display text of the first failure; nothing is written.
[[nodiscard]] std::expected<PreparedTurnAttachments, std::string> prepare_turn_attachments(
    const TurnAttachmentRequest& request);

// {"attachment_id", "checksum_sha256", "extracted_text_bytes", "source_coverage",
//  "status", "strategy"} per attachment. The checksum is the one computed from
// the content that was verified and used.
[[nodiscard]] std::vector<json::Value> attachment_processing_records(std::span<const ProcessedAttachment> processed);

// The image inputs of the native images, in order.
[[nodiscard]] std::expected<std::vector<records::UserMessagePart>, std::string> collect_validated_image_inputs(
    std::span<const ProcessedAttachment> processed);

}  // namespace attachments
