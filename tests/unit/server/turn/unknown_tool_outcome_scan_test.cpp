// The unknown-outcome scan of one turn's tool operations.
#include <gtest/gtest.h>

#include "server/turn/unknown_tool_outcome_scan.hpp"
#include "support/json_fixtures.hpp"

namespace {

using test_support::session_event;

// The call name is wrapped, so `c1` becomes the invocation id `t1:tool:c1`; finished() builds the
// same id, which ties the two events together. `extra` is pasted in as raw JSON right after the
// tool name, so it must be empty or start with a comma, as in `,"execution_class":"ReadOnly"`.
records::SessionEvent started(std::string call, std::string tool, std::string extra = "") {
    return session_event("tool_invocation_started", "t1",
                         R"({"tool_invocation_id":"t1:tool:)" + call + R"(","tool_name":")" + tool + "\"" + extra + "}");
}

records::SessionEvent finished(std::string call, std::string status) {
    return session_event("tool_invocation_finished", "t1",
                         R"({"tool_invocation_id":"t1:tool:)" + call + R"(","status":")" + status + R"("})");
}

// The call and its observation sit in one event, joined by the bare id `c1`, not by the prefixed
// form that started() and finished() use. `error` goes in as a JSON value, so a text must bring
// its own quotes.
records::SessionEvent exchange(std::string call, std::string tool, std::string error) {
    return session_event("tool_exchange", "t1",
                         R"({"assistant_calls":[{"id":")" + call + R"(","name":")" + tool +
                             R"("}],"observations":[{"call_id":")" + call + R"(","tool_name":")" + tool +
                             R"(","is_error":true,"content":{"error":)" + error + "}}]}");
}

TEST(UnknownOutcomeScan, Cases) {
    using Events = std::vector<records::SessionEvent>;
    // The raw string keeps the outer quotes because exchange() needs a complete JSON value. Two
    // rows share this text and differ only in the final status: `failed` gives false, `cancelled`
    // gives true.
    const std::string version_conflict =
        R"("Execution failed: Version conflict for 'a.txt': expected hash 1, current hash 2")";
    struct Case {
        std::string_view name;
        Events events;
        // The expected answer: true when the events leave it open whether a tool call took effect.
        bool unknown;
    };
    // Neighbouring rows mostly change one thing, so a failure points to one rule. A verified
    // cleanup with cause `timeout` settles a command that ended `timed_out`, but the same cleanup
    // leaves one that ended `cancelled` unknown. Likewise `mystery` counts as mutating until its
    // start declares it ReadOnly, while `ask_user` stays harmless even when declared Mutating.
    const Case cases[] = {
        {"no tool events", {session_event("turn_started", "t1")}, false},
        {"write refused on a version conflict",
         {started("c1", "write_file"), exchange("c1", "write_file", version_conflict), finished("c1", "failed")},
         false},
        {"write failed otherwise",
         {started("c1", "write_file"), exchange("c1", "write_file", R"("Execution failed: disk full")"),
          finished("c1", "failed")},
         true},
        {"edit pattern not found",
         {started("c1", "edit_file"), exchange("c1", "edit_file", R"("Execution failed: Target pattern not found in a")"),
          finished("c1", "failed")},
         false},
        {"harmless text but another status",
         {started("c1", "write_file"), exchange("c1", "write_file", version_conflict), finished("c1", "cancelled")},
         true},
        {"command timed out, stop verified",
         {started("c1", "run_command"), session_event("command_cleanup", "t1",
                                                      R"({"call_id":"c1","state":"verified","cause":"timeout"})"),
          exchange("c1", "run_command", R"("timed out")"), finished("c1", "timed_out")},
         false},
        {"command stop verified for another outcome",
         {started("c1", "run_command"), session_event("command_cleanup", "t1",
                                                      R"({"call_id":"c1","state":"verified","cause":"timeout"})"),
          exchange("c1", "run_command", R"("timed out")"), finished("c1", "cancelled")},
         true},
        {"cleanup not verified",
         {session_event("command_cleanup", "t1", R"({"call_id":"c1","state":"unknown"})")},
         true},
        {"cleanup without a state", {session_event("command_cleanup", "t1", R"({})")}, true},
        {"telemetry gap", {session_event("telemetry_persistence_gap", "t1")}, true},
        {"mutating call never finished", {started("c1", "write_file")}, true},
        {"read-only call never finished", {started("c1", "read_file")}, false},
        {"declared read-only never finished", {started("c1", "mystery", R"(,"execution_class":"ReadOnly")")}, false},
        {"question never answered", {started("c1", "ask_user", R"(,"execution_class":"Mutating")")}, false},
        {"unknown tool counts as mutating", {started("c1", "mystery")}, true},
        {"settled statuses without a start",
         {finished("a", "succeeded"), finished("b", "denied"), finished("c", "skipped"), finished("d", "not_started")},
         false},
        {"failure without a start", {finished("a", "failed")}, true},
        {"read-only failure", {started("c1", "read_file"), finished("c1", "failed")}, false},
    };
    // EXPECT lets the later rows run after a mismatch, and the row name tells which one failed.
    for (const Case& c : cases) EXPECT_EQ(server::has_unknown_tool_outcome(c.events), c.unknown) << c.name;
}

}  // namespace
