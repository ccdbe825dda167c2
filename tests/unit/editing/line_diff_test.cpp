#include "editing/line_diff.hpp"

#include <gtest/gtest.h>

#include <dtl/dtl.hpp>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace {

using editing::count_line_changes;
using editing::describe_change;
using editing::kDiffByteCap;
using editing::kDiffTruncationMarker;
using editing::LineCounts;
using editing::render_unified_diff;
using editing::split_lines;

const std::filesystem::path kGolden = std::filesystem::path(VEZ_UNIT_TESTS_DIR) / "editing" / "golden";

// Every folder under golden/ holds "before", "after" and the diff between
// them as the model must read it, for the display path "file.txt".
TEST(LineDiffGolden, RendersEveryCaseExactly) {
    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kGolden)) {
        if (!entry.is_directory()) continue;
        ++cases;
        const std::string before = test_support::read_bytes(entry.path() / "before");
        const std::string after = test_support::read_bytes(entry.path() / "after");
        const std::string expected = test_support::read_bytes(entry.path() / "expected.diff");
        const auto rendered = render_unified_diff(before, after, "file.txt", kDiffByteCap);
        EXPECT_EQ(rendered.text, expected) << entry.path().filename();
        EXPECT_FALSE(rendered.truncated) << entry.path().filename();
    }
    EXPECT_GT(cases, 0) << "no golden cases found under " << kGolden;
}

TEST(LineDiff, SplitKeepsEachTerminator) {
    EXPECT_EQ(split_lines("a\nb\r\nc\r\nd").size(), 4u);
    EXPECT_EQ(split_lines("a\nb\r\nc\r\rd"), (std::vector<std::string_view>{"a\n", "b\r\n", "c\r", "\r", "d"}));
    EXPECT_TRUE(split_lines("").empty());
    EXPECT_EQ(split_lines("\n\n"), (std::vector<std::string_view>{"\n", "\n"}));
}

TEST(LineDiff, EqualTextsGiveNothing) {
    const auto rendered = render_unified_diff("same\n", "same\n", "x", kDiffByteCap);
    EXPECT_EQ(rendered.text, "");
    EXPECT_FALSE(rendered.truncated);
    EXPECT_EQ(count_line_changes("same\n", "same\n"), (LineCounts{0, 0}));
    EXPECT_EQ(count_line_changes("", ""), (LineCounts{0, 0}));
}

TEST(LineDiff, CountsCoverWholeTextsEvenWhenTheRenderingIsCut) {
    std::string before;
    std::string after;
    // Every other line changes, so the diff has real work to do.
    for (int i = 0; i < 1000; ++i) {
        before += "line number " + std::to_string(i) + "\n";
        after += (i % 2 ? "changed " : "") + std::string("line number ") + std::to_string(i) + "\n";
    }
    const auto change = describe_change(before, after, "big.txt", kDiffByteCap);
    EXPECT_TRUE(change.diff.truncated);
    EXPECT_TRUE(change.diff.text.ends_with(kDiffTruncationMarker));
    EXPECT_EQ(kDiffTruncationMarker.size(), 44u);
    EXPECT_LE(change.diff.text.size(), kDiffByteCap + kDiffTruncationMarker.size());
    // Whole lines only: what precedes the marker ends with a line's terminator.
    const std::string body = change.diff.text.substr(0, change.diff.text.size() - kDiffTruncationMarker.size());
    EXPECT_TRUE(body.ends_with("\n"));
    EXPECT_EQ(change.counts, (LineCounts{500, 500}));
    EXPECT_EQ(count_line_changes(before, after), change.counts);
    EXPECT_EQ(render_unified_diff(before, after, "big.txt", kDiffByteCap), change.diff);
}

TEST(LineDiff, AnUnchangedStartLongerThanTheCapIsCutToo) {
    std::string shared;
    for (int i = 0; i < 2000; ++i) shared += "same line " + std::to_string(i) + "\n";
    const auto change = describe_change(shared + "old\n", shared + "new\n", "p", kDiffByteCap);
    EXPECT_TRUE(change.diff.truncated);
    EXPECT_TRUE(change.diff.text.starts_with("--- a/p\n+++ b/p\n same line 0\n same line 1\n"));
    EXPECT_TRUE(change.diff.text.ends_with(kDiffTruncationMarker));
    EXPECT_EQ(change.counts, (LineCounts{1, 1}));
}

TEST(LineDiff, CapIsInclusiveAndTheHeaderIsNeverCut) {
    const std::string header = "--- a/p\n+++ b/p\n";
    // Header plus "-a\n" plus "+b\n" is exactly the cap: nothing is cut.
    const auto exact = render_unified_diff("a\n", "b\n", "p", header.size() + 6);
    EXPECT_EQ(exact.text, header + "-a\n+b\n");
    EXPECT_FALSE(exact.truncated);
    const auto cut = render_unified_diff("a\n", "b\n", "p", header.size() + 5);
    EXPECT_EQ(cut.text, header + "-a\n" + std::string(kDiffTruncationMarker));
    EXPECT_TRUE(cut.truncated);
    // A display path longer than the cap still gets its whole header.
    const std::string long_path(100, 'x');
    const auto tiny = render_unified_diff("a\n", "b\n", long_path, 10);
    EXPECT_EQ(tiny.text, "--- a/" + long_path + "\n+++ b/" + long_path + "\n" + std::string(kDiffTruncationMarker));
}

// Reading the rendered script back must give both texts, the changes must be
// as few as the shortest edit script has, and in every run of changed lines
// the deletions must come first.
TEST(LineDiff, RandomEditsGiveAShortestScriptThatRebuildsBothTexts) {
    std::mt19937 random(12345);
    // Lone "\r" and "\n" lines make neighbours merge into "\r\n" pairs, the
    // hard case for finding where the shared start and end of two texts end.
    const std::vector<std::string> vocabulary{"a\n", "b\n", "c\n", "d\r\n", "e\r", "f\n", "\n", "\r"};
    for (int round = 0; round < 1000; ++round) {
        std::vector<std::string> a_lines(random() % 30);
        for (auto& line : a_lines) line = vocabulary[random() % vocabulary.size()];
        std::vector<std::string> b_lines;
        for (const auto& line : a_lines) {
            const unsigned roll = random() % 10;
            if (roll == 0) continue;
            if (roll == 1) b_lines.push_back(vocabulary[random() % vocabulary.size()]);
            b_lines.push_back(line);
        }
        if (random() % 2) b_lines.push_back("tail");  // a last line without terminator
        if (random() % 4 == 0) a_lines.push_back("\n");    // may join the old text's last "\r"
        std::string before;
        std::string after;
        for (const auto& line : a_lines) before += line;
        for (const auto& line : b_lines) after += line;

        const auto change = describe_change(before, after, "r", std::string::npos);
        if (before == after) {
            EXPECT_EQ(change.diff.text, "");
            continue;
        }
        // Rebuild from the script lines. Every old line has a terminator, so
        // only the script's very last line can lack one.
        const std::vector<std::string_view> rendered_lines =
            split_lines(std::string_view(change.diff.text).substr(std::string("--- a/r\n+++ b/r\n").size()));
        std::string rebuilt_before;
        std::string rebuilt_after;
        bool inserting = false;
        std::uint64_t added = 0;
        std::uint64_t removed = 0;
        for (std::string_view line : rendered_lines) {
            const char op = line.front();
            const std::string_view rest = line.substr(1);
            if (op == ' ') {
                rebuilt_before += rest;
                rebuilt_after += rest;
                inserting = false;
            } else if (op == '-') {
                EXPECT_FALSE(inserting) << "a deletion after an insertion in one run, round " << round;
                rebuilt_before += rest;
                ++removed;
            } else {
                ASSERT_EQ(op, '+');
                rebuilt_after += rest;
                inserting = true;
                ++added;
            }
        }
        ASSERT_EQ(rebuilt_before, before) << "round " << round;
        ASSERT_EQ(rebuilt_after, after) << "round " << round;
        EXPECT_EQ(change.counts, (LineCounts{added, removed}));

        const auto a_views = split_lines(before);
        const auto b_views = split_lines(after);
        const std::vector<std::string> a_seq(a_views.begin(), a_views.end());
        const std::vector<std::string> b_seq(b_views.begin(), b_views.end());
        dtl::Diff<std::string> reference(a_seq, b_seq);
        reference.compose();
        EXPECT_EQ(static_cast<long long>(added + removed), reference.getEditDistance()) << "round " << round;
    }
}

}  // namespace
