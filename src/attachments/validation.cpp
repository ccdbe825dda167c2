/*
 * Decides which attachments a turn may carry and what kind each one is. validate_attachment_list
 * looks only at the declared fields of the references, while detect_attachment_mime also needs the
 * content: the extension picks the branch, and the declared type and the bytes must then agree
 * with it. model_attachment_input_support works apart from both, on the model's capabilities
 * alone. Checks stop at the first failure, so their order decides which error the caller sees.
 */
#include "attachments/validation.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "json/utf8.hpp"
#include "platform/ascii.hpp"

namespace attachments {
namespace {

using platform::equals_ignoring_ascii_case;

// Both ends are included, and lengths count bytes, not characters: a name of 80 two-byte letters
// is 160 bytes long and just fits a limit of 160.
bool length_within(std::string_view text, std::size_t low, std::size_t high) {
    return text.size() >= low && text.size() <= high;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Slashes and line breaks are single bytes in UTF-8 and never occur inside a
// multi-byte character, so a byte search finds exactly the characters.
bool has_any_byte(std::string_view text, std::string_view bytes) { return text.find_first_of(bytes) != text.npos; }

// What a file reference must not hold: a folder separator, or a NUL, which
// ends the name where the file system reads it and so would name another
// stored file than the reference does.
constexpr std::string_view kFileReferenceForbidden{"/\\\0", 3};

// The lower bound of 1 rejects empty fields. The checksum must be exactly 64 hex digits, the
// length of a SHA-256 written in hex, and either letter case is accepted.
bool reference_fields_valid(const protocol::AttachmentReference& reference) {
    return length_within(reference.id, 1, 128) && length_within(reference.filename, 1, 160) &&
           !has_any_byte(reference.filename, "\n\r/\\") && length_within(reference.mime_type, 1, 128) &&
           length_within(reference.file_reference, 1, 64) &&
           !has_any_byte(reference.file_reference, kFileReferenceForbidden) &&
           reference.checksum_sha256.size() == 64 &&
           std::all_of(reference.checksum_sha256.begin(), reference.checksum_sha256.end(), is_hex_digit);
}

// The part after the last dot, lowered; none for names without a dot, whose
// only dot leads (".pdf"), or made of dots only ("." and "..").
std::optional<std::string> extension_of(std::string_view filename) {
    // Needs its own test because the last dot of ".." is at index 1, which the leading-dot test
    // below would let through.
    if (filename == "..") return std::nullopt;
    // "archive.tar.gz" gives "gz" and "REPORT.PDF" gives "pdf". A trailing dot, as in "notes.",
    // gives an empty extension, which no branch of the detection accepts.
    const auto dot = filename.rfind('.');
    if (dot == filename.npos || dot == 0) return std::nullopt;
    return platform::ascii_lowered(filename.substr(dot + 1));
}

// Entries must be lower case, since extension_of lowers what is compared with them. "csv" is left
// out because it has a kind and a list of accepted types of its own.
constexpr std::array<std::string_view, 16> kTextExtensions = {"md",  "rs",  "py",  "js",  "ts",   "txt",
                                                              "tsx", "jsx", "yml", "xml", "css",  "log",
                                                              "json", "yaml", "toml", "html"};

// One list serves all the text extensions, so a .py file declared as text/css still passes as
// Text. Even application/octet-stream is accepted, because the content must prove to be text
// anyway.
constexpr std::array<std::string_view, 21> kTextMimeTypes = {
    "text/plain",        "text/markdown",       "text/javascript",  "application/javascript",
    "text/x-rust",       "text/x-python",       "text/typescript",  "application/typescript",
    "text/x-yaml",       "application/x-yaml",  "application/yaml", "application/toml",
    "text/x-toml",       "text/x-log",          "application/json", "application/xml",
    "text/xml",          "text/html",           "text/css",         "application/octet-stream",
    ""};

bool declared_as_one_of(std::string_view mime_type, std::span<const std::string_view> accepted) {
    return std::any_of(accepted.begin(), accepted.end(),
                       [&](std::string_view entry) { return equals_ignoring_ascii_case(mime_type, entry); });
}

bool starts_with_bytes(std::string_view content, std::string_view prefix) { return content.starts_with(prefix); }

}  // namespace

std::string_view canonical_mime_type(AttachmentKind kind) {
    switch (kind) {
        case AttachmentKind::Text:
            return "text/plain";
        case AttachmentKind::Csv:
            return "text/csv";
        case AttachmentKind::Pdf:
            return "application/pdf";
        case AttachmentKind::Png:
            return "image/png";
        case AttachmentKind::Jpeg:
            return "image/jpeg";
        case AttachmentKind::Webp:
            return "image/webp";
    }
    // Reached only with a value outside the enumerators, as a cast could make. Without a default
    // label in the switch, compilers can warn when a new kind is not handled.
    return "application/octet-stream";
}

bool is_image_kind(AttachmentKind kind) {
    return kind == AttachmentKind::Png || kind == AttachmentKind::Jpeg || kind == AttachmentKind::Webp;
}

std::expected<void, AttachmentError> validate_attachment_list(std::span<const protocol::AttachmentReference> references) {
    if (references.size() > kMaxAttachmentsPerTurn) return std::unexpected(AttachmentError::TooMany);
    std::uint64_t total = 0;
    for (const auto& reference : references) {
        if (!reference_fields_valid(reference)) return std::unexpected(AttachmentError::InvalidReference);
        // This is the size the reference declares; no content has been seen at this point.
        if (reference.file_size > kMaxAttachmentFileBytes) return std::unexpected(AttachmentError::FileTooLarge);
        if (__builtin_add_overflow(total, reference.file_size, &total)) {
            return std::unexpected(AttachmentError::CombinedSizeExceeded);
        }
    }
    // The comparison is strict, so ten files of 10 MiB each, exactly 100 MiB together, pass.
    if (total > kMaxAttachmentTotalBytes) return std::unexpected(AttachmentError::CombinedSizeExceeded);
    return {};
}

bool is_clean_text(std::string_view content) {
    // NUL is itself valid UTF-8, so the encoding check alone would let it through.
    return std::memchr(content.data(), '\0', content.size()) == nullptr && json::is_valid_utf8(content);
}

// A failure inside the branch chosen by the extension does not fall through to another kind: PNG
// bytes in "a.pdf" declared as application/pdf give TypeMismatch, not Png.
std::expected<AttachmentKind, AttachmentError> detect_attachment_mime(std::string_view filename,
                                                                      std::string_view mime_type,
                                                                      std::string_view content) {
    const auto extension = extension_of(filename);
    if (!extension) return std::unexpected(AttachmentError::UnsupportedType);

    // The declared type is tested first, so the content is scanned only for accepted types and a
    // wrong type hides bad text.
    const auto text_kind = [&](AttachmentKind kind,
                               std::span<const std::string_view> accepted) -> std::expected<AttachmentKind, AttachmentError> {
        if (!declared_as_one_of(mime_type, accepted)) return std::unexpected(AttachmentError::TypeMismatch);
        if (!is_clean_text(content)) return std::unexpected(AttachmentError::InvalidText);
        return kind;
    };
    const auto binary_kind = [&](AttachmentKind kind, std::span<const std::string_view> accepted,
                                 bool content_matches) -> std::expected<AttachmentKind, AttachmentError> {
        if (!declared_as_one_of(mime_type, accepted) || !content_matches) {
            return std::unexpected(AttachmentError::TypeMismatch);
        }
        return kind;
    };

    if (std::find(kTextExtensions.begin(), kTextExtensions.end(), *extension) != kTextExtensions.end()) {
        return text_kind(AttachmentKind::Text, kTextMimeTypes);
    }
    if (*extension == "csv") {
        static constexpr std::array<std::string_view, 3> accepted = {"text/csv", "text/plain",
                                                                     "application/vnd.ms-excel"};
        return text_kind(AttachmentKind::Csv, accepted);
    }
    if (*extension == "pdf") {
        static constexpr std::array<std::string_view, 1> accepted = {"application/pdf"};
        return binary_kind(AttachmentKind::Pdf, accepted, starts_with_bytes(content, "%PDF-"));
    }
    if (*extension == "png") {
        static constexpr std::array<std::string_view, 1> accepted = {"image/png"};
        return binary_kind(AttachmentKind::Png, accepted,
                           starts_with_bytes(content, std::string_view("\x89PNG\r\n\x1a\n", 8)));
    }
    if (*extension == "jpg" || *extension == "jpeg") {
        static constexpr std::array<std::string_view, 2> accepted = {"image/jpeg", "image/jpg"};
        // The start-of-image marker FF D8, followed by the FF that opens the next marker.
        return binary_kind(AttachmentKind::Jpeg, accepted, starts_with_bytes(content, "\xff\xd8\xff"));
    }
    if (*extension == "webp") {
        static constexpr std::array<std::string_view, 1> accepted = {"image/webp"};
        // Bytes 4 to 7 hold the RIFF chunk size and are not compared. The length test goes first
        // because substr throws when its start lies past the end.
        const bool riff = content.size() >= 12 && content.substr(0, 4) == "RIFF" && content.substr(8, 4) == "WEBP";
        return binary_kind(AttachmentKind::Webp, accepted, riff);
    }
    return std::unexpected(AttachmentError::UnsupportedType);
}

AttachmentInputSupport model_attachment_input_support(const std::optional<records::ModelCapabilityMetadata>& capabilities) {
    if (!capabilities) return {};
    const bool pdf_flag = capabilities->native_pdf_input.value_or(false);
    const auto& modalities = capabilities->input_modalities;
    // Without a modality list, image input is not assumed, and only the flag can grant native PDF
    // input.
    if (!modalities || modalities->empty()) return AttachmentInputSupport{false, pdf_flag};
    const auto lists = [&](std::string_view name) {
        return std::any_of(modalities->begin(), modalities->end(),
                           [&](const std::string& entry) { return equals_ignoring_ascii_case(entry, name); });
    };
    // For PDF either source is enough: with modalities "text" and "PDF" and the flag false, the
    // result is no image input but native PDF input.
    return AttachmentInputSupport{lists("image"), pdf_flag || lists("pdf")};
}

}  // namespace attachments
