// Chunk boundaries and headers, query terms, ranking and selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachments/chunking.hpp"

namespace {

using attachments::chunk_extracted_text;
using attachments::ChunkSelection;
using attachments::cut_source_chunks;
using attachments::PageText;
using attachments::query_terms;

std::vector<std::size_t> chunk_lengths(std::string_view text) {
    const std::vector<PageText> pages = {{0, text}};
    std::vector<std::size_t> lengths;
    for (const auto& chunk : cut_source_chunks(pages)) lengths.push_back(chunk.text.size());
    return lengths;
}

TEST(Chunking, FullChunksOfSingleByteText) {
    const std::string text(20'000, 'x');
    EXPECT_EQ(chunk_lengths(text), (std::vector<std::size_t>{4096, 4096, 4096, 4096, 3616}));
    const std::vector<PageText> pages = {{0, text}};
    // Two chunks of 4,096 bytes with their headers fit in 10,000 bytes.
    const ChunkSelection selection = chunk_extracted_text(pages, "nothing matches", 10'000);
    EXPECT_EQ(selection.total_chunks, 5U);
    EXPECT_EQ(selection.selected_chunks, 2U);
    EXPECT_TRUE(selection.partial);
    EXPECT_EQ(selection.text, "[Lines 1-1; byte offsets 0-4096]\n" + std::string(4096, 'x') +
                                  "\n[Lines 1-1; byte offsets 4096-8192]\n" + std::string(4096, 'x') + "\n");
}

TEST(Chunking, NeverSplitsACharacter) {
    // The 4,095th and 4,096th bytes would be the first two of a three-byte
    // character: the chunk closes at 4,094 bytes.
    const std::string text = std::string(4094, 'a') + "\xE2\x82\xAC" + "tail";
    EXPECT_EQ(chunk_lengths(text), (std::vector<std::size_t>{4094, 7}));
    // A character that ends exactly at the limit stays whole.
    const std::string exact = std::string(4093, 'a') + "\xE2\x82\xAC" + "b";
    EXPECT_EQ(chunk_lengths(exact), (std::vector<std::size_t>{4096, 1}));
}

TEST(Chunking, LineNumbersAndOffsets) {
    struct Case {
        std::string text;
        std::string header;
    };
    const std::vector<Case> cases = {
        {"a\nb\n", "[Lines 1-2; byte offsets 0-4]\n"},
        {"a\nb", "[Lines 1-2; byte offsets 0-3]\n"},
        {"\n", "[Lines 1-1; byte offsets 0-1]\n"},
    };
    for (const auto& c : cases) {
        const std::vector<PageText> pages = {{0, c.text}};
        const auto chunks = cut_source_chunks(pages);
        ASSERT_EQ(chunks.size(), 1U) << c.text;
        EXPECT_EQ(attachments::chunk_header(chunks[0]), c.header);
    }
    // A chunk that ends with a line's line feed; the next starts on the next
    // line. A line split between chunks belongs to both.
    const std::string lines = std::string(4095, 'a') + "\n" + std::string(5000, 'b') + "\nc";
    const std::vector<PageText> pages = {{0, lines}};
    const auto chunks = cut_source_chunks(pages);
    ASSERT_EQ(chunks.size(), 3U);
    EXPECT_EQ(attachments::chunk_header(chunks[0]), "[Lines 1-1; byte offsets 0-4096]\n");
    EXPECT_EQ(attachments::chunk_header(chunks[1]), "[Lines 2-2; byte offsets 4096-8192]\n");
    EXPECT_EQ(attachments::chunk_header(chunks[2]), "[Lines 2-3; byte offsets 8192-9098]\n");
}

TEST(Chunking, EmptyTextHasNoChunks) {
    const std::vector<PageText> pages = {{0, ""}};
    EXPECT_EQ(chunk_extracted_text(pages, "anything", 1000), (ChunkSelection{"", 0, 0, false}));
}

TEST(Chunking, PagesAreCutApartAndHeadedByPage) {
    const std::vector<PageText> pages = {{1, "first page\n"}, {2, ""}, {3, "third"}};
    const ChunkSelection selection = chunk_extracted_text(pages, "", 10'000);
    EXPECT_EQ(selection.text,
              "[Page 1; extracted byte offsets 0-11]\nfirst page\n\n[Page 3; extracted byte offsets 0-5]\nthird\n");
    EXPECT_EQ(selection.total_chunks, 2U);
    EXPECT_FALSE(selection.partial);
}

TEST(QueryTerms, WordsOfThreeToFortyEightCharactersLowered) {
    EXPECT_EQ(query_terms("Is the PORT open? ok, 42x"), (std::vector<std::string>{"the", "port", "open", "42x"}));
    // Letters of any script and digits of any kind are word characters.
    EXPECT_EQ(query_terms("Größe—ÉTÉ, ٣٤٥"), (std::vector<std::string>{"größe", "été", "٣٤٥"}));
    // Full lower-casing: one character may become two.
    EXPECT_EQ(query_terms("\xC4\xB0stanbul"), (std::vector<std::string>{"i\xCC\x87stanbul"}));
    EXPECT_EQ(query_terms(std::string(48, 'a') + " " + std::string(49, 'b')),
              (std::vector<std::string>{std::string(48, 'a')}));
    EXPECT_EQ(query_terms("repeat repeat"), (std::vector<std::string>{"repeat", "repeat"}));
    std::string many;
    for (int i = 0; i < 70; ++i) many += "w" + std::to_string(100 + i) + " ";
    const auto terms = query_terms(many);
    ASSERT_EQ(terms.size(), 64U);
    EXPECT_EQ(terms.front(), "w100");
    EXPECT_EQ(terms.back(), "w163");
    EXPECT_TRUE(query_terms("a b c to of").empty());
}

// Three chunks of one page with the given words; scores decide what fits.
std::string three_chunks(const std::string& first, const std::string& second, const std::string& third) {
    const auto pad = [](std::string words) {
        words.resize(4096, '.');
        return words;
    };
    return pad(first) + pad(second) + pad(third);
}

TEST(ChunkRanking, BestScoresFirstThenDocumentOrder) {
    const std::string text = three_chunks("nothing", "report report", "port");
    const std::vector<PageText> pages = {{0, text}};
    const std::size_t one_chunk = 4096 + 40;
    // "port" counts inside "report": chunk 2 scores 2, chunk 3 scores 1.
    auto selection = chunk_extracted_text(pages, "port", one_chunk);
    EXPECT_EQ(selection.selected_chunks, 1U);
    EXPECT_TRUE(selection.text.starts_with("[Lines 1-1; byte offsets 4096-8192]\nreport report"));
    // Kept chunks come back in document order.
    selection = chunk_extracted_text(pages, "port", 2 * one_chunk);
    EXPECT_EQ(selection.selected_chunks, 2U);
    EXPECT_TRUE(selection.text.starts_with("[Lines 1-1; byte offsets 4096-8192]\n"));
    EXPECT_NE(selection.text.find("[Lines 1-1; byte offsets 8192-12288]\nport"), std::string::npos);
    // A repeated query word counts again.
    selection = chunk_extracted_text(pages, "port port report", one_chunk);
    EXPECT_TRUE(selection.text.starts_with("[Lines 1-1; byte offsets 4096-8192]\n"));
    // Matching ignores case, with full lower-casing.
    const std::string greek = three_chunks("x", "ΣΟΦΊΑ", "y");
    const std::vector<PageText> greek_pages = {{0, greek}};
    selection = chunk_extracted_text(greek_pages, "σοφία", one_chunk);
    EXPECT_TRUE(selection.text.starts_with("[Lines 1-1; byte offsets 4096-8192]\n"));
}

TEST(ChunkRanking, OccurrencesDoNotOverlap) {
    // "aaa" occurs twice without overlap in "aaaaaa" and once in "aaaaa";
    // each chunk is ranked against the other.
    const std::string text = three_chunks("aaaaa", "aaaaaa", "");
    const std::vector<PageText> pages = {{0, text}};
    const auto selection = chunk_extracted_text(pages, "aaa", 4096 + 40);
    EXPECT_TRUE(selection.text.starts_with("[Lines 1-1; byte offsets 4096-8192]\n"));
}

TEST(ChunkRanking, TiesFollowOffsetsAndEarlierPagesFirst) {
    const std::string page_text(100, 'z');
    const std::vector<PageText> pages = {{1, page_text}, {2, page_text}};
    const std::size_t one = page_text.size() + 50;
    const auto selection = chunk_extracted_text(pages, "no such words", one);
    EXPECT_EQ(selection.selected_chunks, 1U);
    EXPECT_TRUE(selection.text.starts_with("[Page 1;"));
}

TEST(ChunkSelection, SkipsWhatDoesNotFitAndTakesSmallerChunksLater) {
    const std::string text = std::string(4096, 'm') + "match";
    const std::vector<PageText> pages = {{0, text}};
    // The big chunk does not fit; the small one behind it does.
    const auto selection = chunk_extracted_text(pages, "", 100);
    EXPECT_EQ(selection.text, "[Lines 1-1; byte offsets 4096-4101]\nmatch\n");
    EXPECT_EQ(selection.selected_chunks, 1U);
    EXPECT_TRUE(selection.partial);
    // Exactly the cost fits; one byte less does not.
    const std::size_t cost = selection.text.size();
    EXPECT_EQ(chunk_extracted_text(pages, "", cost).selected_chunks, 1U);
    EXPECT_EQ(chunk_extracted_text(pages, "", cost - 1).selected_chunks, 0U);
    EXPECT_EQ(chunk_extracted_text(pages, "", 0), (ChunkSelection{"", 2, 0, true}));
}

}  // namespace
