#pragma once
// One ingested attachment, as the turn-start step receives it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attachments/validation.hpp"

namespace attachments {

struct ProcessedAttachment {
    std::string id;
    std::string filename;
    std::string mime_type;        // canonical for `kind`, not the declared one
    std::string checksum_sha256;  // of the bytes read and verified, lower case
    // The selected chunks with their headers; absent for a native image.
    std::optional<std::string> extracted_text;
    // The verified file content; only for a native image.
    std::shared_ptr<const std::vector<std::uint8_t>> image_bytes;
    std::uint64_t total_chunks = 0;
    std::uint64_t selected_chunks = 0;
    bool partial = false;
    std::uint64_t size_bytes = 0;
    bool native_image_input = false;
    AttachmentKind kind = AttachmentKind::Text;
};

}  // namespace attachments
