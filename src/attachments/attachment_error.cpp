/*
 * Turns each value of the two attachment error enumerations into a fixed English sentence. Both
 * overloads return views of string literals, so a result stays valid for the life of the program
 * and the caller owns nothing. The argument's type picks the overload, and the two word their
 * shared enumerator names differently. Neither switch has a default label, so a compiler that
 * warns about unhandled enumerators can point out a value added without a text.
 */
#include "attachments/attachment_error.hpp"

namespace attachments {

// The limits in these sentences are written out, not formatted from the constants that enforce
// them, so a changed limit needs its sentence changed as well.
std::string_view to_string(AttachmentError error) {
    switch (error) {
        case AttachmentError::TooMany:
            return "too many attachments (maximum 10)";
        case AttachmentError::CombinedSizeExceeded:
            return "combined attachment size exceeds 100 MiB";
        case AttachmentError::FileTooLarge:
            return "attachment exceeds the 10 MiB file size limit";
        case AttachmentError::InvalidReference:
            return "attachment reference is invalid or outside managed storage";
        case AttachmentError::DataUnavailable:
            return "attachment data is unavailable";
        case AttachmentError::SizeMismatch:
            return "attachment size no longer matches its saved metadata";
        case AttachmentError::IntegrityFailed:
            return "attachment integrity check failed";
        case AttachmentError::UnsupportedType:
            return "unsupported attachment type";
        case AttachmentError::TypeMismatch:
            return "file contents do not match the declared attachment type";
        case AttachmentError::InvalidText:
            return "text attachment is not valid UTF-8 or contains binary data";
        case AttachmentError::BudgetExceeded:
            return "Requested attachment content exceeds the available model context budget or safe extraction "
                   "limit; no source content was silently discarded.";
        // route_for picks this for an image in NativeOnly mode; when Auto finds no image support
        // it picks NoVisionNoExtraction instead.
        case AttachmentError::NoImageCapability:
            return "selected model/provider has no verified image input capability for this attachment; choose a "
                   "model that reports image input support";
        case AttachmentError::NoNativePdfPayload:
            return "the selected provider adapter does not define a verified native PDF payload";
        case AttachmentError::LocalExtractionImage:
            return "Local Extraction mode cannot process image attachments; choose Auto or Native Only, which "
                   "requires verified image input support from the selected model/provider";
        case AttachmentError::NoVisionNoExtraction:
            return "The selected model doesn't support vision input, and local extraction is also unavailable for "
                   "this attachment type.";
        // This also covers a PDF that was read without trouble but whose pages are all blank,
        // hence "image-only".
        case AttachmentError::PdfExtractionFailed:
            return "PDF text extraction failed; the file may be encrypted, damaged, or image-only";
        case AttachmentError::PdfTooManyPages:
            return "PDF exceeds the 100-page safe extraction limit";
        case AttachmentError::PdfTimeout:
            return "PDF extraction exceeded the 15-second per-file processing limit";
        case AttachmentError::PdfTextTooLarge:
            return "PDF expanded text exceeds the 64 MiB safe processing limit";
        case AttachmentError::ImageTooLarge:
            return "image exceeds the 4096 \u00d7 4096 pixel safe processing limit";
    }
    // Reached only by a value outside the enumerators, such as 20 cast to the type, and gives the
    // same text as DataUnavailable.
    return "attachment data is unavailable";
}

std::string_view to_string(AttachmentContextError error) {
    switch (error) {
        case AttachmentContextError::BudgetExceeded:
            return "Requested attachment content exceeds the available model context budget; no source content was "
                   "silently discarded.";
        case AttachmentContextError::NoNativePdfPayload:
            return "this provider adapter does not define a verified native PDF payload";
    }
    // The same sentence as BudgetExceeded above, for a value outside the two enumerators; keep
    // both literals alike.
    return "Requested attachment content exceeds the available model context budget; no source content was "
           "silently discarded.";
}

}  // namespace attachments
