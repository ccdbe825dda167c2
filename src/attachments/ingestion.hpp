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
#include "platform/beneath.hpp"
#include "platform/io_error.hpp"
#include "protocol/turn_params.hpp"
#include "records/enums.hpp"

namespace attachments {

// The managed attachments folder, "attachments" directly inside a storage
// root, reached only through a descriptor of the root as it was named: the
// folder is opened beneath that descriptor for every file, never following
// a link in its place, and the file beneath the folder's own descriptor. A
// path resolved by its text is stale by the time it is used: a folder
// swapped for a link meanwhile would send the reader elsewhere.
class AttachmentStorage {
public:
    static constexpr std::string_view kFolderName = "attachments";

    // A root that cannot be opened leaves every file unavailable.
    [[nodiscard]] static AttachmentStorage open(const std::filesystem::path& storage_root);

    // The folder as it is now: DataUnavailable when it cannot be looked
    // at, InvalidReference when it is anything but a real directory.
    [[nodiscard]] std::expected<platform::BeneathRoot, AttachmentError> open_folder() const;

private:
    explicit AttachmentStorage(std::expected<platform::BeneathRoot, platform::IoError> root)
        : root_(std::move(root)) {}

    std::expected<platform::BeneathRoot, platform::IoError> root_;
};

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
    const AttachmentStorage& storage, std::span<const protocol::AttachmentReference> references,
    AttachmentInputSupport support, records::AttachmentProcessingMode mode, std::string_view query,
    std::uint64_t budget, const PdfWorkerOptions& pdf_worker = {});

// One reference; `block_allowance` is the bytes its rendered block may take,
// header and coverage lines included.
[[nodiscard]] std::expected<ProcessedAttachment, AttachmentError> ingest_attachment_file(
    const AttachmentStorage& storage, const protocol::AttachmentReference& reference,
    AttachmentInputSupport support, records::AttachmentProcessingMode mode, std::string_view query,
    std::uint64_t block_allowance, const PdfWorkerOptions& pdf_worker = {});

}  // namespace attachments
