// Character-counted cleaning of a label: what is dropped, what is kept, and
// that the limit counts kept characters only.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "records/character_text.hpp"

namespace {

using records::sanitize_label_text;

std::string repeat(std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
}

TEST(RecordsCharacterText, SanitizeLabelTextDropsWhatWouldBreakAHeader) {
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::string_view expected;
    };
    const Case cases[] = {
        {"report.pdf", 160, "report.pdf"},
        {"a[b]c\nd\te\x7f", 160, "abcde"},
        {"\xC2\x85x\xC2\x9F", 160, "x"},              // U+0085 and U+009F are controls
        {"\xC2\xA0x", 160, "\xC2\xA0x"},              // U+00A0 is not
        {"back\\slash {x} (y)", 160, "back\\slash {x} (y)"},
        {"é日本😀", 2, "é日"},
        {"\n\r\t\x01[]", 160, ""},
        {"abc", 0, ""},
        {"", 5, ""},
        {"[[[ab", 1, "a"},                             // skipped characters do not count
        {"a\xFF" "b", 160, "a\xEF\xBF\xBD" "b"},       // invalid UTF-8 comes out replaced
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_label_text(c.text, c.limit), c.expected) << c.text;
    }
}

TEST(RecordsCharacterText, SanitizeLabelTextCountsOnlyKeptCharacters) {
    // 250 characters, every fifth a line feed or a bracket: 200 stay, of which
    // the first 160 are kept.
    std::string name;
    std::string kept;
    constexpr std::string_view kDropped[] = {"\n", "[", "]"};
    for (int i = 0; i < 250; ++i) {
        if (i % 5 == 0) {
            name += kDropped[i % 3];
        } else {
            const char c = static_cast<char>('a' + i % 26);
            name += c;
            if (kept.size() < 160) kept += c;
        }
    }
    const std::string label = sanitize_label_text(name, 160);
    EXPECT_EQ(label, kept);
    EXPECT_EQ(label.find_first_of("[]\n"), std::string::npos);

    EXPECT_EQ(sanitize_label_text(repeat("é", 170), 160), repeat("é", 160));
}

}  // namespace
