/*
 * Turns the attachment references of a turn into checked content: image bytes for the model, or
 * selected text for the prompt. process_turn_attachments splits the byte budget evenly and calls
 * ingest_attachment_file for each reference in order, stopping at the first failure. For one file
 * the path runs from the reference's fields through a single hashed read, the checksum, the type
 * and the image size to a route by kind, mode and model support. The text and PDF routes then
 * share the chunk selection. Later steps work on the bytes that were hashed and do not read the
 * file again.
 */
#include "attachments/ingestion.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "attachments/chunking.hpp"
#include "attachments/image_dimensions.hpp"
#include "attachments/pdf_extraction_worker.hpp"
#include "attachments/rendering.hpp"
#include "json/hex.hpp"
#include "json/utf8.hpp"
#include "platform/ascii.hpp"
#include "platform/checked_arithmetic.hpp"
#include "platform/read_all.hpp"
#include "platform/readable_file.hpp"
#include "platform/unique_fd.hpp"

namespace attachments {

using platform::saturating_mul;
using platform::saturating_sub;
namespace {

using Failure = std::unexpected<AttachmentError>;
using records::AttachmentProcessingMode;

// At 4 bytes a token this cap comes to 96,000 bytes.
constexpr std::uint64_t kTokenCap = 24'000;
constexpr std::uint64_t kContextSharePercent = 20;
constexpr std::uint64_t kTokensPerImage = 4'096;
constexpr std::uint64_t kBytesPerToken = 4;
constexpr std::size_t kReadBlock = 65'536;

bool is_blank(std::string_view text) {
    // Text that is not valid UTF-8 is trimmed on a lossy conversion, so stray bytes in a name
    // still get an answer.
    if (json::is_valid_utf8(text)) return json::trim_unicode_space(text).empty();
    return json::trim_unicode_space(json::to_utf8_lossy(text)).empty();
}

using platform::ascii_lower;

// Lets the unique_ptr in read_verified free the context on each of its early returns.
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct VerifiedContent {
    std::vector<std::uint8_t> bytes;
    std::string checksum;  // lower-case hexadecimal SHA-256 of `bytes`
    // Points into `bytes`, so it must not be used once they have been moved out, as the image
    // route does.
    [[nodiscard]] std::string_view view() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

// The reference's own fields, before any file is looked at.
std::expected<void, AttachmentError> check_reference(const protocol::AttachmentReference& reference) {
    if (is_blank(reference.id) || is_blank(reference.filename)) return Failure(AttachmentError::InvalidReference);
    // The filename must be a single path component on one line; the path to open is
    // `file_reference`, which may have folders.
    if (reference.filename.find_first_of("\n\r/\\") != std::string::npos || reference.file_reference.empty()) {
        return Failure(AttachmentError::InvalidReference);
    }
    // The path's text ends at a NUL, so it would name another file.
    if (reference.file_reference.find('\0') != std::string::npos) return Failure(AttachmentError::InvalidReference);
    const std::filesystem::path relative(reference.file_reference);
    if (relative.has_root_path()) return Failure(AttachmentError::InvalidReference);
    // Compares whole components: "a/../b" is refused, while "a..b" passes.
    for (const auto& component : relative) {
        if (component == "..") return Failure(AttachmentError::InvalidReference);
    }
    // Checked before the file is opened, which also bounds the memory read_verified reserves from
    // this size.
    if (reference.file_size > kMaxAttachmentFileBytes) return Failure(AttachmentError::FileTooLarge);
    return {};
}

// Reads the whole file once, in blocks, hashing as it goes. It is opened
// beneath the managed folder's descriptor: a link there is followed only
// while it stays inside the folder, whatever is swapped meanwhile, and the
// size is checked on the descriptor that is then read.
std::expected<VerifiedContent, AttachmentError> read_verified(const platform::BeneathRoot& folder,
                                                              std::string_view file_reference,
                                                              std::uint64_t expected_size) {
    auto opened = platform::open_readable_file(folder, file_reference, platform::Links::FollowInside);
    if (!opened) {
        // Both a path that leads out and something other than a regular file count as a bad
        // reference; a file that is missing or cannot be opened counts as unavailable data.
        switch (opened.error().fault) {
            case platform::ReadableFileFault::LeadsOut:
            case platform::ReadableFileFault::NotRegular:
                return Failure(AttachmentError::InvalidReference);
            case platform::ReadableFileFault::Missing:
            case platform::ReadableFileFault::Unopenable:
                return Failure(AttachmentError::DataUnavailable);
        }
    }
    // Refuses a wrong size before reading. The file may still change while it is read, so the loop
    // and the check after it count the bytes again.
    if (static_cast<std::uint64_t>(opened->status.st_size) != expected_size) {
        return Failure(AttachmentError::SizeMismatch);
    }
    const platform::UniqueFd file = std::move(opened->fd);

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        return Failure(AttachmentError::DataUnavailable);
    }
    VerifiedContent content;
    content.bytes.reserve(static_cast<std::size_t>(expected_size));
    std::array<char, kReadBlock> block{};
    while (true) {
        const auto got = platform::read_some(file.get(), block.data(), block.size());
        if (!got) return Failure(AttachmentError::DataUnavailable);
        if (*got == 0) break;
        const std::size_t count = *got;

        // Tested before the block is appended, so a file that grows meanwhile cannot push the
        // buffer past the limit.
        if (content.bytes.size() + count > kMaxAttachmentFileBytes) return Failure(AttachmentError::FileTooLarge);
        content.bytes.insert(content.bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(count));
        // Hashes the very block that was stored, so the checksum describes the bytes in memory.
        if (EVP_DigestUpdate(digest.get(), block.data(), count) != 1) return Failure(AttachmentError::DataUnavailable);
    }
    if (content.bytes.size() != expected_size) return Failure(AttachmentError::SizeMismatch);
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), value.data(), &length) != 1) return Failure(AttachmentError::DataUnavailable);
    // `length` is 32 for SHA-256, less than the buffer holds, and gives 64 hexadecimal digits.
    content.checksum = json::lower_hex(std::span(value.data(), length));
    return content;
}

// Only the declared side is lower-cased, so `computed` must already be. The size test comes first
// because std::equal takes no end for the second range; it also refuses an empty checksum.
bool checksum_matches(std::string_view computed, std::string_view declared) {
    return computed.size() == declared.size() &&
           std::equal(computed.begin(), computed.end(), declared.begin(),
                      [](char a, char b) { return a == ascii_lower(b); });
}

enum class Route { Text, Pdf, NativeImage };

// Text and CSV take the same route in each mode. Images are never turned into text: without image
// support they fail, and the mode decides which error is given.
std::expected<Route, AttachmentError> route_for(AttachmentKind kind, AttachmentProcessingMode mode,
                                                AttachmentInputSupport support) {
    switch (kind) {
        case AttachmentKind::Text:
        case AttachmentKind::Csv:
            return Route::Text;
        case AttachmentKind::Pdf:
            // No provider adapter defines a native PDF payload, whatever the
            // model says it reads.
            if (mode == AttachmentProcessingMode::NativeOnly) return Failure(AttachmentError::NoNativePdfPayload);
            return Route::Pdf;
        case AttachmentKind::Png:
        case AttachmentKind::Jpeg:
        case AttachmentKind::Webp:
            if (mode == AttachmentProcessingMode::LocalExtraction) {
                return Failure(AttachmentError::LocalExtractionImage);
            }
            if (support.image_input) return Route::NativeImage;
            return Failure(mode == AttachmentProcessingMode::NativeOnly ? AttachmentError::NoImageCapability
                                                                        : AttachmentError::NoVisionNoExtraction);
    }
    return Failure(AttachmentError::UnsupportedType);
}

std::expected<std::vector<std::string>, AttachmentError> extract_pdf_pages(std::string_view pdf,
                                                                           const PdfWorkerOptions& options) {
    auto pages = run_pdf_worker(pdf, options);
    if (!pages) return Failure(pages.error());
    std::uint64_t total = 0;
    for (const auto& page : *pages) total += page.size();
    if (total > kMaxPdfTextBytes) return Failure(AttachmentError::PdfTextTooLarge);
    // One page with text is enough. all_of is true for an empty list, so a result without pages
    // fails here as well.
    if (std::all_of(pages->begin(), pages->end(), [](const std::string& page) { return is_blank(page); })) {
        return Failure(AttachmentError::PdfExtractionFailed);
    }
    return pages;
}

}  // namespace

// Nothing is tested here; open_folder reports an unusable root as DataUnavailable when an
// attachment is needed.
AttachmentStorage AttachmentStorage::open(const std::filesystem::path& storage_root) {
    return AttachmentStorage(platform::BeneathRoot::open(storage_root));
}

std::expected<platform::BeneathRoot, AttachmentError> AttachmentStorage::open_folder() const {
    if (!root_) return Failure(AttachmentError::DataUnavailable);
    auto folder = root_->open_folder(kFolderName, platform::Links::Refuse);
    if (folder) return std::move(*folder);
    // ELOOP: a link in its place, to a folder or not; ENOTDIR: a file, a
    // FIFO, a device.
    if (platform::leads_out(folder.error()) || folder.error().code == ENOTDIR) {
        return Failure(AttachmentError::InvalidReference);
    }
    return Failure(AttachmentError::DataUnavailable);
}

// A window of 200,000 tokens gives 40,000, capped to 24,000; one image leaves 19,904 tokens or
// 79,616 bytes, and 10,000 bytes used leave 69,616. A window of 8,000 gives 1,600 tokens, which
// one image uses up, so the result is 0. An unknown window gets the cap.
std::uint64_t attachment_token_budget(std::optional<std::uint64_t> context_window_tokens, std::uint64_t bytes_used,
                                      std::uint64_t native_images) {
    std::uint64_t tokens = kTokenCap;
    if (context_window_tokens) {
        // Multiplies before dividing, so a small window keeps its share instead of rounding to 0.
        tokens = std::min(saturating_mul(*context_window_tokens, kContextSharePercent) / 100, kTokenCap);
    }
    tokens = saturating_sub(tokens, saturating_mul(kTokensPerImage, native_images));
    // The plain product cannot overflow, as `tokens` is at most 24,000 by now.
    return saturating_sub(tokens * kBytesPerToken, bytes_used);
}

std::expected<ProcessedAttachment, AttachmentError> ingest_attachment_file(
    const AttachmentStorage& storage, const protocol::AttachmentReference& reference,
    AttachmentInputSupport support, AttachmentProcessingMode mode, std::string_view query,
    std::uint64_t block_allowance, const PdfWorkerOptions& pdf_worker) {
    if (auto checked = check_reference(reference); !checked) return Failure(checked.error());
    auto folder = storage.open_folder();
    if (!folder) return Failure(folder.error());
    auto content = read_verified(*folder, reference.file_reference, reference.file_size);
    if (!content) return Failure(content.error());
    // Comes before type detection, image probing and the PDF worker, so content that differs from
    // its recorded checksum reaches none of them.
    if (!checksum_matches(content->checksum, reference.checksum_sha256)) {
        return Failure(AttachmentError::IntegrityFailed);
    }
    auto kind = detect_attachment_mime(reference.filename, reference.mime_type, content->view());
    if (!kind) return Failure(kind.error());
    // Done before the route is chosen, so a damaged or oversized image gets the same error in each
    // mode.
    if (is_image_kind(*kind)) {
        const auto size = probe_image_dimensions(*kind, content->view());
        if (!size || size->width == 0 || size->height == 0) return Failure(AttachmentError::TypeMismatch);
        if (size->width > kMaxImageSide || size->height > kMaxImageSide) {
            return Failure(AttachmentError::ImageTooLarge);
        }
    }
    auto route = route_for(*kind, mode, support);
    if (!route) return Failure(route.error());

    ProcessedAttachment processed;
    processed.id = reference.id;
    processed.filename = reference.filename;
    // Taken from the detected kind, not copied from the reference's declared type.
    processed.mime_type = std::string(canonical_mime_type(*kind));
    processed.checksum_sha256 = content->checksum;
    processed.size_bytes = content->bytes.size();
    processed.kind = *kind;

    if (*route == Route::NativeImage) {
        processed.native_image_input = true;
        processed.total_chunks = 1;
        processed.selected_chunks = 1;
        // Moves the bytes out, which is why the checksum and size are copied above. The shared
        // pointer lets copies of the result use one buffer.
        processed.image_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(content->bytes));
        return processed;
    }

    // Owns the PDF text that `pages` and the chunks only view, so it must stay in this scope and
    // unchanged until select_chunks returns.
    std::vector<std::string> pdf_pages;
    std::vector<PageText> pages;
    if (*route == Route::Text) {
        // Typing a text kind has already refused NUL bytes and invalid UTF-8.
        pages.emplace_back(0, content->view());
    } else {
        auto extracted = extract_pdf_pages(content->view(), pdf_worker);
        if (!extracted) return Failure(extracted.error());
        pdf_pages = std::move(*extracted);
        // PDF pages count from 1, because page 0 marks a text file and would change the chunk
        // headers.
        for (std::size_t i = 0; i < pdf_pages.size(); ++i) pages.emplace_back(i + 1, pdf_pages[i]);
    }
    auto chunks = cut_source_chunks(pages);
    // Uses the chunk count, so it must run before the chunks are moved. An allowance of 10,000
    // with an overhead of 600 leaves 9,400 for chunks; if the overhead is larger, the share is 0
    // and the result has no text but is marked partial.
    const std::uint64_t overhead =
        block_overhead_bound(processed.filename, processed.id, processed.checksum_sha256, chunks.size());
    const auto terms = query_terms(query);
    auto selection = select_chunks(std::move(chunks), terms, saturating_sub(block_allowance, overhead));
    processed.extracted_text = std::move(selection.text);
    processed.total_chunks = selection.total_chunks;
    processed.selected_chunks = selection.selected_chunks;
    processed.partial = selection.partial;
    return processed;
}

std::expected<std::vector<ProcessedAttachment>, AttachmentError> process_turn_attachments(
    const AttachmentStorage& storage, std::span<const protocol::AttachmentReference> references,
    AttachmentInputSupport support, AttachmentProcessingMode mode, std::string_view query, std::uint64_t budget,
    const PdfWorkerOptions& pdf_worker) {
    if (auto valid = validate_attachment_list(references); !valid) return Failure(valid.error());
    std::vector<ProcessedAttachment> processed;
    // Also keeps the division below from dividing by zero.
    if (references.empty()) return processed;
    // Fixed before any file is read: 60,000 bytes for three references, if under the cap, allow
    // 20,000 each. Images count as references too, and what one attachment leaves unused is not
    // passed on.
    const std::uint64_t allowance = std::min(budget, kRenderedAttachmentCap) / references.size();
    processed.reserve(references.size());
    for (const auto& reference : references) {
        auto one = ingest_attachment_file(storage, reference, support, mode, query, allowance, pdf_worker);
        // One failure discards the attachments already processed, so the caller gets the full list
        // or an error.
        if (!one) return Failure(one.error());
        processed.push_back(std::move(*one));
    }
    return processed;
}

}  // namespace attachments
