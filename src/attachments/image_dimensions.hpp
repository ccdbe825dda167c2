#pragma once
// An image's pixel size, read from its file header only. A header that is
// short, damaged or of a variant not read here gives nothing; nothing is
// ever read outside the content.

#include <cstdint>
#include <optional>
#include <string_view>

#include "attachments/validation.hpp"

namespace attachments {

struct ImageDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ImageDimensions&, const ImageDimensions&) = default;
};

// Nothing for a kind that is not an image.
[[nodiscard]] std::optional<ImageDimensions> probe_image_dimensions(AttachmentKind kind, std::string_view content);

}  // namespace attachments
