// The file-free rules: the reference list's limits, typing by extension,
// declared type and content, and what a model's capabilities allow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachments/attachment_error.hpp"
#include "attachments/validation.hpp"

namespace {

using attachments::AttachmentError;
using attachments::AttachmentKind;
using protocol::AttachmentReference;

// Checks the attachment rules that need no stored file. The list tests start from valid_reference,
// which passes every check, and change one thing at a time, so an error can be traced to that
// change; validate turns the outcome into an optional error. The typing tests pass a filename, a
// declared type and a few leading bytes to detect_attachment_mime. The remaining tests pin the
// error texts, the canonical type names and the way a model's capabilities turn into image and PDF
// support.
AttachmentReference valid_reference(std::uint64_t size = 10) {
    return AttachmentReference{"att-1", "notes.txt", "text/plain", "file.txt", size, std::string(64, 'a')};
}

// Turns the result around: nullopt means that the list was accepted. One EXPECT_EQ can then cover
// accepted and refused lists alike, and the tables below can hold both in one column.
std::optional<AttachmentError> validate(const std::vector<AttachmentReference>& references) {
    auto result = attachments::validate_attachment_list(references);
    if (result) return std::nullopt;
    return result.error();
}

TEST(AttachmentErrorText, EveryVariantHasItsFixedText) {
    // The rows stand in the order of the enum, because the loop below uses a row's index as the
    // enum's value. A new error needs its row at the matching place.
    const std::vector<std::pair<AttachmentError, std::string_view>> table = {
        {AttachmentError::TooMany, "too many attachments (maximum 10)"},
        {AttachmentError::CombinedSizeExceeded, "combined attachment size exceeds 100 MiB"},
        {AttachmentError::FileTooLarge, "attachment exceeds the 10 MiB file size limit"},
        {AttachmentError::InvalidReference, "attachment reference is invalid or outside managed storage"},
        {AttachmentError::DataUnavailable, "attachment data is unavailable"},
        {AttachmentError::SizeMismatch, "attachment size no longer matches its saved metadata"},
        {AttachmentError::IntegrityFailed, "attachment integrity check failed"},
        {AttachmentError::UnsupportedType, "unsupported attachment type"},
        {AttachmentError::TypeMismatch, "file contents do not match the declared attachment type"},
        {AttachmentError::InvalidText, "text attachment is not valid UTF-8 or contains binary data"},
        {AttachmentError::BudgetExceeded,
         "Requested attachment content exceeds the available model context budget or safe extraction limit; no "
         "source content was silently discarded."},
        {AttachmentError::NoImageCapability,
         "selected model/provider has no verified image input capability for this attachment; choose a model that "
         "reports image input support"},
        {AttachmentError::NoNativePdfPayload,
         "the selected provider adapter does not define a verified native PDF payload"},
        {AttachmentError::LocalExtractionImage,
         "Local Extraction mode cannot process image attachments; choose Auto or Native Only, which requires "
         "verified image input support from the selected model/provider"},
        {AttachmentError::NoVisionNoExtraction,
         "The selected model doesn't support vision input, and local extraction is also unavailable for this "
         "attachment type."},
        {AttachmentError::PdfExtractionFailed,
         "PDF text extraction failed; the file may be encrypted, damaged, or image-only"},
        {AttachmentError::PdfTooManyPages, "PDF exceeds the 100-page safe extraction limit"},
        {AttachmentError::PdfTimeout, "PDF extraction exceeded the 15-second per-file processing limit"},
        {AttachmentError::PdfTextTooLarge, "PDF expanded text exceeds the 64 MiB safe processing limit"},
        {AttachmentError::ImageTooLarge, "image exceeds the 4096 \xC3\x97 4096 pixel safe processing limit"},
    };
    // This relies on ImageTooLarge being the last value: it is number 19, so 20 rows are needed. A
    // value added after it would not change this count, so the line has to name the new last value
    // then.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(AttachmentError::ImageTooLarge) + 1);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Together with the row count this proves that no value is missing or listed twice.
        EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
        EXPECT_EQ(attachments::to_string(table[i].first), table[i].second);
    }
    // AttachmentContextError is a type of its own with its own wording. Two of its names also
    // occur in AttachmentError, but their texts differ, so the two must not be swapped.
    EXPECT_EQ(attachments::to_string(attachments::AttachmentContextError::BudgetExceeded),
              "Requested attachment content exceeds the available model context budget; no source content was "
              "silently discarded.");
    EXPECT_EQ(attachments::to_string(attachments::AttachmentContextError::NoNativePdfPayload),
              "this provider adapter does not define a verified native PDF payload");
}

TEST(AttachmentListValidation, CountAndSizeLimitsAtAndOnePastEachBound) {
    // A turn without attachments is valid, so an empty list is no error.
    EXPECT_EQ(validate({}), std::nullopt);
    // The ten entries are copies of each other, so passing also shows that a repeated id or file
    // reference is accepted.
    EXPECT_EQ(validate(std::vector<AttachmentReference>(10, valid_reference())), std::nullopt);
    // The count is checked before any reference is looked at.
    AttachmentReference broken = valid_reference();
    broken.id.clear();
    // Each of these entries alone would give InvalidReference because of its empty id, so TooMany
    // can only come from a count made first.
    EXPECT_EQ(validate(std::vector<AttachmentReference>(11, broken)), AttachmentError::TooMany);

    // 10 × 1024 × 1024 bytes. Ten such files make 104,857,600 bytes, which is exactly 100 MiB.
    constexpr std::uint64_t kFile = 10'485'760;
    EXPECT_EQ(validate({valid_reference(kFile)}), std::nullopt);
    EXPECT_EQ(validate({valid_reference(kFile + 1)}), AttachmentError::FileTooLarge);
    // Ten files at the per-file limit make exactly the 100 MiB total, which
    // passes; with at most ten files of at most 10 MiB the total can never
    // be passed, so the per-file error is what a list over 100 MiB gets.
    EXPECT_EQ(validate(std::vector<AttachmentReference>(10, valid_reference(kFile))), std::nullopt);
    std::vector<AttachmentReference> over(10, valid_reference(kFile));
    // Only the last file is one byte too large, which also takes the sum to 104,857,601. Both
    // limits are passed at that point, and the per-file error is the one reported.
    over.back().file_size = kFile + 1;
    EXPECT_EQ(validate(over), AttachmentError::FileTooLarge);
}

TEST(AttachmentListValidation, FieldRulesInOrder) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(AttachmentReference&);
        std::optional<AttachmentError> expected;
    };
    // Limits are tested in pairs, at the bound and one past it, and count bytes: 156 + 4 for
    // ".txt" makes 160, which passes, and 157 + 4 makes 161, which does not. A type of 128 letters
    // m passes because this step checks its length and not whether it is known. The row with the
    // NUL gives the length 7 explicitly; without it the string would end at "a.txt" and be valid.
    const std::vector<Case> cases = {
        {"id of 128 bytes", [](AttachmentReference& r) { r.id = std::string(128, 'i'); }, std::nullopt},
        {"id of 129 bytes", [](AttachmentReference& r) { r.id = std::string(129, 'i'); },
         AttachmentError::InvalidReference},
        {"empty id", [](AttachmentReference& r) { r.id.clear(); }, AttachmentError::InvalidReference},
        {"filename of 160 bytes", [](AttachmentReference& r) { r.filename = std::string(156, 'f') + ".txt"; },
         std::nullopt},
        {"filename of 161 bytes", [](AttachmentReference& r) { r.filename = std::string(157, 'f') + ".txt"; },
         AttachmentError::InvalidReference},
        // 60 characters of three bytes each: 180 bytes.
        {"filename of 60 three-byte characters",
         [](AttachmentReference& r) {
             // The default name has to go first, so that the filename consists of the 60
             // characters alone. A limit that counted characters would accept it, since 60 is
             // below 160; its 180 bytes are too many.
             r.filename.clear();
             for (int i = 0; i < 60; ++i) r.filename += "\xE2\x82\xAC";
         },
         AttachmentError::InvalidReference},
        {"tab in the filename", [](AttachmentReference& r) { r.filename = "a\tb.txt"; }, std::nullopt},
        {"line feed in the filename", [](AttachmentReference& r) { r.filename = "a\nb.txt"; },
         AttachmentError::InvalidReference},
        {"carriage return in the filename", [](AttachmentReference& r) { r.filename = "a\rb.txt"; },
         AttachmentError::InvalidReference},
        {"slash in the filename", [](AttachmentReference& r) { r.filename = "a/b.txt"; },
         AttachmentError::InvalidReference},
        {"backslash in the filename", [](AttachmentReference& r) { r.filename = "a\\b.txt"; },
         AttachmentError::InvalidReference},
        {"mime type of 128 bytes", [](AttachmentReference& r) { r.mime_type = std::string(128, 'm'); }, std::nullopt},
        {"mime type of 129 bytes", [](AttachmentReference& r) { r.mime_type = std::string(129, 'm'); },
         AttachmentError::InvalidReference},
        {"empty mime type", [](AttachmentReference& r) { r.mime_type.clear(); }, AttachmentError::InvalidReference},
        {"file reference of 64 bytes", [](AttachmentReference& r) { r.file_reference = std::string(64, 'r'); },
         std::nullopt},
        {"file reference of 65 bytes", [](AttachmentReference& r) { r.file_reference = std::string(65, 'r'); },
         AttachmentError::InvalidReference},
        {"empty file reference", [](AttachmentReference& r) { r.file_reference.clear(); },
         AttachmentError::InvalidReference},
        {"slash in the file reference", [](AttachmentReference& r) { r.file_reference = "../x"; },
         AttachmentError::InvalidReference},
        {"backslash in the file reference", [](AttachmentReference& r) { r.file_reference = "a\\x"; },
         AttachmentError::InvalidReference},
        // A NUL would end the name where the file system reads it, naming
        // another stored file than the reference does.
        {"NUL in the file reference", [](AttachmentReference& r) { r.file_reference = std::string("a.txt\0x", 7); },
         AttachmentError::InvalidReference},
        {"upper-case checksum", [](AttachmentReference& r) { r.checksum_sha256 = std::string(64, 'F'); },
         std::nullopt},
        {"checksum of 63 digits", [](AttachmentReference& r) { r.checksum_sha256 = std::string(63, 'a'); },
         AttachmentError::InvalidReference},
        {"checksum of 65 digits", [](AttachmentReference& r) { r.checksum_sha256 = std::string(65, 'a'); },
         AttachmentError::InvalidReference},
        {"checksum with a g", [](AttachmentReference& r) { r.checksum_sha256 = std::string(63, 'a') + "g"; },
         AttachmentError::InvalidReference},
        // A bad field wins over the size.
        {"long id and oversized file",
         [](AttachmentReference& r) {
             // Both faults are real: 129 bytes is one too many for an id, and 20,000,000 is above
             // the 10,485,760 allowed for a file. The result shows which check comes first.
             r.id = std::string(129, 'i');
             r.file_size = 20'000'000;
         },
         AttachmentError::InvalidReference},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh reference, so no change carries over into the next one.
        AttachmentReference reference = valid_reference();
        c.change(reference);
        EXPECT_EQ(validate({reference}), c.expected) << c.what;
    }
}

TEST(AttachmentListValidation, AnEarlierReferenceDecides) {
    AttachmentReference bad = valid_reference();
    bad.checksum_sha256 = "short";
    // Both references are faulty. The first one's error is returned, although the second would
    // give FileTooLarge.
    EXPECT_EQ(validate({bad, valid_reference(20'000'000)}), AttachmentError::InvalidReference);
    AttachmentReference also_bad = valid_reference();
    also_bad.id.clear();
    // With the order turned round, the size error of the first reference wins over the bad field
    // of the second. Fields come before size only within one reference; the list is not gone
    // through once for fields and again for sizes.
    EXPECT_EQ(validate({valid_reference(20'000'000), also_bad}), AttachmentError::FileTooLarge);
}

// The eight signature bytes and 16 zero bytes, 24 in all. The part after the signature holds no
// usable image data and the type is still accepted, so typing a PNG does not prove that it can be
// decoded.
std::string png_header() { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'); }

TEST(AttachmentTyping, ExtensionDeclaredTypeAndContent) {
    struct Case {
        std::string filename;
        std::string mime;
        std::string content;
        // Holds either the kind or the error, so a single comparison checks both the outcome and
        // its details.
        std::expected<AttachmentKind, AttachmentError> expected;
    };
    // Eight bytes are taken, beginning with FF D8 FF. The table also tries the first two alone,
    // which are not enough to pass as a JPEG.
    const std::string jpeg("\xFF\xD8\xFF\xE0 rest", 8);
    // The four bytes between RIFF and WEBP are the container's size field. It is zero here and the
    // file is still accepted, so the field is not compared with the real length. Cutting the
    // string to 11 bytes leaves "WEB" and has to fail.
    const std::string webp = std::string("RIFF") + std::string(4, '\0') + "WEBPVP8 ";
    // The extension picks the kind, then the declared type has to be one allowed for it, then the
    // content has to fit. Case is ignored in the extension and the type, but spaces and parameters
    // such as charset are not stripped. Only the part after the last dot counts, so archive.tar.gz
    // is judged as gz; a name that is just ".pdf" or ends in a dot has no extension. A lone C3
    // starts a two-byte character that never ends, which makes the text invalid.
    const std::vector<Case> cases = {
        {"notes.TXT", "Text/Plain", "hello", AttachmentKind::Text},
        {"notes.TXT", "text/csv", "hello", std::unexpected(AttachmentError::TypeMismatch)},
        {"main.rs", "text/x-rust", "fn main() {}", AttachmentKind::Text},
        {"data.json", "application/octet-stream", "{}", AttachmentKind::Text},
        {"notes.md", "text/plain; charset=utf-8", "x", std::unexpected(AttachmentError::TypeMismatch)},
        {"notes.md", " text/plain", "x", std::unexpected(AttachmentError::TypeMismatch)},
        {"notes.md", "text/plain", std::string("a\0b", 3), std::unexpected(AttachmentError::InvalidText)},
        {"notes.md", "text/plain", "bad \xC3", std::unexpected(AttachmentError::InvalidText)},
        // The declared type is checked before the content.
        {"notes.md", "image/png", "bad \xC3", std::unexpected(AttachmentError::TypeMismatch)},
        {"data.csv", "text/plain", "a,b\n", AttachmentKind::Csv},
        {"data.csv", "application/vnd.ms-excel", "a,b\n", AttachmentKind::Csv},
        {"data.csv", "text/plain", std::string("a,\0", 3), std::unexpected(AttachmentError::InvalidText)},
        {"data.csv", "application/json", "a,b\n", std::unexpected(AttachmentError::TypeMismatch)},
        {"REPORT.PDF", "application/pdf", "%PDF-1.4", AttachmentKind::Pdf},
        {"report.pdf", "application/pdf", "%PDF", std::unexpected(AttachmentError::TypeMismatch)},
        {"report.pdf", "application/x-pdf", "%PDF-1.4", std::unexpected(AttachmentError::TypeMismatch)},
        {"photo.png", "image/png", png_header(), AttachmentKind::Png},
        {"photo.png", "image/png", png_header().substr(0, 7), std::unexpected(AttachmentError::TypeMismatch)},
        {"photo.jpg", "image/jpg", jpeg, AttachmentKind::Jpeg},
        {"photo.jpeg", "IMAGE/JPEG", jpeg, AttachmentKind::Jpeg},
        {"photo.jpg", "image/jpeg", jpeg.substr(0, 2), std::unexpected(AttachmentError::TypeMismatch)},
        {"photo.png", "image/png", jpeg, std::unexpected(AttachmentError::TypeMismatch)},
        {"anim.webp", "image/webp", webp, AttachmentKind::Webp},
        {"anim.webp", "image/webp", webp.substr(0, 11), std::unexpected(AttachmentError::TypeMismatch)},
        {"archive.tar.gz", "application/gzip", "x", std::unexpected(AttachmentError::UnsupportedType)},
        {"Makefile", "text/plain", "x", std::unexpected(AttachmentError::UnsupportedType)},
        {".pdf", "application/pdf", "%PDF-1.4", std::unexpected(AttachmentError::UnsupportedType)},
        {"..", "text/plain", "x", std::unexpected(AttachmentError::UnsupportedType)},
        {"notes.", "text/plain", "x", std::unexpected(AttachmentError::UnsupportedType)},
    };
    for (const auto& c : cases) {
        // The cases carry no label of their own, so the message names the filename and the
        // declared type to tell them apart.
        EXPECT_EQ(attachments::detect_attachment_mime(c.filename, c.mime, c.content), c.expected)
            << c.filename << " as " << c.mime;
    }
}

TEST(AttachmentTyping, CanonicalMimeTypes) {
    // The name depends on the kind alone: main.rs declared as text/x-rust is of kind Text and so
    // gets text/plain.
    EXPECT_EQ(attachments::canonical_mime_type(AttachmentKind::Text), "text/plain");
    EXPECT_EQ(attachments::canonical_mime_type(AttachmentKind::Csv), "text/csv");
    EXPECT_EQ(attachments::canonical_mime_type(AttachmentKind::Pdf), "application/pdf");
    EXPECT_EQ(attachments::canonical_mime_type(AttachmentKind::Png), "image/png");
    // Files declared as image/jpg are accepted by the typing step too, but this is the one
    // spelling that comes out.
    EXPECT_EQ(attachments::canonical_mime_type(AttachmentKind::Jpeg), "image/jpeg");
    EXPECT_EQ(attachments::canonical_mime_type(AttachmentKind::Webp), "image/webp");
}

TEST(AttachmentInputSupport, FromCapabilities) {
    using attachments::AttachmentInputSupport;
    // Builds metadata from the two fields that matter here. Either may be nullopt, which stands
    // for a model that does not report it.
    const auto with = [](std::optional<std::vector<std::string>> modalities, std::optional<bool> pdf) {
        records::ModelCapabilityMetadata metadata;
        metadata.input_modalities = std::move(modalities);
        metadata.native_pdf_input = pdf;
        return attachments::model_attachment_input_support(metadata);
    };
    // The first flag is image support and the second PDF support. No metadata gives neither, so
    // support has to be stated before it is used.
    EXPECT_EQ(attachments::model_attachment_input_support(std::nullopt), (AttachmentInputSupport{false, false}));
    // The PDF flag works without a list of modalities, and it does not bring image support with
    // it.
    EXPECT_EQ(with(std::nullopt, true), (AttachmentInputSupport{false, true}));
    EXPECT_EQ(with(std::vector<std::string>{}, true), (AttachmentInputSupport{false, true}));
    // Modalities are compared without regard to case, so "IMAGE" counts.
    EXPECT_EQ(with(std::vector<std::string>{"Text", "IMAGE"}, std::nullopt), (AttachmentInputSupport{true, false}));
    // Either source is enough for PDF support: the list names it, and the flag set to false does
    // not take it away.
    EXPECT_EQ(with(std::vector<std::string>{"text", "Pdf"}, false), (AttachmentInputSupport{false, true}));
    EXPECT_EQ(with(std::vector<std::string>{"text"}, std::nullopt), (AttachmentInputSupport{false, false}));
    // The whole word has to match; "images" is not taken for "image".
    EXPECT_EQ(with(std::vector<std::string>{"images"}, std::nullopt), (AttachmentInputSupport{false, false}));
}

}  // namespace
