// Image sizes from file headers: each format's layout, and headers that are
// cut short or damaged.
#include <gtest/gtest.h>

#include <string>

#include "attachments/image_dimensions.hpp"
#include "attachment_fixtures.hpp"

namespace {

using attachments::AttachmentKind;
using attachments::ImageDimensions;
using attachments::probe_image_dimensions;
namespace fx = attachment_fixtures;

TEST(ImageDimensions, Png) {
    const std::string png = fx::png(640, 480);
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Png, png), (ImageDimensions{640, 480}));
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Png, png.substr(0, 23)), std::nullopt);
    std::string wrong_chunk = png;
    wrong_chunk.replace(12, 4, "IDAT");
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Png, wrong_chunk), std::nullopt);
    // Not an image kind at all.
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Text, png), std::nullopt);
}

TEST(ImageDimensions, JpegFrameAfterAnApplicationSegment) {
    const std::string jpeg = fx::jpeg(300, 200);
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Jpeg, jpeg), (ImageDimensions{300, 200}));
    // Fill bytes before a marker are skipped.
    std::string filled = jpeg;
    filled.insert(2, "\xFF\xFF");
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Jpeg, filled), (ImageDimensions{300, 200}));
    // Cut inside the application segment, and inside the frame header.
    for (std::size_t cut : {std::size_t{5}, std::size_t{10}, jpeg.size() - 3}) {
        EXPECT_EQ(probe_image_dimensions(AttachmentKind::Jpeg, jpeg.substr(0, cut)), std::nullopt) << cut;
    }
    // A frame header whose segment is too short to hold the sizes.
    std::string short_frame("\xFF\xD8\xFF\xC0\x00\x05\x08\x00\x10\x00\x10", 11);
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Jpeg, short_frame), std::nullopt);
    // A segment length below 2.
    std::string bad_length("\xFF\xD8\xFF\xE0\x00\x01\x00\x00\x00\x00", 10);
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Jpeg, bad_length), std::nullopt);
    // No frame at all.
    std::string no_frame("\xFF\xD8\xFF\xD9\x00\x00\x00\x00", 8);
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Jpeg, no_frame), std::nullopt);
}

TEST(ImageDimensions, WebpChunks) {
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, fx::webp_vp8(1024, 768)), (ImageDimensions{1024, 768}));
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, fx::webp_vp8x(5000, 1)), (ImageDimensions{5000, 1}));
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, fx::webp_vp8l(4096, 4096)), (ImageDimensions{4096, 4096}));
    // 26 bytes: too short for "VP8 ", enough for "VP8L".
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, fx::webp_vp8(10, 10).substr(0, 26)), std::nullopt);
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, fx::webp_vp8l(10, 20).substr(0, 26)),
              (ImageDimensions{10, 20}));
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, fx::webp_vp8l(10, 20).substr(0, 24)), std::nullopt);
    std::string bad_signature = fx::webp_vp8l(10, 20);
    bad_signature[20] = 0x2E;
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, bad_signature), std::nullopt);
    std::string bad_start_code = fx::webp_vp8(10, 10);
    bad_start_code[23] = 0;
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, bad_start_code), std::nullopt);
    std::string other = fx::webp_vp8(10, 10);
    other.replace(12, 4, "ALPH");
    EXPECT_EQ(probe_image_dimensions(AttachmentKind::Webp, other), std::nullopt);
}

}  // namespace
