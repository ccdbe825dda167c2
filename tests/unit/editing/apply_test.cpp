/*
 * Runs the edit engine against real files in a temporary workspace and checks the bytes on disk,
 * the reported result and the exact error texts. A test writes files, builds requests that carry
 * the hash of the bytes they expect, and passes them with an `EditEnvironment` to
 * `apply_file_edit` or `apply_edit_batch`. The environment is where behaviour is swapped:
 * `resolve` maps a requested path to a target, `write` can be replaced by one that fails, and
 * `before_first_write` is the gate of a batch. The batch fixture extends the single-file one with
 * three known files, so commits and rollbacks show file by file.
 */
#include "editing/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "editing/content_hash.hpp"
#include "json/writer.hpp"
#include "platform/io_error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using editing::EditEnvironment;
using editing::EditErrorKind;
using records::ApplyEditsRequest;
using records::FileEditRequest;
using records::TextReplacement;
using test_support::read_bytes;
using test_support::write_bytes;

// `root` needs the workspace folder and `beneath` needs `root`; members are initialised in the
// order of their declaration, so that order must stay. `env` captures `this`, so neither it nor a
// copy of it may outlive the fixture.
class EditEngine : public ::testing::Test {
protected:
    test_support::TempDir workspace{"vez-edit"};
    // Canonical because `resolve` compares it with canonical paths: were the temporary folder
    // reached through a symbolic link, the raw path would not match and files inside it would be
    // refused as outside.
    fs::path root = fs::canonical(workspace.path());

    std::shared_ptr<const platform::BeneathRoot> beneath =
        std::make_shared<const platform::BeneathRoot>(*platform::BeneathRoot::open(root));

    // A stand-in for the workspace guard: paths are relative to the root,
    // normalised through the file system, and must stay under it.
    EditEnvironment env{.resolve = [this](std::string_view requested) -> std::optional<editing::FileTarget> {
        // The weak form accepts a path whose last parts do not exist, so `missing.txt` still
        // resolves and is reported as not found rather than as outside. It also removes `..`,
        // which turns `../outside.txt` into a sibling of the root.
        fs::path resolved = fs::weakly_canonical(root / requested);
        // Compares whole path components, not characters, so a folder whose name merely begins
        // with the root's name does not count as inside. The path is beneath the root when all of
        // the root's components are used up.
        auto [end, unused] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        if (end != root.end()) return std::nullopt;
        return editing::FileTarget{beneath, resolved.lexically_relative(root), resolved};
    }};

    // Also serves to reset a file: tests call it again with the same name between cases.
    fs::path file(std::string_view name, std::string_view bytes) {
        write_bytes(root / name, bytes);
        return root / name;
    }

    // `current` has to equal the bytes on disk when the request is applied. It is only hashed
    // here, and the hash of other bytes makes the engine answer with a version conflict.
    static FileEditRequest request(std::string path, std::string_view current,
                                   std::vector<TextReplacement> edits) {
        return FileEditRequest{std::move(path), editing::content_hash(current), std::move(edits)};
    }

    // The outcome as one text: "ok" or the error's display text.
    template <class T>
    static std::string outcome(const std::expected<T, editing::EditError>& result) {
        return result ? "ok" : result.error().to_string();
    }
};

TEST_F(EditEngine, ReplacesUniqueTextAndReportsTheChange) {
    file("a.txt", "one\ntwo\nthree\n");
    auto result = editing::apply_file_edit(env, request("a.txt", "one\ntwo\nthree\n", {{"two", "TWO\nTWO-B"}}));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(read_bytes(root / "a.txt"), "one\nTWO\nTWO-B\nthree\n");
    EXPECT_TRUE(result->changed);
    EXPECT_EQ(result->path, "a.txt");
    EXPECT_EQ(result->previous_hash, editing::content_hash("one\ntwo\nthree\n"));
    EXPECT_EQ(result->new_hash, editing::content_hash("one\nTWO\nTWO-B\nthree\n"));
    // `two` is replaced without its line feed, which therefore ends the last inserted line. One
    // old line becomes two, hence 2 added and 1 removed, with the neighbours shown as context.
    EXPECT_EQ(result->diff, "--- a/a.txt\n+++ b/a.txt\n one\n-two\n+TWO\n+TWO-B\n three\n");
    EXPECT_FALSE(result->diff_truncated);
    EXPECT_EQ(result->lines_added, 2u);
    EXPECT_EQ(result->lines_removed, 1u);
    // Only the file itself is left: no temporary file.
    EXPECT_EQ(test_support::folder_names(root), std::vector<std::string>{"a.txt"});
}

TEST_F(EditEngine, ResultJsonHasItsKeysInByteOrder) {
    // Built by hand in field order, so no file is involved. The two line counts differ, so that
    // swapped keys would show.
    const editing::FileEditResult result{"p", true, "h0", "h1", "d", false, 2, 1};
    EXPECT_EQ(json::write_compact(result.serialize()),
              R"({"changed":true,"diff":"d","diff_truncated":false,"lines_added":2,"lines_removed":1,)"
              R"("new_hash":"h1","path":"p","previous_hash":"h0"})");
    const editing::ApplyEditsResult batch{{result}, 1, false};
    EXPECT_EQ(json::write_compact(batch.serialize()),
              R"({"committed_files_count":1,"files":[)" + json::write_compact(result.serialize()) +
                  R"(],"rollback_performed":false})");
}

TEST_F(EditEngine, EditsThatChangeNothingDoNotWriteTheFile) {
    const fs::path target = file("a.txt", "abc\n");
    const ino_t before = test_support::inode_of(target);
    // The first list is empty; the second turns `abc` into `xyz` and back. Both end with the
    // original bytes, so a change has to be judged by the final text, not by whether an edit
    // matched.
    for (const auto& edits : {std::vector<TextReplacement>{},
                              std::vector<TextReplacement>{{"abc", "xyz"}, {"xyz", "abc"}}}) {
        auto result = editing::apply_file_edit(env, request("a.txt", "abc\n", edits));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_FALSE(result->changed);
        EXPECT_EQ(result->diff, "");
        EXPECT_EQ(result->new_hash, result->previous_hash);
        EXPECT_EQ(result->lines_added + result->lines_removed, 0u);
    }
    // A rename would have given the path a new inode.
    EXPECT_EQ(test_support::inode_of(target), before);
}

TEST_F(EditEngine, LaterEditsSeeWhatEarlierOnesInserted) {
    file("a.txt", "x\n");
    // After the first edit the text is `y z`, and the second finds the `z` that exists only now.
    // Matched against the original `x`, it would be refused as not found.
    auto result = editing::apply_file_edit(env, request("a.txt", "x\n", {{"x", "y z"}, {"z", "w"}}));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(read_bytes(root / "a.txt"), "y w\n");
}

TEST_F(EditEngine, OccurrencesAreCountedWithoutOverlap) {
    file("three.txt", "aaa");
    // The scan resumes behind a match: in `aaa` it finds `aa` at 0, then a single `a` that cannot
    // match. That is one occurrence, and the result is `b` plus the leftover `a`.
    auto unique = editing::apply_file_edit(env, request("three.txt", "aaa", {{"aa", "b"}}));
    ASSERT_TRUE(unique) << unique.error().to_string();
    EXPECT_EQ(read_bytes(root / "three.txt"), "ba");

    file("four.txt", "aaaa");
    // Matches at 0 and 2 make two occurrences; counting overlaps would have reported 3.
    EXPECT_EQ(outcome(editing::apply_file_edit(env, request("four.txt", "aaaa", {{"aa", "b"}}))),
              "Ambiguous target pattern in four.txt: exact text 'aa' matches 2 occurrences");
}

// Each refusal comes before any write and leaves the file as it was.
TEST_F(EditEngine, RefusalsCarryTheirExactTexts) {
    // `alpha` stands here twice and `beta` once, so one file serves the ambiguous, the matching
    // and the absent pattern.
    file("a.txt", "alpha\nbeta\nalpha\n");
    // The byte 0xE9 followed by a line feed is not valid UTF-8, which is what gets this file
    // refused as binary.
    file("latin1.txt", "caf\xe9\n");
    fs::create_directory(root / "folder");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const std::string a = "alpha\nbeta\nalpha\n";
    const std::string a_hash = editing::content_hash(a);
    // The same digits in capitals. Hashes are compared as exact text, so this is a conflict
    // although both spell one value.
    std::string upper_hash = a_hash;
    // `std::toupper` is undefined for negative values other than EOF, hence the cast to `unsigned
    // char` first.
    for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        FileEditRequest request;
        std::string expected;
    };
    // The cases for text errors carry the right hash, and the Latin-1 case hashes its own bytes,
    // since a wrong hash could end in a version conflict instead of the refusal under test.
    const std::vector<Case> cases{
        {{"missing.txt", a_hash, {{"x", "y"}}}, "Target file not found: missing.txt"},
        {{"../outside.txt", a_hash, {{"x", "y"}}}, "Target path is outside workspace root: ../outside.txt"},
        {{"folder", a_hash, {{"x", "y"}}}, "I/O error during editing of folder: Is a directory (os error 21)"},
        // A FIFO is refused from its status: opening it would wait for a writer.
        {{"pipe", a_hash, {{"x", "y"}}}, "I/O error during editing of pipe: Not a regular file"},
        {{"a.txt", editing::content_hash("stale"), {{"beta", "b"}}},
         "Version conflict for a.txt: expected hash " + editing::content_hash("stale") + ", current hash " + a_hash},
        {{"a.txt", upper_hash, {{"beta", "b"}}},
         "Version conflict for a.txt: expected hash " + upper_hash + ", current hash " + a_hash},
        {{"latin1.txt", editing::content_hash("caf\xe9\n"), {{"caf", "x"}}},
         "Binary files are not supported for text editing: latin1.txt"},
        {{"a.txt", a_hash, {{"", "x"}}}, "Invalid edit parameters for a.txt: old_text cannot be empty"},
        {{"a.txt", a_hash, {{"gamma\ndelta", "x"}}},
         "Target pattern not found in a.txt: exact text 'gamma\ndelta' not present"},
        {{"a.txt", a_hash, {{"alpha", "x"}}},
         "Ambiguous target pattern in a.txt: exact text 'alpha' matches 2 occurrences"},
        // A failing later edit discards the earlier ones.
        {{"a.txt", a_hash, {{"beta", "BETA"}, {"nowhere", "x"}}},
         "Target pattern not found in a.txt: exact text 'nowhere' not present"},
    };
    // The cases share one workspace, so a case that wrote to `a.txt` would also upset the hashes
    // of those after it.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(editing::apply_file_edit(env, c.request)), c.expected);
    }
    EXPECT_EQ(read_bytes(root / "a.txt"), a);
    // The exact list shows that no temporary file stayed behind and that `missing.txt` was not
    // created.
    EXPECT_EQ(test_support::folder_names(root),
              (std::vector<std::string>{"a.txt", "folder", "latin1.txt", "pipe"}));
}

TEST_F(EditEngine, CrlfFilesGetCrlfReplacements) {
    struct Case {
        std::string before;
        TextReplacement edit;
        std::string after;
    };
    // Take `\nb` replaced by nothing in `a\r\nb\r\nc\r\n`: a plain cut would leave `a\r\r\nc\r\n`,
    // with a stray carriage return. The expected `a\r\nc\r\n` loses the carriage return before the
    // match as well.
    const std::vector<Case> cases{
        // Bare line feeds of the replacement follow the file's CRLF.
        {"a\r\nb\r\n", {"b", "x\ny"}, "a\r\nx\r\ny\r\n"},
        // One CRLF pair anywhere is enough.
        {"a\nb\r\nc\n", {"c", "x\ny"}, "a\nb\r\nx\r\ny\n"},
        // A replacement that has CRLF is written as given, bare feeds too.
        {"a\r\nb\r\n", {"b", "x\r\ny\nz"}, "a\r\nx\r\ny\nz\r\n"},
        // Without CRLF in the file nothing is rewritten.
        {"a\nb\n", {"b", "x\ny"}, "a\nx\ny\n"},
        // A replacement without line feeds is left alone.
        {"a\r\nb\r\n", {"b", "q"}, "a\r\nq\r\n"},
        // old_text that starts at the line feed of a CRLF pair, as text
        // copied from read_file does: that feed stands for the whole line
        // break, so no carriage return is doubled or left on its own.
        {"a\r\nb\r\nc\r\n", {"\nb", "\nx\nb"}, "a\r\nx\r\nb\r\nc\r\n"},
        {"a\r\nb\r\nc\r\n", {"\nb", ""}, "a\r\nc\r\n"},
        {"a\r\nb\r\nc\r\n", {"\nb", " b"}, "a b\r\nc\r\n"},
        {"a\r\nb\r\nc\r\n", {"\nb", "\r\nx"}, "a\r\nx\r\nc\r\n"},
        {"a\r\nb\r\nc\r\n", {"\nb", "\nx\r\ny"}, "a\r\nx\r\ny\r\nc\r\n"},
    };
    for (const Case& c : cases) {
        file("crlf.txt", c.before);
        auto result = editing::apply_file_edit(env, request("crlf.txt", c.before, {c.edit}));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(read_bytes(root / "crlf.txt"), c.after) << c.before;
    }
    // old_text is never rewritten: bare line feeds do not match CRLF lines.
    file("crlf.txt", "a\r\nb\r\n");
    EXPECT_EQ(outcome(editing::apply_file_edit(env, request("crlf.txt", "a\r\nb\r\n", {{"a\nb", "x"}}))),
              "Target pattern not found in crlf.txt: exact text 'a\nb' not present");
}

TEST_F(EditEngine, ReplacedFilesKeepTheirPermissionBits) {
    for (const mode_t mode : {mode_t{0755}, mode_t{0600}, mode_t{0640}}) {
        const fs::path target = file("script.sh", "echo one\n");
        // `chmod` ignores the umask, so the starting bits are exactly `mode`, whatever the file
        // was created with.
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        auto result = editing::apply_file_edit(env, request("script.sh", "echo one\n", {{"one", "two"}}));
        ASSERT_TRUE(result) << result.error().to_string();
        // Shows that the file really was replaced; without that, unchanged bits would prove
        // nothing.
        EXPECT_EQ(read_bytes(target), "echo two\n");
        EXPECT_EQ(test_support::permission_bits(target), mode);
    }
}

TEST_F(EditEngine, WriteFailureOfASingleEditLeavesTheFile) {
    file("a.txt", "a\n");
    // A copy, so the failing writer stays out of `env`.
    EditEnvironment failing = env;
    failing.write = [](const editing::FileTarget&, std::string_view) -> std::expected<void, editing::WriteFailure> {
        return std::unexpected(editing::WriteFailure{platform::IoError{ENOSPC, "write"}});
    };
    auto result = editing::apply_file_edit(failing, request("a.txt", "a\n", {{"a", "b"}}));
    // A single edit gives the bare I/O error after the path. A batch puts `Commit failed:` before
    // it and a sentence on the rollback behind it.
    EXPECT_EQ(outcome(result), "Failed to commit edit for a.txt: No space left on device (os error 28)");
    EXPECT_TRUE(result.error().is_commit_failure());
    EXPECT_EQ(read_bytes(root / "a.txt"), "a\n");
}

// ------------------------------------------------------------------ batches

class EditBatch : public EditEngine {
protected:
    // Batches commit in this order, and the call numbers given to `failing_at` rest on it. Folder
    // listings are expected sorted by name instead: one, three, two.
    const std::vector<std::string> names{"one.txt", "two.txt", "three.txt"};

    void SetUp() override {
        // `old` occurs once in each file, so the edit to `new` is never ambiguous.
        for (const auto& name : names) file(name, name + " old\n");
    }

    // Returns a fresh request on each call, so a test can spoil or add an entry without touching
    // another batch. The hashes are those of the bytes `SetUp` wrote.
    ApplyEditsRequest all_three() const {
        ApplyEditsRequest batch;
        for (const auto& name : names) batch.files.push_back(request(name, name + " old\n", {{"old", "new"}}));
        return batch;
    }

    void expect_untouched() const {
        for (const auto& name : names) EXPECT_EQ(read_bytes(root / name), name + " old\n") << name;
    }

    // A writer whose call number `fail_at` (1-based) fails, and whose calls
    // from `restores_fail_from` on fail too.
    EditEnvironment failing_at(int fail_at, int restores_fail_from = 0) {
        EditEnvironment faulty = env;
        // The count lives in the closure, hence `mutable`, and starts at 0 with each call of
        // `failing_at`. First writes and restores both go through this function, so both advance
        // it.
        faulty.write = [calls = 0, fail_at, restores_fail_from](const editing::FileTarget& target,
                                                                 std::string_view bytes) mutable
            -> std::expected<void, editing::WriteFailure> {
            ++calls;
            // `fail_at` hits a single call, so the restores that follow it succeed unless
            // `restores_fail_from` says otherwise; its default of 0 switches the second condition
            // off.
            if (calls == fail_at || (restores_fail_from > 0 && calls >= restores_fail_from)) {
                // The failing call returns before any write, so its file keeps the bytes it had.
                return std::unexpected(editing::WriteFailure{platform::IoError{EIO, "write"}});
            }
            return editing::write_file_atomically(target, bytes);
        };
        return faulty;
    }
};

TEST_F(EditBatch, CommitsEveryFileInOrder) {
    file("same.txt", "unchanged\n");
    ApplyEditsRequest batch = all_three();
    // Goes into second place without edits, so an unchanged entry sits between entries that are
    // written.
    batch.files.insert(batch.files.begin() + 1, request("same.txt", "unchanged\n", {}));
    auto result = editing::apply_edit_batch(env, batch);
    ASSERT_TRUE(result) << result.error().to_string();
    // Three files were written, yet the result lists four: an unchanged entry is reported in its
    // place but not counted as committed.
    EXPECT_EQ(result->committed_files_count, 3u);
    EXPECT_FALSE(result->rollback_performed);
    ASSERT_EQ(result->files.size(), 4u);
    EXPECT_EQ(result->files[0].path, "one.txt");
    EXPECT_EQ(result->files[1].path, "same.txt");
    EXPECT_FALSE(result->files[1].changed);
    EXPECT_EQ(result->files[3].diff, "--- a/three.txt\n+++ b/three.txt\n-three.txt old\n+three.txt new\n");
    for (const auto& name : names) EXPECT_EQ(read_bytes(root / name), name + " new\n");
}

TEST_F(EditBatch, EmptyBatchGivesAnEmptyResult) {
    auto result = editing::apply_edit_batch(env, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(json::write_compact(result->serialize()),
              R"({"committed_files_count":0,"files":[],"rollback_performed":false})");
}

TEST_F(EditBatch, ARefusalInAnyEntryWritesNothing) {
    // The first entry is valid, so checking and writing entry by entry would already have changed
    // `one.txt` when the second is refused.
    ApplyEditsRequest missing_text = all_three();
    missing_text.files[1].edits = {{"absent", "x"}};
    EXPECT_EQ(outcome(editing::apply_edit_batch(env, missing_text)),
              "Target pattern not found in two.txt: exact text 'absent' not present");

    ApplyEditsRequest stale = all_three();
    stale.files[2].expected_hash = editing::content_hash("older");
    EXPECT_EQ(outcome(editing::apply_edit_batch(env, stale)),
              "Version conflict for three.txt: expected hash " + editing::content_hash("older") +
                  ", current hash " + editing::content_hash("three.txt old\n"));
    expect_untouched();
}

// The caller's gate is asked once, after every entry passed its checks and
// before the first write; a refused batch, or one that changes nothing,
// never asks it, and a gate that says no leaves every file as it was.
TEST_F(EditBatch, TheWriteGateIsAskedOnceJustBeforeTheFirstWrite) {
    ApplyEditsRequest refused = all_three();
    // The fault sits in the last entry, so a gate asked after only some of the checks would show
    // up in the count.
    refused.files[2].edits = {{"absent", "x"}};
    ApplyEditsRequest unchanged = all_three();
    // Replacing `old` by `old` passes the checks but leaves the bytes equal, so there is no write
    // to ask about.
    for (auto& entry : unchanged.files) entry.edits = {{"old", "old"}};
    struct Case {
        std::string name;
        ApplyEditsRequest batch;
        bool gate_opens;
        int asked;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"all three", all_three(), true, 1, "ok"},
        {"gate closed", all_three(), false, 1, "not now"},
        {"a refused entry", refused, true, 0, "Target pattern not found in three.txt: exact text 'absent' not present"},
        {"nothing to change", unchanged, true, 0, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case really writes its files, so each round has to start from the old bytes
        // again.
        for (const auto& name : names) file(name, name + " old\n");
        int asked = 0;
        EditEnvironment gated = env;
        gated.before_first_write = [&]() -> std::expected<void, std::string> {
            ++asked;
            // Runs inside the gate, where a file written before the question was asked would be
            // caught.
            expect_untouched();
            if (!c.gate_opens) return std::unexpected(std::string("not now"));
            return {};
        };
        auto result = editing::apply_edit_batch(gated, c.batch);
        // The gate's own text comes back as the whole error, `not now`, with no path or prefix
        // added.
        EXPECT_EQ(outcome(result), c.outcome);
        EXPECT_EQ(asked, c.asked);
        if (!result) {
            expect_untouched();
            // A closed gate is not a commit failure either, because no write was tried.
            EXPECT_FALSE(result.error().is_commit_failure());
        }
    }
}

TEST_F(EditBatch, NamingOneFileTwiceIsRefusedBeforeAnyWrite) {
    // Three spellings that resolve to one target. Comparing the requested strings would catch only
    // the first.
    for (const std::string alias : {"one.txt", "./one.txt", "sub/../one.txt"}) {
        // Lets `sub/..` pass through a real folder; on later rounds the folder exists and the call
        // does nothing.
        fs::create_directories(root / "sub");
        ApplyEditsRequest batch = all_three();
        // Has the right hash and a text that occurs once, so the repeated file is the only ground
        // for a refusal.
        batch.files.push_back(request(alias, "one.txt old\n", {{"one", "ONE"}}));
        EXPECT_EQ(outcome(editing::apply_edit_batch(env, batch)),
                  "Invalid edit parameters for " + alias +
                      ": the file is named more than once in this batch; put all of its edits in one entry");
        expect_untouched();
    }
}

TEST_F(EditBatch, AFailedWriteRestoresTheFilesWrittenBeforeIt) {
    // Calls 1 and 2 write `one.txt` and `two.txt`, call 3 fails, and calls 4 and 5 put the first
    // two back.
    auto result = editing::apply_edit_batch(failing_at(3), all_three());
    EXPECT_EQ(outcome(result), "Failed to commit edit for three.txt: Commit failed: Input/output error (os error 5). "
                               "All previous edits rolled back.");
    EXPECT_EQ(result.error().kind, EditErrorKind::CommitFailed);
    expect_untouched();
    EXPECT_EQ(test_support::folder_names(root), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
}

TEST_F(EditBatch, AFailedFirstWriteStillReportsTheRollback) {
    // Call 1 fails, so there is nothing to restore, yet the message has the same rollback
    // sentence.
    auto result = editing::apply_edit_batch(failing_at(1), all_three());
    EXPECT_EQ(outcome(result), "Failed to commit edit for one.txt: Commit failed: Input/output error (os error 5). "
                               "All previous edits rolled back.");
    expect_untouched();
}

TEST_F(EditBatch, AFailedRestoreIsReportedAsAPartialRollback) {
    // Writes 1 and 2 succeed, 3 fails; of the two restores (calls 4 and 5)
    // the second fails, and the first still happens.
    auto result = editing::apply_edit_batch(failing_at(3, 5), all_three());
    // The path is that of the write that set off the rollback, not that of the file whose restore
    // failed.
    EXPECT_EQ(outcome(result), "Failed to rollback changes for three.txt: Commit failed: Input/output error (os error "
                               "5). Rollback partially failed.");
    EXPECT_EQ(result.error().kind, EditErrorKind::RollbackFailed);
    EXPECT_EQ(read_bytes(root / "one.txt"), "one.txt old\n");
    // Call 5 was the restore of this file, so the new bytes stay, while call 4 had already brought
    // `one.txt` back.
    EXPECT_EQ(read_bytes(root / "two.txt"), "two.txt new\n");
    EXPECT_EQ(read_bytes(root / "three.txt"), "three.txt old\n");
}

TEST_F(EditBatch, RestoredFilesKeepTheirPermissionBits) {
    ASSERT_EQ(::chmod((root / "one.txt").c_str(), 0750), 0);
    // Call 2 fails, so `one.txt` is replaced twice, by call 1 with the new bytes and by call 3
    // with the old ones. Its mode has to survive both.
    ASSERT_TRUE(!editing::apply_edit_batch(failing_at(2), all_three()));
    EXPECT_EQ(read_bytes(root / "one.txt"), "one.txt old\n");
    EXPECT_EQ(test_support::permission_bits(root / "one.txt"), 0750u);
}

}  // namespace
