// Texts copied into the arena stay whole and apart, across its mappings and
// after the arena itself is gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_arena.hpp"

namespace {

TEST(TextArena, CopiesStayWholeAndApartAfterTheArenaGoes) {
    // Sizes that fill mappings unevenly: a text over several of the steps
    // in which the first mapping's pages are made present, small texts,
    // texts just under and over the largest one shared, and the empty
    // text; 40 MB in all, so several mappings (and those that ask for huge
    // pages) are crossed.
    const std::vector<std::size_t> sizes{262'144, 0, 1, 7, 4'096, 100'000, 524'287, 524'288, 524'289, 1'000'000, 3};
    std::vector<std::string> originals;
    std::vector<std::shared_ptr<const char>> copies;
    {
        platform::TextArena arena;
        for (int round = 0; round < 8; ++round) {
            for (std::size_t size : sizes) {
                std::string text(size, '\0');
                for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + originals.size()) % 26);
                copies.push_back(arena.copy(text));
                originals.push_back(std::move(text));
            }
        }
    }
    for (std::size_t i = 0; i < originals.size(); ++i) {
        ASSERT_EQ(std::string_view(copies[i].get(), originals[i].size()), originals[i]) << "text " << i;
    }
}

}  // namespace
