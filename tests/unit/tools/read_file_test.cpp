/*
 * Checks reading text files out of a temporary workspace, one at a time and in batches, along with
 * the UTF-8 check and the line splitter. Cases write files through the fixture, call a tool with
 * raw JSON arguments and compare whole results or error texts, so wording and key order count as
 * behaviour. The read cases cover which lines come back, which paths are refused, and what a
 * symbolic link leads to. The splitter is compared with a slow reference on edge cases and
 * pseudo-random texts.
 */
#include "tools/read_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/files.hpp"
#include "support/swapped_folder.hpp"
#include "support/temp_dir.hpp"
#include "tools/read_files.hpp"
#include "tools/text_file.hpp"
#include "workspace_fixture.hpp"

namespace tools {
namespace {

// googletest builds a new fixture object for every test, so each one starts with its own tool.
class ReadFile : public testing::WorkspaceTest {
protected:
    std::shared_ptr<const Tool> tool_ = make_read_file_tool();

    // The result without the hash and size, which the cases do not vary.
    std::string window(std::string_view arguments) {
        // An error comes back as its text rather than failing here, so a case that is refused by
        // mistake shows the refusal next to the expected JSON.
        auto outcome = run(*tool_, arguments);
        if (!outcome) return outcome.error().to_string();
        // Taken by reference: the erasures change outcome->content itself, which is what gets
        // written out below.
        auto& object = outcome->content.as_object();
        object.erase("content_hash");
        object.erase("file_size");
        object.erase("path");
        return json::write_compact(outcome->content);
    }
};

TEST_F(ReadFile, WindowsOverTheLines) {
    std::string ten;
    for (int k = 1; k <= 10; ++k) ten += "l" + std::to_string(k) + "\n";
    put("ten.txt", ten);
    // No line feed after "c", yet it counts as the third line. ten.txt ends in a feed and still
    // has ten lines, not eleven.
    put("three.txt", "a\nb\nc");
    put("empty.txt", "");
    // One empty line, so the window is 1 to 1. The empty file has no line at all and reports 0 to
    // 0; the content is "" in both, and only the numbers tell them apart.
    put("newline.txt", "\n");
    // Line feeds alone in some lines, a carriage return before one in others.
    put("mixed.txt", "a\nb\r\nc\nd\r\n\r\ne\rf\ng\r");
    struct Case {
        std::string_view arguments;
        // Compared as a string, so the order of the keys and the absence of spaces matter.
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"path":"empty.txt"})",
         R"({"content":"","end_line":0,"start_line":0,"total_lines":0,"truncated":false})"},
        {R"({"path":"newline.txt"})",
         R"({"content":"","end_line":1,"start_line":1,"total_lines":1,"truncated":false})"},
        {R"({"path":"three.txt"})",
         R"({"content":"a\nb\nc","end_line":3,"start_line":1,"total_lines":3,"truncated":false})"},
        {R"({"path":"three.txt","start_line":2})",
         R"({"content":"b\nc","end_line":3,"start_line":2,"total_lines":3,"truncated":true})"},
        {R"({"path":"three.txt","start_line":0,"end_line":0})",
         R"({"content":"a\nb\nc","end_line":3,"start_line":1,"total_lines":3,"truncated":false})"},
        {R"({"path":"ten.txt","start_line":5,"end_line":2})",
         R"({"content":"l5\nl6\nl7\nl8\nl9\nl10","end_line":10,"start_line":5,"total_lines":10,"truncated":true})"},
        {R"({"path":"ten.txt","start_line":2,"end_line":4})",
         R"({"content":"l2\nl3\nl4","end_line":4,"start_line":2,"total_lines":10,"truncated":true})"},
        {R"({"path":"ten.txt","start_line":12})",
         R"({"content":"","end_line":10,"start_line":11,"total_lines":10,"truncated":true})"},
        {R"({"path":"ten.txt","max_lines":0})",
         R"({"content":"","end_line":0,"start_line":1,"total_lines":10,"truncated":true})"},
        {R"({"path":"ten.txt","start_line":9,"max_lines":18446744073709551615})",
         R"({"content":"l9\nl10","end_line":10,"start_line":9,"total_lines":10,"truncated":true})"},
        {R"({"path":"ten.txt","start_line":3,"end_line":9,"max_lines":2})",
         R"({"content":"l3\nl4","end_line":4,"start_line":3,"total_lines":10,"truncated":true})"},
        {R"({"path":"mixed.txt"})",
         R"({"content":"a\nb\nc\nd\n\ne\rf\ng\r","end_line":7,"start_line":1,"total_lines":7,"truncated":false})"},
        {R"({"path":"mixed.txt","end_line":1})",
         R"({"content":"a","end_line":1,"start_line":1,"total_lines":7,"truncated":true})"},
        {R"({"path":"mixed.txt","start_line":2,"end_line":2})",
         R"({"content":"b","end_line":2,"start_line":2,"total_lines":7,"truncated":true})"},
        {R"({"path":"mixed.txt","start_line":3,"end_line":3})",
         R"({"content":"c","end_line":3,"start_line":3,"total_lines":7,"truncated":true})"},
        {R"({"path":"mixed.txt","start_line":2,"end_line":5})",
         R"({"content":"b\nc\nd\n","end_line":5,"start_line":2,"total_lines":7,"truncated":true})"},
        {R"({"path":"mixed.txt","start_line":6})",
         R"({"content":"e\rf\ng\r","end_line":7,"start_line":6,"total_lines":7,"truncated":true})"},
        {R"(["three.txt",3,null,1])",
         R"({"content":"c","end_line":3,"start_line":3,"total_lines":3,"truncated":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(window(c.arguments), c.expected);
    }
}

// The content is rebuilt from the split lines, while the hash and size describe the file on disk.
// Here 18 bytes become 15 characters: two carriage returns and the final line feed go, and the
// lone return inside the third line stays.
TEST_F(ReadFile, CrlfLinesComeBackWithLineFeedsAndTheRawHash) {
    const std::string bytes = "one\r\ntwo\r\nlone\rcr\n";
    put("sub/crlf.txt", bytes);
    auto outcome = run(*tool_, R"({"path":"/workspace/sub/crlf.txt"})");
    ASSERT_TRUE(outcome.has_value()) << shown(outcome);
    const auto& result = outcome->content;
    EXPECT_EQ(result.find("content")->as_string(), "one\ntwo\nlone\rcr");
    EXPECT_EQ(result.find("content_hash")->as_string(), sha256_hex(bytes));
    // The request named the file by its absolute /workspace path; the result gives it relative to
    // the root.
    EXPECT_EQ(result.find("path")->as_string(), "sub/crlf.txt");
    EXPECT_EQ(result.find("file_size")->as_u64(), bytes.size());
    EXPECT_EQ(outcome->extra, std::nullopt);
}

TEST_F(ReadFile, RefusalsShowThePathAsRequested) {
    put("dir/x.txt", "x");
    std::string binary = "abc";
    // Appended as a character, because a NUL inside a string literal would end the text when it is
    // converted to std::string.
    binary += '\0';
    put("binary.bin", binary);
    // 0xE9 announces a three-byte sequence, but "!" cannot continue it, so one byte is invalid at
    // index 3. In cut.txt the text ends before the sequence is complete, which gets the
    // "incomplete" wording instead.
    put("latin1.txt", "caf\xE9!");
    put("cut.txt", "ok \xE2\x82");
    // Nobody writes to this fifo, so a plain blocking open for reading would hang the test. The
    // refusal has to come from the file's status, before such an open.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string_view arguments;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"path":"missing.txt"})", "Not found: File 'missing.txt' does not exist"},
        {R"({"path":"./dir"})", "Invalid input: Path './dir' is a directory, not a file"},
        {R"({"path":"fifo"})", "Invalid input: Path 'fifo' is a directory, not a file"},
        {R"({"path":"binary.bin"})", "Binary file detected: File 'binary.bin' appears to be binary and cannot be read as text"},
        {R"({"path":"latin1.txt"})",
         "Encoding error: File 'latin1.txt' is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
        {R"({"path":"cut.txt"})",
         "Encoding error: File 'cut.txt' is not valid UTF-8: incomplete utf-8 byte sequence from index 3"},
        {R"({"path":"../x"})", "Access denied: path '../x' is outside the workspace root boundary"},
        {R"({})", "Invalid input: Invalid read_file arguments: missing field `path`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // shown() turns either a result or an error into text, so a case that is wrongly accepted
        // fails with its content in the message.
        EXPECT_EQ(shown(run(*tool_, c.arguments)), c.expected);
    }
}

// The status that decides between reading and refusing comes from the
// guard's own look at the path. Each case names a different thing behind
// the path; a status taken from the wrong file (the link itself, the
// nearest existing folder of a missing path) gives another answer.
TEST_F(ReadFile, WhatThePathLeadsToDecides) {
    test_support::TempDir outside("vez-read-outside");
    test_support::write_bytes(outside.path() / "secret.txt", "SECRET\n");
    put("real/f.txt", "inside\n");
    ASSERT_EQ(::mkfifo((root_ / "real" / "fifo").c_str(), 0600), 0);
    // A relative target is resolved from the folder holding the link, here the root, and not from
    // the current directory of the test.
    std::filesystem::create_symlink("real/f.txt", root_ / "to_file");
    std::filesystem::create_symlink("real", root_ / "to_folder");
    std::filesystem::create_symlink("real/fifo", root_ / "to_fifo");
    // The link exists but its target does not. The answer must be the same "Not found" as for a
    // plain missing path, under the name that was asked for.
    std::filesystem::create_symlink("real/nothing.txt", root_ / "dangling");
    std::filesystem::create_symlink(outside.path() / "secret.txt", root_ / "to_outside");
    struct Case {
        std::string_view path;
        std::string_view expected;  // the shown path and content, or the refusal
    };
    // On success the path is the resolved one, so to_file and to_folder/f.txt both show
    // real/f.txt. Refusals keep the requested name, which for to_outside also means that the
    // target's location is not revealed.
    const Case cases[] = {
        {"real/f.txt", "real/f.txt: inside"},
        {"to_file", "real/f.txt: inside"},
        {"to_folder/f.txt", "real/f.txt: inside"},
        {"to_folder", "Invalid input: Path 'to_folder' is a directory, not a file"},
        {"to_fifo", "Invalid input: Path 'to_fifo' is a directory, not a file"},
        {"dangling", "Not found: File 'dangling' does not exist"},
        {"real/missing.txt", "Not found: File 'real/missing.txt' does not exist"},
        {"real/no/such/dir/x.txt", "Not found: File 'real/no/such/dir/x.txt' does not exist"},
        {"to_outside", "Access denied: path 'to_outside' is outside the workspace root boundary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto outcome = run(*tool_, R"({"path":")" + std::string(c.path) + R"("})");
        const std::string shown_outcome =
            outcome ? outcome->content.find("path")->as_string() + ": " + outcome->content.find("content")->as_string()
                    : outcome.error().to_string();
        EXPECT_EQ(shown_outcome, c.expected);
    }
}

// Nothing of one call's look at a path is kept for the next: a folder
// swapped for a link between calls is seen at once, both ways.
TEST_F(ReadFile, AFolderSwappedBetweenCallsIsSeenByTheNext) {
    test_support::TempDir outside("vez-read-outside");
    test_support::write_bytes(outside.path() / "f.txt", "SECRET\n");
    put("d/f.txt", "inside\n");
    const auto content = [&] {
        auto outcome = run(*tool_, R"({"path":"d/f.txt"})");
        return outcome ? outcome->content.find("content")->as_string() : outcome.error().to_string();
    };
    EXPECT_EQ(content(), "inside");
    // The real folder remains beside the link as d.real, which the last step relies on.
    test_support::swap_for_link(root_ / "d", outside.path());
    EXPECT_EQ(content(), "Access denied: path 'd/f.txt' is outside the workspace root boundary");
    // Removes only the link; std::filesystem::remove does not follow it, so the outside folder
    // keeps its file.
    std::filesystem::remove(root_ / "d");
    // d is still a link, but now leads to a folder within the root, so reading through it is
    // allowed again.
    std::filesystem::create_directory_symlink(root_ / "d.real", root_ / "d");
    EXPECT_EQ(content(), "inside");
}

// The limit is inclusive: a file of exactly read_file_max_bytes is read, and one byte more is
// refused.
TEST_F(ReadFile, SizeLimitAndLateNul) {
    std::string exact(read_file_max_bytes, 'a');
    exact[binary_probe_bytes] = '\0';  // past the probe: still text
    put("exact.txt", exact);
    // max_lines 0 keeps ten megabytes of content out of the result, while file_size still shows
    // that the file was accepted.
    auto outcome = run(*tool_, R"({"path":"exact.txt","max_lines":0})");
    ASSERT_TRUE(outcome.has_value()) << shown(outcome);
    EXPECT_EQ(outcome->content.find("file_size")->as_u64(), read_file_max_bytes);

    put("over.txt", std::string(read_file_max_bytes + 1, 'a'));
    EXPECT_EQ(shown(run(*tool_, R"({"path":"over.txt"})")),
              "Resource limit exceeded: File size (10485761 bytes) exceeds maximum limit of 10485760 bytes");
}

// The byte count covers the part that was still a valid beginning. E2 82 followed by "x" gives 2,
// whereas ED A0 gives 1, since A0 may not follow ED, and C0 can never start a sequence.
// "Incomplete" is kept for text that ends inside a sequence that was valid so far.
TEST(Utf8Error, DescribesTheFirstInvalidSequence) {
    EXPECT_EQ(utf8_error("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"), std::nullopt);
    EXPECT_EQ(utf8_error("ab\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 2");  // surrogate
    EXPECT_EQ(utf8_error("\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
    EXPECT_EQ(utf8_error("\xC0\xAF"), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(utf8_error("12345678\xF0\x9F\x98"), "incomplete utf-8 byte sequence from index 8");
}

class ReadFiles : public testing::WorkspaceTest {
protected:
    std::shared_ptr<const Tool> tool_ = make_read_files_tool();
};

// A failing file becomes an entry with status "error" and leaves its neighbours alone. The outer
// path repeats the request, the one inside result is relative to the root.
TEST_F(ReadFiles, AnswersInRequestOrderEachOnItsOwn) {
    put("a.txt", "alpha\n");
    auto outcome = run(*tool_, R"({"requests":[{"path":"/workspace/a.txt"},{"path":"nope.txt"},{"path":"a.txt","start_line":2}]})");
    ASSERT_TRUE(outcome.has_value()) << shown(outcome);
    const auto& results = outcome->content.find("results")->as_array();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].find("status")->as_string(), "ok");
    EXPECT_EQ(results[0].find("path")->as_string(), "/workspace/a.txt");
    EXPECT_EQ(results[0].find("result")->find("path")->as_string(), "a.txt");
    EXPECT_EQ(results[0].find("result")->find("content")->as_string(), "alpha");
    EXPECT_EQ(json::write_compact(results[1]),
              R"({"error":"Not found: File 'nope.txt' does not exist","path":"nope.txt","status":"error"})");
    // a.txt has a single line, so start 2 is one past the end: an empty window, not an error.
    EXPECT_EQ(results[2].find("result")->find("start_line")->as_u64(), 2u);

    EXPECT_EQ(shown(run(*tool_, R"({"requests":[]})")), R"({"results":[]})");
}

TEST_F(ReadFiles, BatchLimit) {
    // Builds requests for f0 to f(n-1), with a comma before each but the first.
    const auto batch = [](int n) {
        std::string arguments = R"({"requests":[)";
        for (int k = 0; k < n; ++k) arguments += std::string(k ? "," : "") + R"({"path":"f)" + std::to_string(k) + R"("})";
        return arguments + "]}";
    };
    for (int k = 0; k < 50; ++k) put("f" + std::to_string(k), std::to_string(k));
    auto fifty = run(*tool_, batch(50));
    ASSERT_TRUE(fifty.has_value());
    const auto& results = fifty->content.find("results")->as_array();
    for (int k = 0; k < 50; ++k) {
        EXPECT_EQ(results[k].find("result")->find("content")->as_string(), std::to_string(k));
    }
    // One file too many refuses the whole call: the error is the outcome itself, and none of the
    // 50 readable files is returned.
    EXPECT_EQ(shown(run(*tool_, batch(51))),
              "Resource limit exceeded: Batch size (51 files) exceeds maximum allowed limit of 50 files");
}

// Lines end at each line feed, a carriage return before it dropped; the
// text after the last one is a line of its own. Compared with that rule
// taken one line feed at a time, with the feeds and returns at every place
// around the blocks the search takes at once.
TEST(SplitLines, AgreesWithTakingOneLineFeedAtATime) {
    const auto one_at_a_time = [](std::string_view text) {
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        // Stops once start reaches the size, so a final line feed adds no empty line after it and
        // an empty text has no lines.
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                lines.push_back(text.substr(start));
                break;
            }
            std::size_t line_end = end;
            // The first test matters for a line feed at index 0, where line_end - 1 would wrap
            // around.
            if (line_end > start && text[line_end - 1] == '\r') --line_end;
            lines.push_back(text.substr(start, line_end - start));
            start = end + 1;
        }
        return lines;
    };
    std::vector<std::string> texts{"", "\n", "\r\n", "\r", "a", "a\n", "a\r\n\r\n", "\n\n\r"};
    // Moves each ending through offsets 0 to 39, once as the end of the text and once with 20 more
    // characters behind it.
    for (std::size_t at = 0; at < 40; ++at) {
        for (const std::string_view end : {"\n", "\r\n", "\r", "\n\r"}) {
            std::string text(at, 'x');
            text += end;
            texts.push_back(text);
            texts.push_back(text + std::string(20, 'y'));
        }
    }
    // A fixed seed makes every run use the same texts, so a failure can be repeated. The
    // arithmetic wraps at 32 bits; the first length is 3429651764 % 120 = 44.
    std::uint32_t seed = 7;
    for (int k = 0; k < 500; ++k) {
        std::string text;
        const std::size_t length = (seed = seed * 1103515245 + 12345) % 120;
        // The character is picked from higher bits, because the two lowest bits of such a
        // generator repeat every four steps.
        for (std::size_t i = 0; i < length; ++i) text += "ab\r\n\xC3"[(seed = seed * 1103515245 + 12345) >> 16 & 3];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        // Held apart, so that reading past the end is caught.
        const std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        std::copy(text.begin(), text.end(), exact.get());
        const std::string_view view(exact.get(), text.size());
        // PrintToString escapes returns and feeds, which would be invisible in the failure message
        // otherwise.
        EXPECT_EQ(split_lines(view), one_at_a_time(view)) << ::testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace tools
