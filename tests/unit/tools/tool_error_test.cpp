/*
 * Pins the exact text, outcome word and JSON content that ToolError values produce. A table pairs
 * each error, built through its named factory, with the two strings expected from it, and one loop
 * checks them all. A second test checks the JSON form, which carries the display text but not the
 * outcome word.
 */
#include "tools/tool_error.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace tools {
namespace {

struct Case {
    ToolError error;
    std::string_view text;
    std::string_view outcome;
};

TEST(ToolError, DisplayTextsAndOutcomeWords) {
    // The outcome can't be worked out from the text: execution_failed("x") and
    // edit_commit_failed("x") both read "Execution failed: x", yet the first is "not_started" and
    // the second "failed". Likewise spawn_failed shares the "Process failed (exit code: None)"
    // prefix with a process that had no exit code, but counts as "not_started".
    const Case cases[] = {
        {ToolError::execution_failed("x"), "Execution failed: x", "not_started"},
        {ToolError::spawn_failed("cargo", "No such file or directory (os error 2)"),
         "Process failed (exit code: None): Failed to spawn process 'cargo': No such file or directory (os error 2)",
         "not_started"},
        {ToolError::invalid_input("bad"), "Invalid input: bad", "not_started"},
        {ToolError::access_denied("/etc/hosts"),
         "Access denied: path '/etc/hosts' is outside the workspace root boundary", "not_started"},
        {ToolError::not_found("gone"), "Not found: gone", "failed"},
        {ToolError::permission_denied("no"), "Permission denied: no", "denied"},
        {ToolError::binary_file("b"), "Binary file detected: b", "failed"},
        {ToolError::encoding("e"), "Encoding error: e", "failed"},
        {ToolError::resource_limit("big"), "Resource limit exceeded: big", "failed"},
        {ToolError::timeout("slow"), "Execution timed out: slow", "timed_out"},
        {ToolError::cancelled("stop"), "Execution cancelled: stop", "cancelled"},
        {ToolError::process_failed("boom", 2), "Process failed (exit code: Some(2)): boom", "failed"},
        {ToolError::process_failed("boom", -1), "Process failed (exit code: Some(-1)): boom", "failed"},
        {ToolError::process_failed("killed", std::nullopt), "Process failed (exit code: None): killed", "failed"},
        {ToolError::git_unavailable("g"), "Git CLI unavailable: g", "failed"},
        {ToolError::not_git_repository("r"), "Not a Git repository: r", "failed"},
        {ToolError::io("disk"), "I/O error: disk", "failed"},
        {ToolError::internal("bug"), "Internal tool error: bug", "failed"},
        {ToolError::edit_commit_failed("x"), "Execution failed: x", "failed"},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ carries on after a mismatch, so the trace names the row that failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.outcome(), c.outcome);
    }
}

TEST(ToolError, ContentIsAnObjectWithTheSingleKeyError) {
    const auto content = ToolError::not_found("File 'a' does not exist").to_content();
    // Comparing the whole text makes an extra key fail the test too.
    EXPECT_EQ(json::write_compact(content), R"({"error":"Not found: File 'a' does not exist"})");
}

}  // namespace
}  // namespace tools
