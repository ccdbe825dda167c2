#pragma once
// Cutting extracted text into headed chunks of at most 4,096 bytes, ranking
// them against the user's message and keeping as many as a byte share
// allows.
//
// Chunks never span pages and are cut at character boundaries only, so no
// byte of a page is left out and no character is split. The text must be
// valid UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace attachments {

inline constexpr std::size_t kChunkBytes = 4096;

struct SourceChunk {
    std::string_view text;          // at most kChunkBytes, into its page's text
    std::uint64_t page = 0;         // counted from 1 for a PDF; 0 for a text file
    std::uint64_t start_offset = 0; // within the page (the file for a text file)
    std::uint64_t end_offset = 0;
    std::uint64_t first_line = 0;   // counted from 1 within the page
    std::uint64_t last_line = 0;
    std::uint64_t score = 0;
};

struct ChunkSelection {
    std::string text;
    std::uint64_t total_chunks = 0;
    std::uint64_t selected_chunks = 0;
    bool partial = false;
    friend bool operator==(const ChunkSelection&, const ChunkSelection&) = default;
};

// One page of extracted text: its number and its text.
using PageText = std::pair<std::uint64_t, std::string_view>;

// The words of the user's message that rank chunks: pieces between
// characters that are neither alphabetic nor numeric, 3 to 48 characters
// long, lower-cased, the first 64 in order (repeats kept, so they count
// again).
[[nodiscard]] std::vector<std::string> query_terms(std::string_view query);

// Every page cut into chunks, pages in the order given; scores are 0.
[[nodiscard]] std::vector<SourceChunk> cut_source_chunks(std::span<const PageText> pages);

// "[Page {}; extracted byte offsets {}-{}]\n" for a PDF page,
// "[Lines {}-{}; byte offsets {}-{}]\n" for a text file.
[[nodiscard]] std::string chunk_header(const SourceChunk& chunk);

// Scores the chunks against the terms, then keeps the best that fit into
// `share` bytes (header, text and a line feed each), in document order.
[[nodiscard]] ChunkSelection select_chunks(std::vector<SourceChunk> chunks, std::span<const std::string> terms,
                                           std::uint64_t share);

// cut_source_chunks, then select_chunks with the terms of `query`.
[[nodiscard]] ChunkSelection chunk_extracted_text(std::span<const PageText> pages, std::string_view query,
                                                  std::uint64_t share);

}  // namespace attachments
