// Reading attachments from managed storage: where a file may be, size and
// checksum verification, the mode-by-kind table, the budget and the shares.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attachment_fixtures.hpp"
#include "attachments/ingestion.hpp"
#include "attachments/rendering.hpp"
#include "support/swapped_folder.hpp"
#include "support/temp_dir.hpp"

namespace {

using attachments::AttachmentError;
using attachments::AttachmentInputSupport;
using attachments::ProcessedAttachment;
using records::AttachmentProcessingMode;
namespace fx = attachment_fixtures;

// The first flag stands for native image input, the second for native PDF input.
constexpr AttachmentInputSupport kImages{true, false};
constexpr AttachmentInputSupport kNoImages{false, false};

// Each test works under its own temporary root. The managed folder is only named here, not
// created: storing a file into it creates it, and one test relies on its absence.
class AttachmentIngestion : public ::testing::Test {
protected:
    test_support::TempDir dir_{"vez-attach"};
    // Built from `dir_`, so it has to stay declared after it.
    std::filesystem::path folder_ = dir_.path() / "attachments";

    // Takes the root, not the attachments folder, and opens it anew for each call, so a folder
    // that a test replaced between two reads is looked up again.
    [[nodiscard]] attachments::AttachmentStorage storage() const {
        return attachments::AttachmentStorage::open(dir_.path());
    }

    // The defaults describe a model with image input, automatic mode and an allowance no small
    // file reaches, so a test names only what it varies. The query is empty, so no chunk is
    // preferred for its words.
    std::expected<ProcessedAttachment, AttachmentError> ingest(
        const protocol::AttachmentReference& reference, AttachmentInputSupport support = kImages,
        AttachmentProcessingMode mode = AttachmentProcessingMode::Auto, std::uint64_t allowance = 96'000) {
        return attachments::ingest_attachment_file(storage(), reference, support, mode, "", allowance);
    }
};

TEST_F(AttachmentIngestion, TextFileIsVerifiedAndChunked) {
    const auto reference = fx::store(folder_, "a.md", "notes.md", "text/markdown", "line one\nline two\n", "n1");
    auto processed = ingest(reference);
    ASSERT_TRUE(processed) << attachments::to_string(processed.error());
    EXPECT_EQ(processed->id, "n1");
    // Markdown is reported as plain text, whatever MIME type the reference carried.
    EXPECT_EQ(processed->mime_type, "text/plain");
    EXPECT_EQ(processed->checksum_sha256, reference.checksum_sha256);
    // The text is 9 + 9 = 18 bytes. The second line feed at the end is the one added after each
    // chunk, on top of the file's own.
    EXPECT_EQ(processed->extracted_text, "[Lines 1-2; byte offsets 0-18]\nline one\nline two\n\n");
    EXPECT_EQ(processed->total_chunks, 1U);
    EXPECT_EQ(processed->selected_chunks, 1U);
    EXPECT_FALSE(processed->partial);
    EXPECT_FALSE(processed->native_image_input);
    EXPECT_EQ(processed->image_bytes, nullptr);
    EXPECT_EQ(processed->size_bytes, 18U);
}

TEST_F(AttachmentIngestion, ChecksumIsTheComputedOneInLowerCase) {
    auto reference = fx::store(folder_, "a.txt", "a.txt", "text/plain", "abc");
    const std::string lower = reference.checksum_sha256;
    // An upper-case checksum in the reference must still match the file, while the result carries
    // the lower-case form. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    for (auto& c : reference.checksum_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto processed = ingest(reference);
    ASSERT_TRUE(processed);
    EXPECT_EQ(processed->checksum_sha256, lower);
}

TEST_F(AttachmentIngestion, SizeAndContentVerification) {
    auto grown = fx::store(folder_, "grown.txt", "grown.txt", "text/plain", "12345");
    // Rewriting the file after the reference was made leaves the reference at 5 bytes while the
    // file has 6.
    test_support::write_bytes(folder_ / "grown.txt", "123456");
    EXPECT_EQ(ingest(grown).error(), AttachmentError::SizeMismatch);

    auto changed = fx::store(folder_, "changed.txt", "changed.txt", "text/plain", "12345");
    // The length stays at 5 bytes, so the size check passes and only the checksum can tell the two
    // contents apart.
    test_support::write_bytes(folder_ / "changed.txt", "54321");
    EXPECT_EQ(ingest(changed).error(), AttachmentError::IntegrityFailed);

    auto too_large = fx::store(folder_, "big.txt", "big.txt", "text/plain", "x");
    // One byte over 10 MiB (10 * 1,048,576 = 10,485,760). The file itself holds one byte, so the
    // claimed size has to be refused before it is compared with the real one, or the error would
    // be a size mismatch.
    too_large.file_size = 10'485'761;
    EXPECT_EQ(ingest(too_large).error(), AttachmentError::FileTooLarge);
}

TEST_F(AttachmentIngestion, WhereTheStoredFileMayBe) {
    const auto reference = fx::store(folder_, "ok.txt", "ok.txt", "text/plain", "fine");
    // Same content as the file inside, so size and checksum match the reference and only the
    // location can cause the refusal.
    const auto outside = fx::store(dir_.path(), "outside.txt", "o.txt", "text/plain", "fine");

    struct Case {
        const char* what;
        std::string file_reference;
        AttachmentError expected;
    };
    std::filesystem::create_symlink(dir_.path() / "outside.txt", folder_ / "link-out.txt");
    // The target would lie inside the folder but does not exist, so this counts as missing data
    // and not as a bad reference.
    std::filesystem::create_symlink(folder_ / "gone.txt", folder_ / "link-missing.txt");
    std::filesystem::create_directory(folder_ / "sub.txt");
    // Opening a fifo for reading normally blocks until a writer appears, and none does here, so a
    // read that does not guard against this would hang the test.
    ASSERT_EQ(::mkfifo((folder_ / "fifo.txt").c_str(), 0600), 0);
    const std::vector<Case> cases = {
        {"link to a file outside", "link-out.txt", AttachmentError::InvalidReference},
        {"link to a missing file", "link-missing.txt", AttachmentError::DataUnavailable},
        {"missing file", "missing.txt", AttachmentError::DataUnavailable},
        {"parent component", "..", AttachmentError::InvalidReference},
        {"the folder itself", ".", AttachmentError::InvalidReference},
        {"a folder", "sub.txt", AttachmentError::InvalidReference},
        {"a fifo", "fifo.txt", AttachmentError::InvalidReference},
        {"a NUL after the name of a stored file", std::string("ok.txt\0.pdf", 11), AttachmentError::InvalidReference},
    };
    // Only the stored name changes from case to case; id, filename, size and checksum stay those
    // of the valid file. The NUL case needs its explicit length of 11, as a C string would end
    // after "ok.txt", which exists.
    for (const auto& c : cases) {
        auto moved = reference;
        moved.file_reference = c.file_reference;
        auto result = ingest(moved);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.expected) << c.what;
    }
    // A link to a regular file inside the folder is followed.
    std::filesystem::create_symlink(folder_ / "ok.txt", folder_ / "link-in.txt");
    // Shows that links are not refused as such: what counts is where the target lies and that it
    // is a regular file.
    auto linked = reference;
    linked.file_reference = "link-in.txt";
    EXPECT_TRUE(ingest(linked));
    (void)outside;
}

TEST_F(AttachmentIngestion, TheFolderMustBeARealDirectory) {
    const auto reference = fx::store(dir_.path() / "real", "a.txt", "a.txt", "text/plain", "x");
    EXPECT_EQ(ingest(reference).error(), AttachmentError::DataUnavailable);  // no attachments folder yet
    // The link leads to a real directory under the same root that holds the matching file, yet the
    // read is refused: the attachments folder itself may not be a link, wherever it points.
    std::filesystem::create_directory_symlink(dir_.path() / "real", folder_);
    EXPECT_EQ(ingest(reference).error(), AttachmentError::InvalidReference);
}

TEST_F(AttachmentIngestion, AFolderSwappedForALinkOutsideOnceOpenedLeadsNowhere) {
    // The folder is swapped just before the file is opened, after the
    // folder itself was: the file comes from the folder that was opened
    // (now moved aside), never from the link's target.
    const auto inside = fx::store(folder_, "a.txt", "a.txt", "text/plain", "inside!");
    // Both contents are 7 bytes long, so the size check cannot tell them apart and a mix-up shows
    // only in the checksum or the text.
    const auto outside = fx::store(dir_.path() / "outside", "a.txt", "a.txt", "text/plain", "OUTSIDE");
    struct Case {
        const char* what;
        const protocol::AttachmentReference* reference;
        // With the outside reference, success would mean the link was followed. The expected
        // checksum failure shows that the inside bytes were read and compared with the outside
        // checksum.
        std::optional<AttachmentError> expected;  // nullopt: the inside bytes
    };
    const std::vector<Case> cases = {
        {"the inside file's reference", &inside, std::nullopt},
        {"the outside file's reference", &outside, AttachmentError::IntegrityFailed},
    };
    for (const auto& c : cases) {
        {
            // Lives only in this inner block, so it is gone before the folders are put back below.
            const test_support::SwapBeforeOpening swap("a.txt", folder_, dir_.path() / "outside");
            const auto result = ingest(*c.reference);
            if (c.expected) {
                ASSERT_FALSE(result) << c.what << ": " << result->extracted_text.value_or("");
                EXPECT_EQ(result.error(), *c.expected) << c.what;
            } else {
                ASSERT_TRUE(result) << c.what << ": " << attachments::to_string(result.error());
                EXPECT_NE(result->extracted_text->find("inside!"), std::string::npos) << c.what;
            }
        }
        // Without this check a swap that never took place would let the first case pass while
        // proving nothing.
        ASSERT_TRUE(std::filesystem::is_symlink(folder_)) << c.what << ": the swap did not happen";
        // Removes only the link, not the folder it points to. The real folder was moved to the
        // same name with ".real" appended and has to return before the next case can swap it
        // again.
        std::filesystem::remove(folder_);
        std::filesystem::rename(folder_.string() + ".real", folder_);
    }
}

TEST_F(AttachmentIngestion, ARootNamedThroughALinkKeepsAbsoluteLinksInsideTheFolder) {
    // The root is what the front end named, a link here; a stored file
    // linked by the folder's real absolute path still lies inside it.
    const auto reference = fx::store(folder_, "ok.txt", "ok.txt", "text/plain", "fine");
    const std::filesystem::path named = dir_.path() / "named-root";
    std::filesystem::create_directory_symlink(dir_.path(), named);
    // The target is spelled with the resolved path, which does not start with the root's name as
    // given. Comparing the target with the unresolved root would wrongly place the file outside.
    std::filesystem::create_symlink(std::filesystem::canonical(folder_) / "ok.txt", folder_ / "by-real-path.txt");
    auto linked = reference;
    linked.file_reference = "by-real-path.txt";
    const auto result = attachments::ingest_attachment_file(attachments::AttachmentStorage::open(named), linked,
                                                            kImages, AttachmentProcessingMode::Auto, "", 96'000);
    ASSERT_TRUE(result) << attachments::to_string(result.error());
    // The 4 bytes of "fine", read through both links.
    EXPECT_EQ(result->size_bytes, 4U);
}

TEST_F(AttachmentIngestion, AFolderSwappedBackAndForthNeverYieldsOutsideBytes) {
    fx::store(folder_, "a.txt", "a.txt", "text/plain", "inside!");
    // Only the outside file matches the reference, so every success would
    // be outside bytes reaching the model.
    const auto outside = fx::store(dir_.path() / "outside", "a.txt", "a.txt", "text/plain", "OUTSIDE");
    // For one second the two folders trade places while the reads go on. Each read opens the
    // storage again, so an exchange may fall before, between or after its steps. Reads may fail in
    // the meantime; what must not happen is a success.
    const int outside_reads = test_support::count_while_exchanging(folder_, dir_.path() / "outside",
                                                                   std::chrono::seconds(1),
                                                                   [&] { return ingest(outside).has_value(); });
    EXPECT_EQ(outside_reads, 0);
}

TEST_F(AttachmentIngestion, BlankOrBrokenReferenceFields) {
    const auto reference = fx::store(folder_, "a.txt", "a.txt", "text/plain", "x");
    auto blank_id = reference;
    // C2 A0 is the UTF-8 form of the no-break space, so blank means more than ASCII white space.
    // Each copy below spoils one field and leaves the others valid.
    blank_id.id = " \t\xC2\xA0";
    EXPECT_EQ(ingest(blank_id).error(), AttachmentError::InvalidReference);
    auto blank_name = reference;
    blank_name.filename = "   ";
    EXPECT_EQ(ingest(blank_name).error(), AttachmentError::InvalidReference);
    auto line_break = reference;
    // Not blank, but a line break anywhere in the name is enough to refuse it.
    line_break.filename = "a\n.txt";
    EXPECT_EQ(ingest(line_break).error(), AttachmentError::InvalidReference);
    auto empty_reference = reference;
    empty_reference.file_reference.clear();
    EXPECT_EQ(ingest(empty_reference).error(), AttachmentError::InvalidReference);
}

TEST_F(AttachmentIngestion, ImageSizeRules) {
    struct Case {
        std::string content;
        std::optional<AttachmentError> expected;
    };
    // The limit of 4,096 holds for each side separately, so 4097 by 1 is refused despite its few
    // pixels. A zero side, or a header cut at byte 20, just before the height, counts as a file
    // that is not the image it claims to be.
    const std::vector<Case> cases = {
        {fx::png(4096, 4096), std::nullopt},
        {fx::png(4097, 1), AttachmentError::ImageTooLarge},
        {fx::png(1, 4097), AttachmentError::ImageTooLarge},
        {fx::png(0, 10), AttachmentError::TypeMismatch},
        {fx::png(10, 10).substr(0, 20), AttachmentError::TypeMismatch},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives every case its own stored file: i0.png, i1.png and so on.
        const auto reference = fx::store(folder_, "i" + std::to_string(n++) + ".png", "p.png", "image/png", c.content);
        auto result = ingest(reference);
        if (c.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            ASSERT_TRUE(result);
            EXPECT_TRUE(result->native_image_input);
            // The payload is the file byte for byte. These files end shortly after the sizes, so
            // acceptance rests on the header and not on decoding a picture.
            EXPECT_EQ(*result->image_bytes, std::vector<std::uint8_t>(c.content.begin(), c.content.end()));
            // An image counts as one chunk, selected whole, and has no extracted text at all
            // rather than an empty one.
            EXPECT_EQ(result->total_chunks, 1U);
            EXPECT_EQ(result->selected_chunks, 1U);
            EXPECT_FALSE(result->extracted_text);
        }
    }
}

TEST_F(AttachmentIngestion, ModeByKind) {
    const auto text = fx::store(folder_, "t.txt", "t.txt", "text/plain", "text");
    const auto csv = fx::store(folder_, "c.csv", "c.csv", "text/csv", "a,b\n");
    const auto image = fx::store(folder_, "i.webp", "i.webp", "image/webp", fx::webp_vp8l(8, 8));
    const auto pdf = fx::store(folder_, "d.pdf", "d.pdf", "application/pdf", "%PDF-1.4 not really");
    using M = AttachmentProcessingMode;
    struct Case {
        const protocol::AttachmentReference* reference;
        M mode;
        AttachmentInputSupport support;
        std::optional<AttachmentError> expected;  // nullopt: processed
    };
    // Text passes in any of the listed modes, even without image input. An image needs native
    // input, and the error tells which side ruled it out: the mode when local extraction is asked
    // for, whatever the model can do, otherwise the missing image input, with separate errors for
    // automatic and native-only mode.
    const std::vector<Case> cases = {
        {&text, M::Auto, kNoImages, std::nullopt},
        {&text, M::NativeOnly, kNoImages, std::nullopt},
        {&csv, M::LocalExtraction, kImages, std::nullopt},
        {&image, M::Auto, kImages, std::nullopt},
        {&image, M::NativeOnly, kImages, std::nullopt},
        {&image, M::Auto, kNoImages, AttachmentError::NoVisionNoExtraction},
        {&image, M::NativeOnly, kNoImages, AttachmentError::NoImageCapability},
        {&image, M::LocalExtraction, kImages, AttachmentError::LocalExtractionImage},
        {&image, M::LocalExtraction, kNoImages, AttachmentError::LocalExtractionImage},
        // Even a model that reads PDFs gets no native PDF payload.
        {&pdf, M::NativeOnly, AttachmentInputSupport{true, true}, AttachmentError::NoNativePdfPayload},
    };
    for (const auto& c : cases) {
        auto result = ingest(*c.reference, c.support, c.mode);
        // Names the case in any failure below, since the checks are shared by the whole table.
        SCOPED_TRACE(c.reference->filename + " mode " + std::to_string(static_cast<int>(c.mode)));
        if (c.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST(AttachmentBudget, TokensFromTheContextWindow) {
    using attachments::attachment_token_budget;
    // An unknown window gives the full 96,000, which is 24,000 times four. A window of 100,000
    // gives 80,000, or 20,000 times four, and larger windows stop at the cap.
    EXPECT_EQ(attachment_token_budget(std::nullopt, 0, 0), 96'000U);
    EXPECT_EQ(attachment_token_budget(100'000, 0, 0), 80'000U);
    EXPECT_EQ(attachment_token_budget(1'000'000, 0, 0), 96'000U);
    // The largest possible window must reach the cap too, so the calculation may not wrap around
    // on the way.
    EXPECT_EQ(attachment_token_budget(UINT64_MAX, 0, 0), 96'000U);
    // The third argument costs 4,096 per unit before the factor of four, the second is taken off
    // afterwards: 19,904 * 4 - 1,000 = 78,616.
    EXPECT_EQ(attachment_token_budget(std::nullopt, 1'000, 1), (24'000U - 4'096U) * 4 - 1'000);
    // 6 * 4,096 = 24,576 is more than 24,000. The result has to stop at 0, because an unsigned
    // subtraction below zero would give a huge budget instead.
    EXPECT_EQ(attachment_token_budget(std::nullopt, 0, 6), 0U);
    EXPECT_EQ(attachment_token_budget(std::nullopt, 0, UINT64_MAX), 0U);
    EXPECT_EQ(attachment_token_budget(std::nullopt, 200'000, 0), 0U);
}

TEST_F(AttachmentIngestion, SharesLeaveRoomForEveryBlockHeader) {
    // Ten text files share 96,000 bytes with long names and ids. Each has
    // twelve full chunks and a last one of 780 bytes, which a flat 512-byte
    // header reserve would still take (its block would then pass its part by
    // 2 bytes and the whole context its cap); measured headers leave it out.
    std::vector<protocol::AttachmentReference> references;
    // Each file's part is 9,600 bytes. The first two chunks cost 4,130 and 4,133 with their
    // headers and line feeds, the last one 819, together 9,082. That is within 9,600 - 512 =
    // 9,088, but not within the 9,080 left beside a block header of 520 bytes.
    for (int i = 0; i < 10; ++i) {
        references.push_back(fx::store(folder_, "f" + std::to_string(i) + ".txt",
                                       std::string(150, 'n') + std::to_string(i) + ".txt", "text/plain",
                                       std::string(49'932, static_cast<char>('a' + i)),
                                       std::string(128, static_cast<char>('A' + i))));
    }
    auto processed = attachments::process_turn_attachments(storage(), references, kNoImages,
                                                           AttachmentProcessingMode::Auto, "", 96'000);
    ASSERT_TRUE(processed);
    for (const auto& one : *processed) {
        EXPECT_EQ(one.selected_chunks, 2U);
        EXPECT_TRUE(one.partial);
    }
    // Rendering gets the same 96,000 as the cap, so it fails if the blocks and their headers
    // together outgrow what was shared out.
    auto rendered = attachments::render_attached_files_context(*processed, 96'000);
    ASSERT_TRUE(rendered) << attachments::to_string(rendered.error());

    // With a share too small for any chunk, every text block still renders
    // its partial coverage line with 0 selected.
    auto tiny = attachments::process_turn_attachments(storage(), references, kNoImages, AttachmentProcessingMode::Auto,
                                                      "", 5'000);
    ASSERT_TRUE(tiny);
    // 5,000 bytes over ten files leave 500 each, less than the 819 that even the smallest chunk
    // costs. The file is still processed: it reports all 13 chunks and an extracted text that is
    // present but empty.
    EXPECT_EQ((*tiny)[0].selected_chunks, 0U);
    EXPECT_EQ((*tiny)[0].total_chunks, 13U);
    EXPECT_EQ((*tiny)[0].extracted_text, "");
}

TEST_F(AttachmentIngestion, TheFirstFailureRefusesTheTurn) {
    const auto good = fx::store(folder_, "a.txt", "a.txt", "text/plain", "x");
    auto bad = fx::store(folder_, "b.txt", "b.txt", "text/plain", "y");
    // Both files are one byte long, so the size still matches and only the checksum is wrong.
    bad.checksum_sha256 = good.checksum_sha256;
    auto result = attachments::process_turn_attachments(storage(), std::vector{good, bad}, kImages,
                                                        AttachmentProcessingMode::Auto, "", 96'000);
    // The valid first file does not survive as a partial result: one bad attachment fails the
    // whole call.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AttachmentError::IntegrityFailed);
    // No attachments is a success, even with an allowance of 0.
    EXPECT_TRUE(attachments::process_turn_attachments(storage(), {}, kImages, AttachmentProcessingMode::Auto, "", 0));
    // One more than the ten that the sharing test gets accepted. Every copy is a valid reference,
    // so the count alone is the reason for the refusal.
    std::vector<protocol::AttachmentReference> eleven(11, good);
    EXPECT_EQ(attachments::process_turn_attachments(storage(), eleven, kImages, AttachmentProcessingMode::Auto, "", 0)
                  .error(),
              AttachmentError::TooMany);
}

}  // namespace
