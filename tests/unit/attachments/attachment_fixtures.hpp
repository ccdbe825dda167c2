/*
 * Builds image headers in memory byte by byte, with no picture data behind them, and puts test
 * files on disk together with the reference that describes them. The two byte-order helpers feed
 * the header builders: PNG and JPEG take big-endian sizes, the three WebP forms little-endian ones
 * behind a shared 20-byte RIFF start. Storing computes size and checksum from the content, so a
 * fresh reference matches its file until a test alters one of the two.
 */
#pragma once
// Small attachment contents for the attachment tests: image headers of a
// chosen size, and files placed in a managed attachments folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/turn_params.hpp"
#include "support/files.hpp"
#include "support/sha256_hex.hpp"

namespace attachment_fixtures {

inline std::string big_endian(std::uint32_t value, int bytes) {
    std::string out;
    // Higher bytes that do not fit are dropped: 300 in two bytes is 01 2C. More than four bytes
    // would shift past the width of the value.
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

inline std::string little_endian(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

inline std::string png(std::uint32_t width, std::uint32_t height) {
    // Both sizes lie in bytes 16 to 23, so a cut below 24 bytes loses part of the height.
    return std::string("\x89PNG\r\n\x1a\n", 8) + big_endian(13, 4) + "IHDR" + big_endian(width, 4) +
           big_endian(height, 4) + std::string("\x08\x02\x00\x00\x00", 5);
}

// Start of image, an APP0 segment, then a baseline frame header.
inline std::string jpeg(std::uint32_t width, std::uint32_t height) {
    // Each segment length counts its own two bytes: 2 + 5 + 9 = 16 and 2 + 1 + 2 + 2 + 10 = 17.
    // Height comes before width.
    return std::string("\xFF\xD8", 2) + std::string("\xFF\xE0", 2) + big_endian(16, 2) + std::string("JFIF\0", 5) +
           std::string(9, '\x01') + std::string("\xFF\xC0", 2) + big_endian(17, 2) + "\x08" + big_endian(height, 2) +
           big_endian(width, 2) + std::string(10, '\x01');
}

inline std::string riff(std::string_view chunk) {
    return std::string("RIFF") + little_endian(100, 4) + "WEBP" + std::string(chunk) + little_endian(20, 4);
}

inline std::string webp_vp8(std::uint32_t width, std::uint32_t height) {
    return riff("VP8 ") + std::string(3, '\0') + std::string("\x9d\x01\x2a", 3) + little_endian(width, 2) +
           little_endian(height, 2) + std::string(4, '\0');
}

inline std::string webp_vp8x(std::uint32_t width, std::uint32_t height) {
    // Sizes are stored less one in 24 bits, so a side of 0 would wrap to FFFFFF.
    return riff("VP8X") + std::string(4, '\0') + little_endian(width - 1, 3) + little_endian(height - 1, 3) +
           std::string(4, '\0');
}

inline std::string webp_vp8l(std::uint32_t width, std::uint32_t height) {
    // Each side less one takes 14 bits, so sides run from 1 to 16,384: 10 by 20 gives 9 | (19 <<
    // 14) = 311,305.
    const std::uint32_t bits = (width - 1) | ((height - 1) << 14);
    return riff("VP8L") + "\x2F" + little_endian(bits, 4) + std::string(5, '\0');
}

using test_support::sha256_hex;

// Writes `content` as `stored_name` into `folder` and describes it.
inline protocol::AttachmentReference store(const std::filesystem::path& folder, std::string_view stored_name,
                                           std::string filename, std::string mime, std::string_view content,
                                           std::string id = "att") {
    std::filesystem::create_directories(folder);
    test_support::write_bytes(folder / stored_name, content);
    return protocol::AttachmentReference{std::move(id),       std::move(filename), std::move(mime),
                                         std::string(stored_name), content.size(),    sha256_hex(content)};
}

}  // namespace attachment_fixtures
