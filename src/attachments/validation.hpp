#pragma once
// The rules every later attachment step relies on: the file-free check of a
// turn's reference list, the typing of a file from its name, declared MIME
// type and content, and what the selected model accepts natively.
//
// All of it is pure: no file access and no shared state.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "attachments/attachment_error.hpp"
#include "protocol/turn_params.hpp"
#include "records/provider_config.hpp"

namespace attachments {

inline constexpr std::size_t kMaxAttachmentsPerTurn = 10;
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 10ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxAttachmentTotalBytes = 100ULL * 1024 * 1024;
inline constexpr std::uint32_t kMaxImageSide = 4096;

enum class AttachmentKind : std::uint8_t { Text, Csv, Pdf, Png, Jpeg, Webp };

// The MIME type later steps carry for a kind, whatever the front end said.
[[nodiscard]] std::string_view canonical_mime_type(AttachmentKind kind);
[[nodiscard]] bool is_image_kind(AttachmentKind kind);

// What the selected model takes directly.
struct AttachmentInputSupport {
    bool image_input = false;
    bool native_pdf_input = false;
    friend bool operator==(const AttachmentInputSupport&, const AttachmentInputSupport&) = default;
};

// Field lengths, file names, checksums and sizes of a turn's references, in
// list order; the first failing check wins. More than ten references fail
// before anything else is looked at.
[[nodiscard]] std::expected<void, AttachmentError> validate_attachment_list(
    std::span<const protocol::AttachmentReference> references);

// The kind of a file from its name's extension, checked against the
// declared MIME type (ASCII case ignored, nothing trimmed) and the content.
[[nodiscard]] std::expected<AttachmentKind, AttachmentError> detect_attachment_mime(std::string_view filename,
                                                                                    std::string_view mime_type,
                                                                                    std::string_view content);

// No NUL byte and valid UTF-8.
[[nodiscard]] bool is_clean_text(std::string_view content);

[[nodiscard]] AttachmentInputSupport model_attachment_input_support(
    const std::optional<records::ModelCapabilityMetadata>& capabilities);

}  // namespace attachments
