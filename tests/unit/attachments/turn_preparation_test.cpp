// The turn-start step: capabilities, the image count, the budget, processing
// records, image inputs, and the exact context text (golden file).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attachment_fixtures.hpp"
#include "attachments/ingestion.hpp"
#include "attachments/turn_preparation.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fx = attachment_fixtures;
using attachments::prepare_turn_attachments;
using attachments::TurnAttachmentRequest;

// Stores small files in a temporary managed folder, describes a turn in a TurnAttachmentRequest,
// and checks what prepare_turn_attachments makes of it. A success carries three results that have
// to agree: the context text, the image inputs and one processing record per attachment. A refusal
// carries the exact message instead. The tests vary the storage root, the model's capabilities,
// the mode and the context window, and some reuse one request, so a setting stays in force until
// it is changed or reset.
const std::filesystem::path kGolden = std::filesystem::path(VEZ_UNIT_TESTS_DIR) / "attachments" / "golden";

records::ModelCapabilityMetadata with_images() {
    records::ModelCapabilityMetadata metadata;
    metadata.input_modalities = std::vector<std::string>{"text", "image"};
    return metadata;
}

class TurnAttachments : public ::testing::Test {
protected:
    test_support::TempDir dir_{"vez-turn-att"};
    // Requests name dir_.path() as the storage root, not this folder, so the code under test has
    // to add kFolderName itself.
    std::filesystem::path folder_ = dir_.path() / attachments::AttachmentStorage::kFolderName;
};

TEST_F(TurnAttachments, WithoutStorageNothingIsRead) {
    TurnAttachmentRequest request;
    // The file really is stored, so the error comes from the storage_root left unset below and not
    // from missing data.
    const std::vector<protocol::AttachmentReference> references = {
        fx::store(folder_, "a.txt", "a.txt", "text/plain", "x")};
    request.attachments = references;
    EXPECT_EQ(prepare_turn_attachments(request).error(),
              "Managed attachment storage is unavailable; no turn was started");
}

TEST_F(TurnAttachments, TextAndImageToAnImageModel) {
    const std::string log = "boot ok\nport 8080 refused\nretry\n";
    const std::string png = fx::png(2, 3);
    const std::vector<protocol::AttachmentReference> references = {
        fx::store(folder_, "11111111-1111-1111-1111-111111111111.log", "server.log", "text/x-log", log, "log-1"),
        fx::store(folder_, "22222222-2222-2222-2222-222222222222.png", "shot.png", "image/png", png, "img-1"),
    };
    TurnAttachmentRequest request;
    request.storage_root = dir_.path();
    request.capabilities = with_images();
    request.user_message = "Why was the port refused?";
    request.attachments = references;
    request.context_window_tokens = 128'000;
    auto prepared = prepare_turn_attachments(request);
    ASSERT_TRUE(prepared) << prepared.error();

    EXPECT_EQ(prepared->context_text, test_support::read_bytes(kGolden / "text_and_image.txt"));
    ASSERT_EQ(prepared->image_inputs.size(), 1U);
    EXPECT_EQ(prepared->image_inputs[0].media_type, "image/png");
    // The image has to arrive exactly as stored, without being scaled or encoded again.
    EXPECT_EQ(*prepared->image_inputs[0].bytes, std::vector<std::uint8_t>(png.begin(), png.end()));

    ASSERT_EQ(prepared->processing_records.size(), 2U);
    EXPECT_EQ(json::write_compact(prepared->processing_records[0]),
              "{\"attachment_id\":\"log-1\",\"checksum_sha256\":\"" + fx::sha256_hex(log) +
                  "\",\"extracted_text_bytes\":64,\"source_coverage\":{\"partial\":false,\"selected_chunks\":1,"
                  "\"total_chunks\":1},\"status\":\"processed\",\"strategy\":\"local_text_extraction\"}");
    // An image sent natively has no extracted text, so its length is null and not 0, and the whole
    // file counts as one chunk of one. Records keep the order of the references, so the image is
    // second.
    EXPECT_EQ(json::write_compact(prepared->processing_records[1]),
              "{\"attachment_id\":\"img-1\",\"checksum_sha256\":\"" + fx::sha256_hex(png) +
                  "\",\"extracted_text_bytes\":null,\"source_coverage\":{\"partial\":false,\"selected_chunks\":1,"
                  "\"total_chunks\":1},\"status\":\"processed\",\"strategy\":\"native_image_input\"}");
}

TEST_F(TurnAttachments, ImagesCountAgainstTheBudgetOnlyWhenSentAsImages) {
    // A 40,000-byte text file with a small context window: 20,000 tokens
    // give 16,000 bytes, less 4,096 tokens for an image sent natively.
    const std::string text(40'000, 'x');
    const std::vector<protocol::AttachmentReference> references = {
        fx::store(folder_, "t.txt", "t.txt", "text/plain", text, "t"),
        fx::store(folder_, "i.png", "i.png", "image/png", fx::png(1, 1), "i"),
    };
    TurnAttachmentRequest request;
    request.storage_root = dir_.path();
    request.capabilities = with_images();
    request.attachments = references;
    // A fifth of the window, 20,000 tokens, goes to attachments. The budget is shared evenly
    // between both references, the image included.
    request.context_window_tokens = 100'000;
    auto as_image = prepare_turn_attachments(request);
    ASSERT_TRUE(as_image) << as_image.error();
    // (20,000 - 4,096) × 4 = 63,616 bytes, 31,808 per attachment: 7 chunks.
    EXPECT_EQ(as_image->processing_records[0].find("source_coverage")->find("selected_chunks")->as_u64(), 7U);

    // A type spelled with a capital letter is not counted as an image.
    auto capital = references;
    // Only the spelling changes. The request still succeeds, because typing the file ignores case,
    // while the count of images made for the budget does not.
    capital[1].mime_type = "Image/png";
    request.attachments = capital;
    auto uncounted = prepare_turn_attachments(request);
    ASSERT_TRUE(uncounted) << uncounted.error();
    // Without the charge for an image the budget is 20,000 × 4 = 80,000 bytes, or 40,000 per
    // attachment, which is room for 9 chunks instead of 7.
    EXPECT_EQ(uncounted->processing_records[0].find("source_coverage")->find("selected_chunks")->as_u64(), 9U);

    // Local extraction never counts images, and refuses them.
    request.attachments = references;
    // The capabilities still include images at this point, so the refusal comes from the mode
    // alone.
    request.mode = records::AttachmentProcessingMode::LocalExtraction;
    EXPECT_EQ(prepare_turn_attachments(request).error(),
              "Local Extraction mode cannot process image attachments; choose Auto or Native Only, which requires "
              "verified image input support from the selected model/provider");

    // A model without image input: the image fails in auto mode.
    request.mode.reset();
    // With no capability data at all the model counts as having no image support; unknown is
    // treated as no.
    request.capabilities.reset();
    EXPECT_EQ(prepare_turn_attachments(request).error(),
              "The selected model doesn't support vision input, and local extraction is also unavailable for this "
              "attachment type.");
}

TEST_F(TurnAttachments, NativeImageWithoutBytesIsRefused) {
    attachments::ProcessedAttachment image;
    // image_bytes is left null. The flag promises an image, so the missing bytes have to be
    // reported; skipping the entry would send the turn without it.
    image.native_image_input = true;
    EXPECT_EQ(attachments::collect_validated_image_inputs(std::vector{image}).error(),
              "validated image bytes became unavailable");
}

}  // namespace
