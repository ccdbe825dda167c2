/*
 * Runs the edit_file and apply_edits tools on real files in a temporary workspace and compares
 * their answers with exact JSON or error text. A request carries the hash of the content the
 * caller believes is there; the tool checks it against the file before replacing text, so a stale
 * hash stops the edit. Most tests call the tool handles directly, while the last one goes through
 * the registry and passes a hash from read_file to the editing tools. Error answers start with
 * "not_started" when nothing was attempted on disk and with "failed" when file access itself went
 * wrong.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "editing/content_hash.hpp"
#include "json/writer.hpp"
#include "support/file_size_limit.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tools/apply_edits.hpp"
#include "tools/edit_file.hpp"
#include "tools/registry.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using editing::content_hash;
using test_support::read_bytes;
using test_support::write_bytes;

// Member order matters: root resolves the path of workspace_dir, which has to exist by then, and
// workspace is built from root. The tools get the canonical path, so links in the temporary
// folder's own path are already resolved.
class EditTools : public ::testing::Test {
protected:
    test_support::TempDir workspace_dir{"vez-edit-tools"};
    fs::path root = fs::canonical(workspace_dir.path());
    ToolWorkspace workspace{root, true};
    ToolHandle edit_file = make_edit_file_tool();
    ToolHandle apply_edits = make_apply_edits_tool();

    // The argument current is hashed, not sent. Passing the file's real bytes gives a matching
    // hash, and passing other text is how the tests make a stale one.
    static json::Value edit_args(std::string_view path, std::string_view current, std::string_view old_text,
                                 std::string_view new_text) {
        return json::Object{{"path", path},
                            {"expected_hash", content_hash(current)},
                            {"edits", json::Array{json::Object{{"old_text", old_text}, {"new_text", new_text}}}}};
    }

    // "ok: {result}" or "{outcome word}: {display text}".
    static std::string outcome(const ToolOutcome& result) {
        // Just the content is written out here; a result's extra part does not show up in this
        // text.
        if (result) return "ok: " + json::write_compact(result->content);
        return std::string(result.error().outcome()) + ": " + result.error().to_string();
    }
};

// The schemas are compared as whole strings, so changing a description breaks this test on
// purpose. Object keys come out in alphabetical order, while the "required" arrays keep the order
// they were given.
TEST_F(EditTools, NamesSchemasAndMutatingFlag) {
    EXPECT_EQ(edit_file->name(), "edit_file");
    EXPECT_EQ(apply_edits->name(), "apply_edits");
    EXPECT_TRUE(edit_file->is_mutating());
    EXPECT_TRUE(apply_edits->is_mutating());
    EXPECT_EQ(json::write_compact(edit_file->input_schema()),
              R"({"properties":{"edits":{"description":"Ordered list of localized text replacements","items":)"
              R"({"properties":{"new_text":{"description":"New replacement text","type":"string"},"old_text":)"
              R"({"description":"Exact text snippet to locate and replace","type":"string"}},"required":)"
              R"(["old_text","new_text"],"type":"object"},"type":"array"},"expected_hash":{"description":)"
              R"("SHA-256 content_hash obtained from a previous read_file call","type":"string"},"path":)"
              R"({"description":"Relative file path within workspace","type":"string"}},"required":)"
              R"(["path","expected_hash","edits"],"type":"object"})");
    EXPECT_EQ(json::write_compact(apply_edits->input_schema()),
              R"({"properties":{"files":{"description":"List of file edit requests to evaluate and apply","items":)"
              R"({"properties":{"edits":{"description":"List of localized text replacements","items":{"properties":)"
              R"({"new_text":{"type":"string"},"old_text":{"type":"string"}},"required":["old_text","new_text"],)"
              R"("type":"object"},"type":"array"},"expected_hash":{"description":"SHA-256 content_hash obtained )"
              R"(from a previous read_file call","type":"string"},"path":{"description":"Relative file path within )"
              R"(workspace","type":"string"}},"required":["path","expected_hash","edits"],"type":"object"},"type":)"
              R"("array"}},"required":["files"],"type":"object"})");
}

TEST_F(EditTools, EditFileAnswersWithTheResultObject) {
    write_bytes(root / "a.txt", "one\ntwo\n");
    // The /workspace/ prefix stands for the workspace root, so this edits root / "a.txt". The
    // answer repeats the path as the caller spelled it, which is why the diff headers contain a
    // double slash.
    auto result = edit_file->execute_in_context(workspace, edit_args("/workspace/a.txt", "one\ntwo\n", "two", "2"), {});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(json::write_compact(result->content),
              R"({"changed":true,"diff":"--- a//workspace/a.txt\n+++ b//workspace/a.txt\n one\n-two\n+2\n",)"
              R"("diff_truncated":false,"lines_added":1,"lines_removed":1,"new_hash":")" +
                  content_hash("one\n2\n") + R"(","path":"/workspace/a.txt","previous_hash":")" +
                  content_hash("one\ntwo\n") + R"("})");
    // The answer is complete in the content object, with nothing passed beside it.
    EXPECT_FALSE(result->extra.has_value());
    EXPECT_EQ(read_bytes(root / "a.txt"), "one\n2\n");
}

TEST_F(EditTools, FailuresReadAsTheirFixedTexts) {
    write_bytes(root / "a.txt", "alpha\n");
    // Opening a FIFO for reading normally blocks until a writer appears, and no writer ever comes
    // here.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    struct Case {
        json::Value arguments;
        std::string expected;
    };
    // The version conflict text quotes the file's current hash, so the caller can see what it is
    // up against.
    const std::string a_hash = content_hash("alpha\n");
    // Each case breaks one thing. With "older" the snippet alpha does occur in the file, so the
    // hash alone stops the edit; with "gamma" the hash matches and the snippet is what is missing.
    const std::vector<Case> cases{
        {json::Object{{"path", "a.txt"}, {"edits", json::Array{}}},
         "not_started: Invalid input: Invalid edit_file arguments: missing field `expected_hash`"},
        {edit_args("missing.txt", "", "x", "y"), "not_started: Execution failed: Target file not found: missing.txt"},
        {edit_args("/etc/hosts", "", "x", "y"),
         "not_started: Execution failed: Target path is outside workspace root: /etc/hosts"},
        {edit_args("a.txt", "older", "alpha", "beta"),
         "not_started: Execution failed: Version conflict for a.txt: expected hash " + content_hash("older") +
             ", current hash " + a_hash},
        {edit_args("a.txt", "alpha\n", "gamma", "beta"),
         "not_started: Execution failed: Target pattern not found in a.txt: exact text 'gamma' not present"},
        // A FIFO must not hang the call; I/O failures count as commit failures.
        {edit_args("pipe", "", "x", "y"), "failed: Execution failed: I/O error during editing of pipe: Not a regular file"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(edit_file->execute(workspace, c.arguments)), c.expected);
    // None of the refused edits above touched the file.
    EXPECT_EQ(read_bytes(root / "a.txt"), "alpha\n");

    // The same root with the flag off. The path, hash and snippet are all valid, yet the answer is
    // that the path lies outside the workspace.
    ToolWorkspace closed{root, false};
    EXPECT_EQ(outcome(edit_file->execute(closed, edit_args("a.txt", "alpha\n", "alpha", "beta"))),
              "not_started: Execution failed: Target path is outside workspace root: a.txt");
}

TEST_F(EditTools, EmptyEditsAndEmptyBatchesChangeNothing) {
    write_bytes(root / "a.txt", "same\n");
    // An empty edit list with a matching hash is a success that reports changed as false.
    auto unchanged = edit_file->execute(
        workspace, json::Object{{"path", "a.txt"}, {"expected_hash", content_hash("same\n")}, {"edits", json::Array{}}});
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(unchanged->content.find("changed")->as_bool());

    // An empty batch also succeeds, with zero files committed and no rollback.
    EXPECT_EQ(outcome(apply_edits->execute(workspace, json::Object{{"files", json::Array{}}})),
              R"(ok: {"committed_files_count":0,"files":[],"rollback_performed":false})");
}

TEST_F(EditTools, ApplyEditsCommitsOrRefusesTheWholeBatch) {
    write_bytes(root / "a.txt", "a\n");
    write_bytes(root / "b.txt", "b\n");
    // The first entry is always a valid edit of a.txt, so the outcome depends on the second one,
    // and a.txt shows whether a refused batch wrote anything.
    auto batch = [&](json::Value second) {
        return json::Object{{"files", json::Array{edit_args("a.txt", "a\n", "a", "A"), std::move(second)}}};
    };

    EXPECT_EQ(outcome(apply_edits->execute(workspace, batch(edit_args("b.txt", "stale", "b", "B")))),
              "not_started: Execution failed: Version conflict for b.txt: expected hash " + content_hash("stale") +
                  ", current hash " + content_hash("b\n"));
    // "./a.txt" and "a.txt" are different strings for one file, so comparing the paths as given
    // would miss the duplicate. Both entries carry the hash of the original content, and the
    // second would be stale once the first was written.
    EXPECT_EQ(outcome(apply_edits->execute(workspace, batch(edit_args("./a.txt", "a\n", "a", "B")))),
              "not_started: Execution failed: Invalid edit parameters for ./a.txt: the file is named more than once "
              "in this batch; put all of its edits in one entry");
    // In both refusals the first entry was fine by itself, and still it was not applied.
    EXPECT_EQ(read_bytes(root / "a.txt"), "a\n");
    EXPECT_EQ(read_bytes(root / "b.txt"), "b\n");

    // The refusals left both files as they were, so the original hashes are still good for this
    // run.
    auto done = apply_edits->execute(workspace, batch(edit_args("b.txt", "b\n", "b", "B")));
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->content.find("committed_files_count")->as_u64(), 2u);
    EXPECT_EQ(read_bytes(root / "a.txt"), "A\n");
    EXPECT_EQ(read_bytes(root / "b.txt"), "B\n");
}

// Covers a failure after the batch has begun writing, which the checks made beforehand cannot
// catch.
TEST_F(EditTools, AFailedWriteInABatchRollsBackAndCountsAsFailed) {
    write_bytes(root / "small.txt", "s\n");
    // 5 + 200 = 205 bytes, and replacing "head" with "HEAD" keeps that length, so the new content
    // is still over the 100 byte limit. The 2 bytes of small.txt fit easily.
    const std::string big = "head\n" + std::string(200, 'x');
    write_bytes(root / "big.txt", big);
    const json::Value arguments{json::Object{
        {"files", json::Array{edit_args("small.txt", "s\n", "s", "S"), edit_args("big.txt", big, "head", "HEAD")}}}};
    // Any file may hold 100 bytes at most while the batch runs: small.txt is
    // written, big.txt is not, and small.txt gets its old bytes back.
    auto result = [&] {
        // The limit lasts until the lambda returns, so it covers the tool call and is gone before
        // the assertions run.
        const test_support::FileSizeLimit limit(100);
        return apply_edits->execute(workspace, arguments);
    }();
    // The outcome word is "failed", not "not_started", because writing had begun, even though the
    // rollback put the old content back.
    EXPECT_EQ(outcome(result),
              "failed: Execution failed: Failed to commit edit for big.txt: Commit failed: File too large (os error "
              "27). All previous edits rolled back.");
    EXPECT_EQ(read_bytes(root / "small.txt"), "s\n");
    EXPECT_EQ(read_bytes(root / "big.txt"), big);
    // The listing holds just the two original names, so neither the failed write nor the rollback
    // left a temporary file behind.
    EXPECT_EQ(test_support::folder_names(root), (std::vector<std::string>{"big.txt", "small.txt"}));
}

}  // namespace
}  // namespace tools

namespace tools {
namespace {

// The hash read_file reports is the one the edit tools and write_file take.
TEST(EditToolsWithReadFile, AReadHashGuardsTheNextEdit) {
    test_support::TempDir dir{"vez-read-edit"};
    const ToolWorkspace workspace{std::filesystem::canonical(dir.path()), true};
    // CRLF line endings, so the hash and the edit below are both tested on a file that does not
    // use plain newlines.
    test_support::write_bytes(workspace.root / "a.txt", "one\r\ntwo\r\n");
    const ToolRegistry registry = ToolRegistry::with_builtin_tools();

    auto read = registry.execute_tool("read_file", workspace, json::Object{{"path", "a.txt"}}, {});
    ASSERT_TRUE(read) << read.error().to_string();
    // Kept as a string because it is used twice: once while it is current, and again after the
    // edit has made it stale.
    const std::string hash = read->content.find("content_hash")->as_string();

    auto edited = registry.execute_tool(
        "edit_file", workspace,
        json::Object{{"path", "a.txt"},
                     {"expected_hash", hash},
                     {"edits", json::Array{json::Object{{"old_text", "two"}, {"new_text", "2\nand 3"}}}}},
        {});
    ASSERT_TRUE(edited) << edited.error().to_string();
    // The new text came with a bare newline, "2\nand 3", and was written as "2\r\nand 3" to match
    // the file's line endings.
    EXPECT_EQ(test_support::read_bytes(workspace.root / "a.txt"), "one\r\n2\r\nand 3\r\n");

    // The old hash is stale now.
    auto stale = registry.execute_tool(
        "write_file", workspace, json::Object{{"path", "a.txt"}, {"content", "x"}, {"expected_hash", hash}}, {});
    // The edit changed the bytes and with them the hash, so write_file refuses to overwrite
    // content the caller has not read.
    ASSERT_FALSE(stale);
    // This is the error's own text, without the outcome word that the fixture's helper puts in
    // front, and just its beginning is pinned.
    EXPECT_TRUE(stale.error().to_string().starts_with("Execution failed: Version conflict for 'a.txt'"));
}

}  // namespace
}  // namespace tools
