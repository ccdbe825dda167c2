/*
 * Runs the attachment steps of a starting turn and gathers their results. prepare_turn_attachments
 * first derives the model's support and a byte budget, hands both to ingestion, and then feeds the
 * processed list to the record builder, the renderer and the image collector. The first failure
 * ends it and comes back as text, so a caller gets a complete result or none. The two helpers only
 * read the processed list and keep its order.
 */
#include "attachments/turn_preparation.hpp"

#include <utility>

#include "attachments/ingestion.hpp"
#include "attachments/rendering.hpp"
#include "attachments/validation.hpp"
#include "platform/try.hpp"

namespace attachments {

std::vector<json::Value> attachment_processing_records(std::span<const ProcessedAttachment> processed) {
    std::vector<json::Value> records;
    records.reserve(processed.size());
    for (const auto& attachment : processed) {
        // Stays JSON null for an attachment without text, so an extraction that yielded an empty
        // text, recorded as 0, can be told from a native image.
        json::Value text_bytes = nullptr;
        if (attachment.extracted_text) text_bytes = json::Value(attachment.extracted_text->size());
        records.emplace_back(json::Object{
            {"attachment_id", attachment.id},
            {"checksum_sha256", attachment.checksum_sha256},
            {"status", "processed"},
            {"strategy", attachment.native_image_input ? "native_image_input" : "local_text_extraction"},
            {"extracted_text_bytes", std::move(text_bytes)},
            {"source_coverage", json::Object{{"selected_chunks", attachment.selected_chunks},
                                             {"total_chunks", attachment.total_chunks},
                                             {"partial", attachment.partial}}},
        });
    }
    return records;
}

std::expected<std::vector<records::UserMessagePart>, std::string> collect_validated_image_inputs(
    std::span<const ProcessedAttachment> processed) {
    std::vector<records::UserMessagePart> inputs;
    for (const auto& attachment : processed) {
        if (!attachment.native_image_input) continue;
        // Skipping the image instead would leave a processing record that claims native input for
        // an image the message does not carry.
        if (!attachment.image_bytes) return std::unexpected(std::string("validated image bytes became unavailable"));
        inputs.push_back(records::UserMessagePart{attachment.mime_type, attachment.image_bytes});
    }
    return inputs;
}

std::expected<PreparedTurnAttachments, std::string> prepare_turn_attachments(const TurnAttachmentRequest& request) {
    // Checked before any other work, since opening the storage below dereferences storage_root.
    if (!request.storage_root) {
        return std::unexpected(std::string("Managed attachment storage is unavailable; no turn was started"));
    }
    const auto mode = request.mode.value_or(records::AttachmentProcessingMode::Auto);
    const AttachmentInputSupport support = model_attachment_input_support(request.capabilities);

    std::uint64_t images = 0;
    // Images are counted for the budget only where they can go to the model natively; otherwise
    // the count stays 0. The declared type has to serve here because no file has been read yet.
    if (support.image_input && mode != records::AttachmentProcessingMode::LocalExtraction) {
        for (const auto& reference : request.attachments) {
            if (reference.mime_type.starts_with("image/")) ++images;
        }
    }
    const std::uint64_t budget =
        attachment_token_budget(request.context_window_tokens, request.user_message.size(), images);

    auto processed = process_turn_attachments(AttachmentStorage::open(*request.storage_root), request.attachments,
                                              support, mode, request.user_message, budget, request.pdf_worker);
    if (!processed) return std::unexpected(std::string(to_string(processed.error())));

    PreparedTurnAttachments prepared;
    prepared.processing_records = attachment_processing_records(*processed);
    // The budget already given to ingestion applies again here, now to the finished blocks with
    // their header and coverage lines.
    auto context_text = render_attached_files_context(*processed, budget);
    if (!context_text) return std::unexpected(std::string(to_string(context_text.error())));
    prepared.context_text = std::move(*context_text);
    prepared.image_inputs = VEZ_TRY(collect_validated_image_inputs(*processed));
    return prepared;
}

}  // namespace attachments
