/*
 * Runs the write_file tool against a real temporary folder and checks both its reply and what is
 * left on disk. The fixture builds the workspace and the tool, and its helpers turn a call into
 * JSON arguments and a refusal into one comparable string. The cases cover new files, replacement
 * guarded by a content hash, refusals, and a write that fails midway. Several of them also list
 * the folder, so a leftover temporary file shows up as an extra name.
 */
#include "tools/write_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "editing/content_hash.hpp"
#include "json/writer.hpp"
#include "support/file_size_limit.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using editing::content_hash;
using test_support::folder_names;
using test_support::read_bytes;
using test_support::write_bytes;

class WriteFile : public ::testing::Test {
protected:
    test_support::TempDir workspace_dir{"vez-write-file"};
    // Members are initialised in declaration order, so this must stay after workspace_dir and
    // before workspace, which copies it.
    fs::path root = fs::canonical(workspace_dir.path());
    ToolWorkspace workspace{root, true};
    ToolHandle tool = make_write_file_tool();

    ToolOutcome write(std::string_view path, std::string_view content,
                      std::optional<std::string> expected_hash = std::nullopt) const {
        json::Object arguments{{"path", path}, {"content", content}};
        // Without a hash the key is left out altogether, not sent as null, which is how the
        // missing-hash refusal is reached.
        if (expected_hash) arguments.set("expected_hash", *expected_hash);
        return tool->execute_in_context(workspace, std::move(arguments), {});
    }

    // Joins the outcome word and the display text, as in "not_started: Invalid input: ...", so one
    // comparison checks both. A success gives "ok", which makes an unexpected success readable in
    // the failure output.
    static std::string error_of(const ToolOutcome& result) {
        return result ? "ok" : std::string(result.error().outcome()) + ": " + result.error().to_string();
    }
};

TEST_F(WriteFile, NameSchemaAndMutatingFlag) {
    EXPECT_EQ(tool->name(), "write_file");
    EXPECT_TRUE(tool->is_mutating());
    // The properties are expected in alphabetical order, while the "required" array keeps its own
    // order, path before content.
    EXPECT_EQ(json::write_compact(tool->input_schema()),
              R"({"properties":{"content":{"description":"Complete file text content to write","type":"string"},)"
              R"("expected_hash":{"description":"SHA-256 content hash previously read. Required when overwriting )"
              R"(an existing file.","type":"string"},"path":{"description":"Relative file path within workspace",)"
              R"("type":"string"}},"required":["path","content"],"type":"object"})");
}

TEST_F(WriteFile, CreatesANewFileAndItsFolders) {
    // The umask belongs to the whole process and decides the mode of new files: 0666 without the
    // 022 bits is 0644, as checked below. It is put back before the ASSERT, which would return
    // early and leave it changed for later tests.
    const mode_t mask = ::umask(022);
    auto result = write("/workspace/new/deeper/x.txt", "one\ntwo\n", "any hash at all");
    ::umask(mask);
    ASSERT_TRUE(result) << result.error().to_string();
    // The "/workspace/" prefix is dropped from the reported path and from the diff headers. Two
    // lines of four bytes each give the 8 bytes written. The hash passed in matches nothing, yet
    // the call succeeds, because there is no existing file to compare it with.
    EXPECT_EQ(json::write_compact(result->content),
              R"({"bytes_written":8,"changed":true,"diff":"--- a/new/deeper/x.txt\n+++ b/new/deeper/x.txt\n+one\n)"
              R"(+two\n","diff_truncated":false,"lines_added":2,"lines_removed":0,"new_hash":")" +
                  content_hash("one\ntwo\n") + R"(","path":"new/deeper/x.txt"})");
    EXPECT_EQ(read_bytes(root / "new/deeper/x.txt"), "one\ntwo\n");
    EXPECT_EQ(test_support::permission_bits(root / "new/deeper/x.txt"), 0644u);
    EXPECT_EQ(folder_names(root / "new/deeper"), std::vector<std::string>{"x.txt"});
}

TEST_F(WriteFile, AnEmptyNewFile) {
    auto result = write("empty.txt", "");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->content.find("bytes_written")->as_u64(), 0u);
    // Creating a file counts as a change even when the diff is empty, so an empty diff alone
    // doesn't mean that nothing happened.
    EXPECT_TRUE(result->content.find("changed")->as_bool());
    EXPECT_EQ(result->content.find("diff")->as_string(), "");
    EXPECT_EQ(result->content.find("new_hash")->as_string(), content_hash(""));
    EXPECT_TRUE(fs::exists(root / "empty.txt"));
}

TEST_F(WriteFile, ReplacesAnExistingFileKeepingItsPermissions) {
    write_bytes(root / "run.sh", "echo a\n");
    // 0750 has execute bits that a newly created text file would not get, so finding it afterwards
    // shows that the mode was carried over from the old file.
    ASSERT_EQ(::chmod((root / "run.sh").c_str(), 0750), 0);
    auto result = write("run.sh", "echo b\n", content_hash("echo a\n"));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->content.find("diff")->as_string(), "--- a/run.sh\n+++ b/run.sh\n-echo a\n+echo b\n");
    EXPECT_EQ(read_bytes(root / "run.sh"), "echo b\n");
    EXPECT_EQ(test_support::permission_bits(root / "run.sh"), 0750u);
    EXPECT_EQ(folder_names(root), std::vector<std::string>{"run.sh"});
}

TEST_F(WriteFile, SameContentIsStillWrittenButReportedUnchanged) {
    write_bytes(root / "a.txt", "same\n");
    const ino_t before = test_support::inode_of(root / "a.txt");
    auto result = write("a.txt", "same\n", content_hash("same\n"));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(result->content.find("changed")->as_bool());
    EXPECT_EQ(result->content.find("diff")->as_string(), "");
    EXPECT_EQ(result->content.find("lines_added")->as_u64(), 0u);
    // A new inode number shows that the file was swapped for another one, not rewritten in place,
    // even though the bytes are equal.
    EXPECT_NE(test_support::inode_of(root / "a.txt"), before);
}

TEST_F(WriteFile, OverwritingNonUtf8BytesGivesNoDiff) {
    // The byte 0xff never occurs in valid UTF-8, so the old content has no text lines to compare.
    // The hash still works on the raw bytes, and the line counts stay 0 although "changed" is
    // true.
    write_bytes(root / "bin", "\xff\xfe");
    auto result = write("bin", "text\n", content_hash("\xff\xfe"));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result->content.find("changed")->as_bool());
    EXPECT_EQ(result->content.find("diff")->as_string(), "");
    EXPECT_EQ(result->content.find("lines_added")->as_u64(), 0u);
    EXPECT_EQ(result->content.find("lines_removed")->as_u64(), 0u);
}

TEST_F(WriteFile, RefusalsLeaveTheWorkspaceAsItWas) {
    write_bytes(root / "a.txt", "old\n");
    fs::create_directory(root / "dir");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const std::string current = content_hash("old\n");
    // The same hash in upper case, to show that the comparison is case-sensitive. The cast to
    // unsigned char is needed because toupper is undefined for negative char values.
    const std::string upper = [&] {
        std::string text = current;
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();

    EXPECT_EQ(error_of(write("a.txt", "new\n")),
              "not_started: Execution failed: Missing expected_hash for overwriting existing file 'a.txt'. Use "
              "edit_file for localized modifications, or provide expected_hash for intentional complete replacement.");
    EXPECT_EQ(error_of(write("a.txt", "new\n", content_hash("older"))),
              "not_started: Execution failed: Version conflict for 'a.txt': expected hash " + content_hash("older") +
                  ", current hash " + current);
    EXPECT_EQ(error_of(write("a.txt", "new\n", upper)),
              "not_started: Execution failed: Version conflict for 'a.txt': expected hash " + upper +
                  ", current hash " + current);
    // The hash "h" can't match, yet the reply is the read error and not a version conflict, so
    // reading comes before comparing. The outcome word here is "failed", unlike the hash refusals
    // above.
    EXPECT_EQ(error_of(write("dir", "x", "h")),
              "failed: I/O error: Failed to read existing file 'dir': Is a directory (os error 21)");
    // A FIFO is refused from its status; opening it would wait for a writer.
    EXPECT_EQ(error_of(write("pipe", "x", "h")), "failed: I/O error: Failed to read existing file 'pipe': Not a regular file");
    EXPECT_EQ(error_of(write("../escape.txt", "x")),
              "not_started: Access denied: path '../escape.txt' is outside the workspace root boundary");
    // Calls the tool directly because write() always supplies the content field.
    EXPECT_EQ(error_of(tool->execute(workspace, json::Object{{"path", "a.txt"}})),
              "not_started: Invalid input: Invalid write_file arguments: missing field `content`");

    // Checked once after all the refusals, so a change made by any of them to the file or to the
    // folder's names is caught here.
    EXPECT_EQ(read_bytes(root / "a.txt"), "old\n");
    EXPECT_EQ(folder_names(root), (std::vector<std::string>{"a.txt", "dir", "pipe"}));
}

TEST_F(WriteFile, AFailedWriteLeavesNoTemporaryFile) {
    write_bytes(root / "a.txt", "old\n");
    // The lambda keeps the limit alive only for the write, so it has ended before the checks read
    // files or print failures. The new content is 22 bytes, well over 8.
    auto result = [&] {
        const test_support::FileSizeLimit limit(8);
        return write("a.txt", "more than eight bytes\n", content_hash("old\n"));
    }();
    // Error 27 is EFBIG on Linux. Going over the limit also raises SIGXFSZ, which ends the process
    // by default, so this text can be reached only while that signal doesn't take its default
    // action.
    EXPECT_EQ(error_of(result), "failed: I/O error: Failed to write temporary file for 'a.txt': File too large (os error 27)");
    // The old bytes survive because the new content goes to a temporary file first, and the error
    // arises there.
    EXPECT_EQ(read_bytes(root / "a.txt"), "old\n");
    EXPECT_EQ(folder_names(root), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace tools
