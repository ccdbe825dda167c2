#pragma once
// Every way handling an attachment can fail, with its fixed display texts.
//
// The texts reach the front end as the message of a refused turn, so they
// never change. Rendering the attached-files context has its own two
// failures (AttachmentContextError), whose texts differ from the similar
// ones here.

#include <cstdint>
#include <string_view>

namespace attachments {

enum class AttachmentError : std::uint8_t {
    TooMany,
    CombinedSizeExceeded,
    FileTooLarge,
    InvalidReference,
    DataUnavailable,
    SizeMismatch,
    IntegrityFailed,
    UnsupportedType,
    TypeMismatch,
    InvalidText,
    BudgetExceeded,
    NoImageCapability,
    NoNativePdfPayload,
    LocalExtractionImage,
    NoVisionNoExtraction,
    PdfExtractionFailed,
    PdfTooManyPages,
    PdfTimeout,
    PdfTextTooLarge,
    ImageTooLarge,
};

[[nodiscard]] std::string_view to_string(AttachmentError error);

enum class AttachmentContextError : std::uint8_t {
    BudgetExceeded,
    NoNativePdfPayload,
};

[[nodiscard]] std::string_view to_string(AttachmentContextError error);

}  // namespace attachments
