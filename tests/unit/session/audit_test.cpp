// The tool-invocation audit: which journals prove every turn finished and
// harmless (false) and which leave a turn unresolved (true). The verdicts
// are checked on fixture journals; the store glue on a real storage root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json.hpp"
#include "records/session_records.hpp"
#include "session/audit.hpp"
#include "session/store.hpp"
#include "support/temp_dir.hpp"
#include "support/json_fixtures.hpp"

namespace {

using records::SessionEvent;
using Journal = std::vector<SessionEvent>;

// Without a turn the event belongs to none, which some rows need. The payload is JSON text and
// defaults to an empty object.
SessionEvent ev(std::string_view kind, std::optional<std::string> turn, std::string_view payload = "{}") {
    return test_support::session_event(kind, std::move(turn), payload);
}

// The shorthands from here on all use turn `t`; tests that need a second turn call ev() or
// overwrite `turn_id`. The version field with the number 1 is what makes a turn tracked, so that
// its calls can settle it without an end event.
SessionEvent tracked_start() { return ev("turn_started", "t", R"({"tool_execution_tracking_version":1})"); }
SessionEvent untracked_start() { return ev("turn_started", "t", R"({"objective":"x"})"); }
// `execution_class` is pasted in as raw JSON, so a text needs its own quotes and `null` can be
// passed as it is. An empty argument leaves the key out. The audit tells these apart:
// `search_text` without a class is harmless, `read_file` with a null class is not.
SessionEvent tool_start(std::string_view id, std::string_view tool, std::string_view execution_class) {
    std::string payload = R"({"tool_invocation_id":")" + std::string(id) + R"(","tool_name":")" + std::string(tool) +
                          "\"";
    if (!execution_class.empty()) payload += R"(,"execution_class":)" + std::string(execution_class);
    return ev("tool_invocation_started", "t", payload + "}");
}
SessionEvent tool_finish(std::string_view id, std::string_view status) {
    return ev("tool_invocation_finished", "t",
              R"({"tool_invocation_id":")" + std::string(id) + R"(","status":")" + std::string(status) + "\"}");
}
SessionEvent completed(std::string_view payload = "{}") { return ev("turn_completed", "t", payload); }

// Every call replays the journal into a new audit, so no state carries over between rows, and a
// test may extend a journal and ask again.
bool unresolved(const Journal& journal) {
    session::ExecutionAudit audit;
    audit.replay("s1", journal);
    return audit.unresolved();
}

// `unresolved` is the expected verdict: true when at least one turn in the journal cannot be shown
// to be finished and harmless.
struct Verdict {
    std::string_view name;
    Journal journal;
    bool unresolved;
};

TEST(SessionAudit, VerdictTable) {
    // Both calls use the id `c1`, so the same finish event fits either one and a row can swap the
    // class while the rest stays equal.
    const auto mutating = tool_start("c1", "run_command", R"("Mutating")");
    const auto read_only = tool_start("c1", "read_file", R"("ReadOnly")");
    // An untracked turn needs an end event, whatever its calls did. A tracked one is judged by its
    // calls: a mutating call with the status `failed` leaves it unresolved, a read-only call with
    // the same status does not. The order of events matters as well: a telemetry gap before the
    // completion counts, one after it does not. Yet an incomplete command cleanup or an unknown
    // dispatch reopens a turn that was already completed.
    const std::vector<Verdict> table = {
        // Nothing to judge.
        {"empty journal", {}, false},
        {"events without a turn id", {ev("turn_started", std::nullopt), ev("session_renamed", std::nullopt)}, false},
        {"tool events alone give no state", {mutating, ev("model_invocation_started", "t")}, false},
        // End events.
        {"completed without cleanup state", {untracked_start(), completed()}, false},
        {"completed with unknown cleanup", {untracked_start(), completed(R"({"cleanup_state":"unknown"})")}, true},
        {"completed with verified cleanup", {untracked_start(), completed(R"({"cleanup_state":"verified"})")}, false},
        {"cancelled", {untracked_start(), ev("turn_cancelled", "t")}, false},
        {"failed", {untracked_start(), ev("turn_failed", "t")}, false},
        {"start rejected", {ev("turn_start_rejected", "t")}, false},
        {"started, never ended", {untracked_start()}, true},
        // Tracked turns without an end event are promoted when their calls are accounted for.
        {"tracked, no calls", {tracked_start()}, false},
        {"tracked, mutating call unfinished", {tracked_start(), mutating}, true},
        {"tracked, mutating call succeeded", {tracked_start(), mutating, tool_finish("c1", "succeeded")}, false},
        {"tracked, mutating call denied", {tracked_start(), mutating, tool_finish("c1", "denied")}, false},
        {"tracked, mutating call failed", {tracked_start(), mutating, tool_finish("c1", "failed")}, true},
        {"tracked, finish without string status is not risky",
         {tracked_start(), mutating, ev("tool_invocation_finished", "t", R"({"tool_invocation_id":"c1","status":5})")},
         false},
        {"tracked, finish for another id", {tracked_start(), mutating, tool_finish("c2", "succeeded")}, true},
        {"tracked, read-only call unfinished", {tracked_start(), read_only}, false},
        {"tracked, read-only call failed", {tracked_start(), read_only, tool_finish("c1", "failed")}, false},
        {"tracked, read tool without class", {tracked_start(), tool_start("c1", "search_text", "")}, false},
        {"tracked, ask_user unfinished", {tracked_start(), tool_start("c1", "ask_user", R"("ReadOnly")")}, false},
        {"tracked, read tool declared mutating", {tracked_start(), tool_start("c1", "read_file", R"("Mutating")")},
         true},
        // Safe form: a class that is present but not a text is not trusted.
        {"tracked, read tool with null class", {tracked_start(), tool_start("c1", "read_file", "null")}, true},
        // Tracking must be the unsigned integer 1.
        {"untracked, mutating call succeeded", {untracked_start(), mutating, tool_finish("c1", "succeeded")}, true},
        {"tracking version as text",
         {ev("turn_started", "t", R"({"tool_execution_tracking_version":"1"})"), read_only}, true},
        {"tracking version 2", {ev("turn_started", "t", R"({"tool_execution_tracking_version":2})")}, true},
        {"later untracked start drops tracking", {tracked_start(), untracked_start()}, true},
        // Interrupted turns.
        {"interrupted, tracked, all finished",
         {tracked_start(), mutating, tool_finish("c1", "succeeded"), ev("turn_interrupted", "t", R"({"state":"x"})")},
         false},
        {"interrupted with unknown cleanup",
         {tracked_start(), ev("turn_interrupted", "t", R"({"state":"unknown_cleanup"})")}, true},
        {"unknown cleanup interruption outlives a completion",
         {tracked_start(), ev("turn_interrupted", "t", R"({"state":"unknown_cleanup"})"), completed()}, true},
        // Invocation ids that cannot be paired.
        // Ids are spliced into the JSON text, so escapes here are JSON escapes.
        {"blank id",
         {tracked_start(), tool_start(R"( \t\u00a0)", "run_command", ""), tool_finish(R"( \t\u00a0)", "succeeded")},
         true},
        {"repeated id",
         {tracked_start(), mutating, tool_finish("c1", "succeeded"), mutating, tool_finish("c1", "succeeded")}, true},
        {"repeated read-only id", {tracked_start(), read_only, read_only}, true},
        {"id that is not a text", {tracked_start(), ev("tool_invocation_started", "t", R"({"tool_invocation_id":1})")},
         true},
        {"blank id after completion", {untracked_start(), completed(), tool_start("", "run_command", "")}, false},
        // Telemetry gaps.
        {"gap after completion", {tracked_start(), completed(), ev("telemetry_persistence_gap", "t")}, false},
        {"gap before completion", {tracked_start(), ev("telemetry_persistence_gap", "t"), completed()}, true},
        // Command cleanup.
        {"cleanup incomplete after completion",
         {untracked_start(), completed(), ev("command_cleanup", "t", R"({"state":"incomplete"})")}, true},
        {"cleanup without state", {untracked_start(), completed(), ev("command_cleanup", "t")}, true},
        {"cleanup verified", {untracked_start(), ev("command_cleanup", "t", R"({"state":"verified"})"), completed()},
         false},
        // Queue events.
        {"claimed but never started", {ev("prompt_queue_claimed", "t")}, true},
        {"claimed, tracked start, completed", {ev("prompt_queue_claimed", "t"), tracked_start(), completed()}, false},
        {"dispatch unknown after completion",
         {untracked_start(), completed(), ev("prompt_queue_dispatch_unknown", "t")}, true},
        {"queue start after completion", {untracked_start(), completed(), ev("prompt_queue_started", "t")}, false},
        {"queue start before start", {ev("prompt_queue_started", "t")}, true},
        // One unresolved turn among resolved ones is enough.
        {"second turn unresolved",
         {untracked_start(), completed(), ev("turn_started", "t2"), ev("turn_completed", "t2"),
          ev("turn_started", "t3")},
         true},
    };
    for (const Verdict& v : table) {
        // The trace attaches the row's name to any failure in this pass.
        SCOPED_TRACE(v.name);
        EXPECT_EQ(unresolved(v.journal), v.unresolved);
    }
}

// `gated` is raw JSON, so `true` and `"true"` give different events, and only the first one gates.
// When it is empty the key is missing, and the launch counts as ungated.
SessionEvent launch_intent(std::string_view id, std::string_view gated = "") {
    std::string payload = R"({"command":"make","cwd":"/w")";
    if (!gated.empty()) payload += R"(,"gated":)" + std::string(gated);
    return ev("process_launch_intended", "t", payload + R"(,"launch_id":")" + std::string(id) + "\"}");
}
// The launch id is what ties this to its intent; the process numbers are the same in every call.
// Passing no turn records the start outside the turn, and it must still be matched to the intent
// inside it.
SessionEvent launched(std::string_view id, std::optional<std::string> turn = "t") {
    return ev("process_launched", std::move(turn),
              R"({"boot_id":"b","launch_id":")" + std::string(id) + R"(","pid":9,"process_group":9,"start_ticks":1})");
}
// The id is stored under `tool_call_id`, whereas the telemetry events use `tool_invocation_id`.
// Rows that give both the same value describe one call seen from two sides.
SessionEvent mutation_intent(std::string_view call_id, std::string_view tool) {
    return ev("mutating_tool_intended", "t",
              R"({"tool_call_id":")" + std::string(call_id) + R"(","tool_name":")" + std::string(tool) + "\"}");
}

// A prompt whose turn was interrupted runs again only when the turn can
// have changed nothing: a succeeded write still wrote. Intents count as
// much as telemetry, which the relay may not have written yet when a kill
// comes after the tool began.
TEST(SessionAudit, SideEffectFreeTurns) {
    // The ids differ here, so one row can hold several calls without repeating an id, which would
    // be a case of its own.
    const auto mutating = tool_start("c1", "run_command", R"("Mutating")");
    const auto read_only = tool_start("c2", "read_file", R"("ReadOnly")");
    const auto edit = tool_start("c4", "edit_file", R"("Mutating")");
    struct Row {
        std::string_view name;
        Journal journal;
        bool side_effect_free;
    };
    // The question is stricter than in VerdictTable: a tracked command that succeeded is resolved
    // there, but here it rules out another run. For launches, a gated intent `l1` with no start is
    // free; a start of `l2` changes nothing, a start of `l1` does. A refused edit is free only
    // while the turn holds no file intent at all, so even one for `c5` spoils it. A refused
    // command gets no such allowance.
    const std::vector<Row> table = {
        {"tracked, no calls", {tracked_start()}, true},
        {"tracked, reads only, unfinished", {tracked_start(), read_only}, true},
        {"tracked, reads and a question", {tracked_start(), read_only, tool_start("c3", "ask_user", "")}, true},
        {"tracked, a command that succeeded", {tracked_start(), mutating, tool_finish("c1", "succeeded")}, false},
        {"tracked, a read declared mutating", {tracked_start(), tool_start("c2", "read_file", R"("Mutating")")}, false},
        {"untracked, no calls", {untracked_start()}, false},
        {"tracked, telemetry gap", {tracked_start(), ev("telemetry_persistence_gap", "t")}, false},
        {"unknown turn", {}, false},
        // Intents written before the tool's telemetry.
        {"tracked, a launch intent alone", {tracked_start(), read_only, launch_intent("l1")}, false},
        {"tracked, a gated launch that ran", {tracked_start(), launch_intent("l1", "true"), launched("l1")}, false},
        {"tracked, a gated launch never run", {tracked_start(), launch_intent("l1", "true")}, true},
        {"tracked, a gated launch whose start is recorded outside the turn",
         {tracked_start(), launch_intent("l1", "true"), launched("l1", std::nullopt)}, false},
        {"tracked, another launch ran", {tracked_start(), launch_intent("l1", "true"), launched("l2")}, true},
        {"tracked, one gated launch never run and one ungated",
         {tracked_start(), launch_intent("l1", "true"), launch_intent("l2")}, false},
        // Safe form: only the JSON true gates.
        {"tracked, gated as text", {tracked_start(), launch_intent("l1", R"("true")")}, false},
        {"tracked, gated false", {tracked_start(), launch_intent("l1", "false")}, false},
        {"tracked, a launch intent without an id", {tracked_start(), ev("process_launch_intended", "t", R"({"gated":true})")},
         false},
        {"tracked, a file tool's intent alone", {tracked_start(), read_only, mutation_intent("c3", "write_file")}, false},
        {"tracked, an intent of any shape", {tracked_start(), ev("mutating_tool_intended", "t")}, false},
        // A file tool records its intent only once its checks passed; one
        // they refused changed nothing.
        {"tracked, a refused edit", {tracked_start(), read_only, edit, tool_finish("c4", "not_started")}, true},
        {"tracked, a refused edit whose intent was recorded all the same",
         {tracked_start(), mutation_intent("c4", "edit_file"), edit, tool_finish("c4", "not_started")}, false},
        {"tracked, a refused edit and another call's intent",
         {tracked_start(), edit, tool_finish("c4", "not_started"), mutation_intent("c5", "write_file")}, false},
        {"tracked, an edit not yet finished", {tracked_start(), edit}, false},
        {"tracked, an edit that failed", {tracked_start(), edit, tool_finish("c4", "failed")}, false},
        {"tracked, a refused command",
         {tracked_start(), mutating, tool_finish("c1", "not_started")}, false},
        {"tracked, a refused edit's end under another id",
         {tracked_start(), edit, tool_finish("c5", "not_started")}, false},
    };
    for (const Row& row : table) {
        // The audit is used directly, since the answer is asked for one session and one turn, not
        // for the whole journal.
        session::ExecutionAudit audit;
        audit.replay("s1", row.journal);
        EXPECT_EQ(audit.side_effect_free("s1", "t"), row.side_effect_free) << row.name;
        // The same turn id under a session that was never replayed must give false, even in rows
        // where `s1` gives true. What the audit has not seen is not free of side effects.
        EXPECT_FALSE(audit.side_effect_free("s2", "t")) << row.name;
    }
}

// Turns of hundreds of calls: each finish still meets its own start.
TEST(SessionAudit, ManyCallsPairUpWithinTheirTurn) {
    // tracked_start() is tied to turn `t`, so the second turn spells out its own start. Both have
    // to be tracked, since neither gets an end event and their calls alone must settle them.
    Journal journal{tracked_start(), ev("turn_started", "t2", R"({"tool_execution_tracking_version":1})")};
    // Both turns use the ids `c0` to `c299`, which makes 600 starts with only 300 different ids.
    // Pairing by id alone would mix the turns up.
    for (int k = 0; k < 300; ++k) {
        const std::string id = "c" + std::to_string(k);
        journal.push_back(tool_start(id, "run_command", R"("Mutating")"));
        SessionEvent other = tool_start(id, "run_command", R"("Mutating")");
        // The shorthand always writes turn `t`, so the copy for the other turn is changed
        // afterwards.
        other.turn_id = "t2";
        journal.push_back(std::move(other));
    }
    // These finishes belong to `t` only. 300 of the 600 calls are now settled, and the verdict
    // must stay true for the 300 in `t2`.
    for (int k = 0; k < 300; ++k) journal.push_back(tool_finish("c" + std::to_string(k), "succeeded"));
    EXPECT_TRUE(unresolved(journal)) << "the other turn's calls never finished";
    for (int k = 0; k < 300; ++k) {
        SessionEvent finish = tool_finish("c" + std::to_string(k), "succeeded");
        finish.turn_id = "t2";
        journal.push_back(std::move(finish));
    }
    // With the second batch every call has its finish, and both turns resolve without an end
    // event.
    EXPECT_FALSE(unresolved(journal));
    // `c150` has already been started and finished in `t`. Starting it again makes the id
    // ambiguous, so one surplus event among hundreds turns the verdict.
    journal.push_back(tool_start("c150", "run_command", R"("Mutating")"));
    EXPECT_TRUE(unresolved(journal)) << "a repeated id";
}

TEST(SessionAudit, TurnsBelongToTheListedSessionNotTheEventsOwnField) {
    // The same turn id started in one session and completed in another is
    // two turns, and the first is still running.
    session::ExecutionAudit split;
    // One audit can take several journals in turn and keeps what it learned. The name passed to
    // replay() is what separates them: the completion in `b` must not close the turn of the same
    // id in `a`.
    split.replay("a", std::vector{untracked_start()});
    split.replay("b", std::vector{completed()});
    EXPECT_TRUE(split.unresolved());

    // An invocation id is paired within its own turn: another turn's finish
    // of the same id accounts for nothing here.
    session::ExecutionAudit paired;
    // Turn `t` starts `c1` and never finishes it; the finish of that id lies in `t2`. Both turns
    // are tracked, so only the pairing within a turn keeps the verdict true.
    paired.replay("a", std::vector{tracked_start(), tool_start("c1", "run_command", R"("Mutating")"),
                                   ev("turn_started", "t2", R"({"tool_execution_tracking_version":1})"),
                                   ev("tool_invocation_finished", "t2",
                                      R"({"tool_invocation_id":"c1","status":"succeeded"})")});
    EXPECT_TRUE(paired.unresolved());

    // A record naming another session still belongs to the journal it is in.
    SessionEvent foreign = completed();
    // The event now names a session other than the one it is replayed under. It still completes
    // the turn, because the name given to replay() decides and the field does not.
    foreign.session_id = "elsewhere";
    session::ExecutionAudit same;
    same.replay("a", std::vector{untracked_start(), foreign});
    EXPECT_FALSE(same.unresolved());
}

// ---------------------------------------------------------------- through the store

using TempRoot = test_support::TempDir;

TEST(SessionAuditStore, ReadsEverySessionOfTheRoot) {
    TempRoot root;
    ASSERT_FALSE(root.path().empty());
    auto store = session::SessionStore::open(root.path());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();

    // A root without sessions has nothing unresolved. The result wraps a bool, so two questions
    // need asking: has_value() tells whether the audit could be carried out, and the dereference
    // gives the verdict. Testing `none` alone would be true even for a harmless root.
    auto none = session::audit_tool_invocations(*store);
    ASSERT_TRUE(none.has_value()) << none.error().to_string();
    EXPECT_FALSE(*none);

    // Both sessions exist from here on, but `open` gets no event until later. The first audit
    // below therefore also shows that a session with an empty journal does not count as
    // unresolved.
    auto done = store->create_session("done");
    auto open = store->create_session("open");
    ASSERT_TRUE(done.has_value() && open.has_value());
    // The empty payload makes this an untracked turn, so it needs the completion that follows.
    ASSERT_TRUE(store->append_routine_event(done->session_id, "turn_started", "t", json::Value(json::Object{})));
    ASSERT_TRUE(store->append_routine_event(done->session_id, "turn_completed", "t", json::Value(json::Object{})));
    // The boot variant is run on the settled state and has to reach the same kind of verdict as
    // the ordinary call.
    auto resolved = session::audit_tool_invocations_at_boot(*store);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
    EXPECT_FALSE(*resolved);

    // The turn id is the same as in the finished session. The verdict turns true only if the
    // completion over there is not credited to this turn.
    ASSERT_TRUE(store->append_routine_event(open->session_id, "turn_started", "t", json::Value(json::Object{})));
    auto pending = session::audit_tool_invocations(*store);
    ASSERT_TRUE(pending.has_value()) << pending.error().to_string();
    EXPECT_TRUE(*pending);
}

TEST(SessionAuditStore, AListedSessionWithoutJournalFailsTheAudit) {
    TempRoot root;
    ASSERT_FALSE(root.path().empty());
    auto store = session::SessionStore::open(root.path());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    auto meta = store->create_session("x");
    ASSERT_TRUE(meta.has_value());
    // Only the journal goes; the rest of the session folder stays, so the session is still listed.
    // The audit must then fail rather than take the missing journal for an empty one, which would
    // pass as resolved. The attachment sweep is more lenient and reads such a folder as holding no
    // references.
    std::filesystem::remove(root.path() / "sessions" / meta->session_id / "events.jsonl");

    auto result = session::audit_tool_invocations(*store);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, session::SessionStoreErrorKind::NotFound);
    // The full text is compared, so the message has to name the session concerned.
    EXPECT_EQ(result.error().to_string(), "Session not found: " + meta->session_id);
}

}  // namespace
