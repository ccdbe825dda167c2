/*
 * Reads width and height from the fixed header positions of PNG, JPEG and WebP content.
 * probe_image_dimensions picks the reader by the kind already detected, so the readers do not
 * check the file signature again. The byte helpers check no bounds; each reader tests the size
 * before it calls them. A zero side can be returned, and the caller has to refuse it.
 */
#include "attachments/image_dimensions.hpp"

namespace attachments {
namespace {

// The cast keeps bytes from 0x80 up from being sign-extended where char is signed.
std::uint32_t byte_at(std::string_view content, std::size_t offset) {
    return static_cast<unsigned char>(content[offset]);
}

std::uint32_t big_endian_16(std::string_view content, std::size_t offset) {
    return (byte_at(content, offset) << 8) | byte_at(content, offset + 1);
}

std::uint32_t big_endian_32(std::string_view content, std::size_t offset) {
    return (big_endian_16(content, offset) << 16) | big_endian_16(content, offset + 2);
}

// Goes from the last byte to the first, so the first ends lowest: 0x80 0x02 gives 640. The result
// holds at most four bytes.
std::uint32_t little_endian(std::string_view content, std::size_t offset, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i > 0; --i) value = (value << 8) | byte_at(content, offset + i - 1);
    return value;
}

std::optional<ImageDimensions> png_dimensions(std::string_view content) {
    // The width and height fields end at byte 24: 8 of signature, 4 of length, 4 of chunk type,
    // then 4 each.
    if (content.size() < 24 || content.substr(12, 4) != "IHDR") return std::nullopt;
    return ImageDimensions{big_endian_32(content, 16), big_endian_32(content, 20)};
}

// C4, C8 and CC lie in the range but mark Huffman tables, a reserved extension and arithmetic
// coding conditions, not frames.
bool is_start_of_frame(std::uint32_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// These markers carry no length field, so the walk must not read one after them.
bool stands_alone(std::uint32_t marker) {
    return marker == 0xD8 || marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

std::optional<ImageDimensions> jpeg_dimensions(std::string_view content) {
    const std::size_t size = content.size();
    if (size < 6) return std::nullopt;
    std::size_t position = 2;
    while (position + 4 <= size) {
        if (byte_at(content, position) != 0xFF) {
            ++position;
            continue;
        }
        while (position < size && byte_at(content, position) == 0xFF) ++position;
        if (position >= size) return std::nullopt;
        const std::size_t marker_at = position;
        const std::uint32_t marker = byte_at(content, marker_at);
        if (stands_alone(marker)) {
            position = marker_at + 1;
            continue;
        }
        if (marker_at + 2 >= size) return std::nullopt;
        // The length counts its own two bytes but not the marker. With the marker at 3 and a
        // length of 16, the next segment starts at 20.
        const std::size_t length = big_endian_16(content, marker_at + 1);
        if (length < 2 || marker_at + 1 + length > size) return std::nullopt;
        if (is_start_of_frame(marker)) {
            // Seven bytes cover the length, one of precision, then height and width; height comes
            // first.
            if (length < 7) return std::nullopt;
            return ImageDimensions{big_endian_16(content, marker_at + 6), big_endian_16(content, marker_at + 4)};
        }
        position = marker_at + 1 + length;
    }
    return std::nullopt;
}

std::optional<ImageDimensions> vp8l_dimensions(std::string_view content) {
    if (byte_at(content, 20) != 0x2F) return std::nullopt;
    // Needs the 25 bytes webp_dimensions has checked. Each side takes 14 bits and is stored less
    // one, so 639 means 640.
    const std::uint32_t bits = little_endian(content, 21, 4);
    return ImageDimensions{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
}

std::optional<ImageDimensions> webp_dimensions(std::string_view content) {
    if (content.size() < 25) return std::nullopt;
    const std::string_view chunk = content.substr(12, 4);
    if (chunk == "VP8L") return vp8l_dimensions(content);
    if (content.size() < 30) return std::nullopt;
    if (chunk == "VP8 ") {
        if (content.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
        // The two high bits of each field are a scaling hint, not part of the size.
        return ImageDimensions{little_endian(content, 26, 2) & 0x3FFF, little_endian(content, 28, 2) & 0x3FFF};
    }
    if (chunk == "VP8X") return ImageDimensions{little_endian(content, 24, 3) + 1, little_endian(content, 27, 3) + 1};
    return std::nullopt;
}

}  // namespace

std::optional<ImageDimensions> probe_image_dimensions(AttachmentKind kind, std::string_view content) {
    switch (kind) {
        case AttachmentKind::Png:
            return png_dimensions(content);
        case AttachmentKind::Jpeg:
            return jpeg_dimensions(content);
        case AttachmentKind::Webp:
            return webp_dimensions(content);
        case AttachmentKind::Text:
        case AttachmentKind::Csv:
        case AttachmentKind::Pdf:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace attachments
