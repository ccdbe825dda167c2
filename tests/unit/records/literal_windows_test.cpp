// Literal search by byte windows: each occurrence in turn, exact byte
// comparison, and the edges of the window length.
#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "records/literal_windows.hpp"

namespace {

using records::find_next_literal_window;
using records::LiteralWindows;

TEST(RecordsLiteralWindows, LiteralWindowsFindEachOccurrenceInTurn) {
    LiteralWindows overlapping("aaaa", 2);
    EXPECT_EQ(overlapping.windows_left(), 3u);
    for (std::size_t start : {0u, 1u, 2u}) {
        ASSERT_TRUE(find_next_literal_window(overlapping, "aa")) << start;
        EXPECT_EQ(overlapping.position(), start + 1);
    }
    EXPECT_FALSE(find_next_literal_window(overlapping, "aa"));
    EXPECT_EQ(overlapping.windows_left(), 0u);
    EXPECT_FALSE(find_next_literal_window(overlapping, "aa"));

    LiteralWindows abc("abcabc", 2);
    EXPECT_TRUE(find_next_literal_window(abc, "bc"));
    EXPECT_EQ(abc.position(), 2u);
    EXPECT_TRUE(find_next_literal_window(abc, "bc"));
    EXPECT_EQ(abc.position(), 5u);
    EXPECT_FALSE(find_next_literal_window(abc, "bc"));
}

TEST(RecordsLiteralWindows, LiteralWindowsCompareBytesExactly) {
    struct Case {
        std::string_view haystack;
        std::string_view needle;
        bool found;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"xxxxab", "ab", true},           // the last possible window
        {"abxxxx", "ab", true},
        {"Hello world", "hello", false},  // no case folding
        {"ab", "abc", false},             // shorter than the needle: no window
        {"", "a", false},
        {"abc", "abc", true},
        {"a\0b"sv, "\0b"sv, true},
        {"caf\xC3\xA9", "e\xCC\x81", false},  // no normalisation
    };
    for (const Case& c : cases) {
        LiteralWindows windows(c.haystack, c.needle.size());
        EXPECT_EQ(find_next_literal_window(windows, c.needle), c.found) << c.haystack << " / " << c.needle;
    }
}

TEST(RecordsLiteralWindows, LiteralWindowsEdgesOfTheWindowLength) {
    // An empty needle is found at every position, the end included.
    LiteralWindows empty("ab", 0);
    EXPECT_EQ(empty.windows_left(), 3u);
    EXPECT_TRUE(find_next_literal_window(empty, ""));
    EXPECT_TRUE(find_next_literal_window(empty, ""));
    EXPECT_TRUE(find_next_literal_window(empty, ""));
    EXPECT_FALSE(find_next_literal_window(empty, ""));

    // A needle of another length than the windows never matches.
    LiteralWindows windows("abab", 2);
    EXPECT_FALSE(find_next_literal_window(windows, "aba"));
    EXPECT_EQ(windows.windows_left(), 0u);

    LiteralWindows too_long("ab", 3);
    EXPECT_EQ(too_long.windows_left(), 0u);
}

}  // namespace
