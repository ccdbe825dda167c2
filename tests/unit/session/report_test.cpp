// The task report of one turn, built from fixture journals: the exact
// compact text, then each figure's rules (status, errors and their order,
// usage sums, telemetry completeness), then the store glue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json.hpp"
#include "records/session_records.hpp"
#include "session/report.hpp"
#include "session/store.hpp"
#include "support/journal_lines.hpp"
#include "support/temp_dir.hpp"
#include "support/json_fixtures.hpp"

namespace {

using records::SessionEvent;
using session::TaskReport;

// Fixed clock for the reports. A turn with a start and no end is measured up to this value, so
// expected durations can be written as numbers: a start at 1000 gives 100,000 - 1000 = 99,000 ms.
constexpr std::uint64_t kNow = 100'000;

// The turn defaults to "t1", the one report() asks for, so an event belongs to the reported turn
// unless a test names another. Pass std::nullopt for an event outside any turn. The payload is
// JSON text, and the timestamp comes first here although session_event takes it last.
SessionEvent at(std::uint64_t timestamp, std::string_view kind, std::optional<std::string> turn = "t1",
                std::string_view payload = "{}") {
    return test_support::session_event(kind, std::move(turn), payload, timestamp);
}

// The id is pasted between quotes without escaping, so it must not hold a quote or a backslash. A
// test that needs an id of another JSON type has to write the payload itself through at().
SessionEvent call_started(std::string_view id, std::uint64_t ts = 0) {
    return at(ts, "model_invocation_started", "t1", R"({"invocation_id":")" + std::string(id) + "\"}");
}
// The extra text is pasted in as raw JSON members after the id, without a leading comma. For "m3"
// and "status":"incomplete" the payload becomes {"invocation_id":"m3","status":"incomplete"}. Left
// empty, it yields a finish that carries no status at all.
SessionEvent call_finished(std::string_view id, std::string_view extra = "", std::uint64_t ts = 0) {
    std::string payload = R"({"invocation_id":")" + std::string(id) + "\"";
    if (!extra.empty()) payload += "," + std::string(extra);
    return at(ts, "model_invocation_finished", "t1", payload + "}");
}
// Both the usage and the provenance are raw JSON values, so a provenance text must bring its own
// quotes. That lets a test pass the bare number 1 to see how a wrong type is treated. An empty
// provenance leaves the member out instead of writing an empty text.
SessionEvent usage(std::string_view id, std::string_view usage_json, std::string_view provenance = "") {
    std::string payload = R"({"invocation_id":")" + std::string(id) + R"(","usage":)" + std::string(usage_json);
    if (!provenance.empty()) payload += R"(,"provenance":)" + std::string(provenance);
    return at(0, "model_invocation_usage", "t1", payload + "}");
}
SessionEvent tool_started(std::string_view id) {
    return at(0, "tool_invocation_started", "t1", R"({"tool_invocation_id":")" + std::string(id) + "\"}");
}
// The status is put in quotes here, unlike the raw members of call_finished, and the id becomes a
// JSON text as well. Cases with a numeric or null id therefore go through at().
SessionEvent tool_finished(std::string_view id, std::string_view status = "succeeded") {
    return at(0, "tool_invocation_finished", "t1",
              R"({"tool_invocation_id":")" + std::string(id) + R"(","status":")" + std::string(status) + "\"}");
}

// Session, turn and clock are fixed, so a test varies just the journal and the objective. Without
// an objective the report has no verdict to carry, which is different from false.
TaskReport report(const std::vector<SessionEvent>& events, std::optional<bool> objective = std::nullopt) {
    return session::task_report_from_events(events, "s1", "t1", objective, kNow);
}

// Comparing the JSON text instead of single figures also checks which members are present, their
// order, and the difference between null and an absent member.
std::string usage_text(const TaskReport& r) { return json::write_compact(r.provider_usage); }

// The journal mixes in a session event without a turn and a start of "t2", neither of which may
// leave a trace in the report. The request ids arrive as "req-b" then "req-a", so sorted output
// can be told from journal order.
TEST(SessionReport, CompleteTurnExactText) {
    const std::vector<SessionEvent> journal = {
        at(900, "session_created", std::nullopt),
        at(1000, "turn_started", "t1", R"({"tool_execution_tracking_version":1})"),
        at(1100, "model_invocation_started", "t1", R"({"invocation_id":"m1","model":"x"})"),
        at(1200, "model_invocation_usage", "t1",
           R"({"invocation_id":"m1","provenance":"provider_reported",)"
           R"("usage":{"prompt_tokens":10,"completion_tokens":5}})"),
        at(1300, "model_invocation_finished", "t1",
           R"({"invocation_id":"m1","status":"tool_calls","provider_request_id":"req-b"})"),
        at(1350, "turn_started", "t2"),
        at(1400, "tool_invocation_started", "t1", R"({"tool_invocation_id":"c1","tool_name":"read_file"})"),
        at(1500, "tool_invocation_finished", "t1", R"({"tool_invocation_id":"c1","status":"succeeded"})"),
        at(1600, "model_invocation_started", "t1", R"({"invocation_id":"m2"})"),
        at(1700, "model_invocation_finished", "t1",
           R"({"invocation_id":"m2","status":"completed","provider_request_id":"req-a",)"
           R"("usage":{"prompt_tokens":20,"completion_tokens":1,"total_tokens":25}})"),
        at(4500, "turn_completed", "t1"),
    };
    // The sums are 10 + 20 = 30 prompt and 5 + 1 = 6 completion tokens. The total is 25, not 36,
    // because m1 reported no total and none is derived from its parts. The duration is 4500 - 1000
    // = 3500. Members inside a record come out in alphabetical order, while the report's own
    // members keep a fixed order, so a change to either breaks this text.
    EXPECT_EQ(report(journal, true).serialize(),
              R"({"schema_version":2,"task_id":"t1","session_id":"s1","turn_id":"t1","agent_completed":true,)"
              R"("completion_status":"completed","objective_success":true,"telemetry_status":"complete",)"
              R"("telemetry_complete":true,"model_invocation_count":2,"model_invocation_events":[)"
              R"({"event":"model_invocation_started","record":{"invocation_id":"m1","model":"x"},"timestamp":1100},)"
              R"({"event":"model_invocation_usage","record":{"invocation_id":"m1","provenance":"provider_reported",)"
              R"("usage":{"completion_tokens":5,"prompt_tokens":10}},"timestamp":1200},)"
              R"({"event":"model_invocation_finished","record":{"invocation_id":"m1","provider_request_id":"req-b",)"
              R"("status":"tool_calls"},"timestamp":1300},)"
              R"({"event":"model_invocation_started","record":{"invocation_id":"m2"},"timestamp":1600},)"
              R"({"event":"model_invocation_finished","record":{"invocation_id":"m2","provider_request_id":"req-a",)"
              R"("status":"completed","usage":{"completion_tokens":1,"prompt_tokens":20,"total_tokens":25}},)"
              R"("timestamp":1700}],"tool_invocation_count":1,"tool_invocation_events":[)"
              R"({"event":"tool_invocation_started","record":{"tool_invocation_id":"c1","tool_name":"read_file"},)"
              R"("timestamp":1400},{"event":"tool_invocation_finished","record":{"status":"succeeded",)"
              R"("tool_invocation_id":"c1"},"timestamp":1500}],)"
              R"("provider_usage":{"prompt_tokens":30,"completion_tokens":6,"total_tokens":25},)"
              R"("usage_provenance":"provider_reported","actual_billed_cost":null,"duration_ms":3500,"errors":[],)"
              R"("incomplete_responses":0,"provider_request_ids":["req-a","req-b"]})");
}

// One event belongs to another turn and one to no turn, so "t1" has nothing to report. The
// duration is then 0 and does not run to the clock, since there is no start to measure from.
// Prompt and completion counts still appear, as null.
TEST(SessionReport, TurnWithoutEventsExactText) {
    const std::vector<SessionEvent> journal = {at(5, "turn_started", "other"), at(6, "turn_completed", std::nullopt)};
    EXPECT_EQ(report(journal, false).serialize(),
              R"({"schema_version":2,"task_id":"t1","session_id":"s1","turn_id":"t1","agent_completed":false,)"
              R"("completion_status":"incomplete","objective_success":false,"telemetry_status":"missing",)"
              R"("telemetry_complete":false,"model_invocation_count":0,"model_invocation_events":[],)"
              R"("tool_invocation_count":0,"tool_invocation_events":[],)"
              R"("provider_usage":{"prompt_tokens":null,"completion_tokens":null},"usage_provenance":null,)"
              R"("actual_billed_cost":null,"duration_ms":0,"errors":[],"incomplete_responses":0,)"
              R"("provider_request_ids":[]})");
    // With no objective given, the member is still expected in the text and must equal a default
    // value, so a reader can tell "not judged" from false. The star applies to the result of find,
    // and the parsed temporary lives until the comparison is done.
    EXPECT_EQ(*json::parse_value(report({}).serialize())->find("objective_success"), json::Value());
}

TEST(SessionReport, LastTerminalEventDecidesStatusAndDuration) {
    struct Case {
        std::string_view name;
        std::vector<SessionEvent> journal;
        std::string_view status;
        bool agent_completed;
        std::uint64_t duration_ms;
    };
    // The duration runs from the first start to the last terminal event: starts at 1000 and 2000
    // with an end at 3000 give 2000, and ends at 2000 and 2500 after a start at 1000 give 1500.
    // The times are unsigned, so an end at 4000 before a start at 5000 must be held at 0 or it
    // would wrap to a huge number. A start later than the clock is held at 0 in the same way.
    const std::vector<Case> cases = {
        {"completed", {at(1000, "turn_started"), at(4500, "turn_completed")}, "completed", true, 3500},
        {"failed", {at(1000, "turn_started"), at(1200, "turn_failed")}, "failed", false, 200},
        {"cancelled", {at(1000, "turn_started"), at(1001, "turn_cancelled")}, "cancelled", false, 1},
        {"interrupted", {at(1000, "turn_started"), at(3000, "turn_interrupted")}, "interrupted", false, 2000},
        {"completed then failed", {at(1000, "turn_started"), at(2000, "turn_completed"), at(2500, "turn_failed")},
         "failed", false, 1500},
        {"failed then completed", {at(1000, "turn_started"), at(2000, "turn_failed"), at(2500, "turn_completed")},
         "completed", true, 1500},
        {"first start counts", {at(1000, "turn_started"), at(2000, "turn_started"), at(3000, "turn_completed")},
         "completed", true, 2000},
        {"end before start", {at(5000, "turn_started"), at(4000, "turn_completed")}, "completed", true, 0},
        {"end without start", {at(4000, "turn_completed")}, "completed", true, 0},
        {"no end runs to now", {at(1000, "turn_started")}, "incomplete", false, kNow - 1000},
        {"start in the future", {at(kNow + 5, "turn_started")}, "incomplete", false, 0},
    };
    for (const Case& c : cases) {
        // The rows share one set of checks, so the trace puts the row's name into a failure
        // message; without it the line number would not say which journal failed.
        SCOPED_TRACE(c.name);
        const TaskReport r = report(c.journal);
        EXPECT_EQ(r.completion_status, c.status);
        EXPECT_EQ(r.agent_completed, c.agent_completed);
        EXPECT_EQ(r.duration_ms, c.duration_ms);
    }
}

// The list is built in three parts: errors of tools, gaps and the turn in journal order, then call
// outcomes by identifier, then tools left unpaired. The rows check that order as well as the
// entries themselves.
TEST(SessionReport, ErrorsInTheirOrder) {
    struct Case {
        std::string_view name;
        std::vector<SessionEvent> journal;
        std::vector<std::string> errors;
        // Counts the calls that never got a usable finish plus those finished as "incomplete".
        // Failed and cancelled calls add an error but are not counted here.
        std::uint64_t incomplete_responses;
    };
    // A cancelled or interrupted turn turns its unfinished calls into "invocation_interrupted"; a
    // later failure undoes that, a later completion does not. In the row of call outcomes the
    // journal starts with m5 and goes down to m0, yet the errors run from m0 to m6. An error class
    // stands in for the status, so m0 gives "rate_limited" and m6 "stream_ended", while
    // "completed" and "tool_calls" give nothing. In the last row c1 is properly paired, so the
    // interrupted entry comes from the finish whose id is the number 7.
    const std::vector<Case> cases = {
        {"tool failures before the turn failure",
         {tool_started("c1"), tool_finished("c1", "failed"), tool_started("c2"), tool_finished("c2", "failed"),
          at(0, "turn_failed")},
         {"tool_failed", "tool_failed", "turn_failed"},
         0},
        {"unfinished call in a cancelled turn",
         {call_started("m1"), at(0, "turn_cancelled")},
         {"invocation_interrupted"},
         1},
        {"unfinished call in an interrupted turn",
         {call_started("m1"), at(0, "turn_interrupted")},
         {"invocation_interrupted"},
         1},
        {"unfinished call in a failed turn",
         {call_started("m1"), at(0, "turn_failed")},
         {"turn_failed", "invocation_unfinished"},
         1},
        {"failure after cancel clears the interruption",
         {call_started("m1"), at(0, "turn_cancelled"), at(0, "turn_failed")},
         {"turn_failed", "invocation_unfinished"},
         1},
        {"completion after cancel keeps the interruption",
         {call_started("m1"), at(0, "turn_cancelled"), at(0, "turn_completed")},
         {"invocation_interrupted"},
         1},
        {"call outcomes in identifier order",
         {call_started("m5"), call_finished("m5", R"("status":"completed")"),
          call_started("m4"), call_finished("m4", R"("status":"tool_calls")"),
          call_started("m3"), call_finished("m3", R"("status":"incomplete")"),
          call_started("m2"), call_finished("m2", R"("status":"cancelled")"),
          call_started("m1"), call_finished("m1", R"("status":"failed")"),
          call_started("m0"), call_finished("m0", R"("status":"failed","error_class":"rate_limited")"),
          call_started("m6"), call_finished("m6", R"("status":"incomplete","error_class":"stream_ended")"),
          at(0, "turn_completed")},
         {"rate_limited", "failed", "cancelled", "incomplete", "stream_ended"},
         2},
        {"a later finish replaces the status",
         {call_started("m1"), call_finished("m1", R"("status":"failed")"),
          call_finished("m1", R"("status":"completed")"),
          at(0, "turn_completed")},
         {},
         0},
        {"a status that is not a text counts as unfinished",
         {call_started("m1"), call_finished("m1", R"("status":3)"), at(0, "turn_completed")},
         {"invocation_unfinished"},
         1},
        {"gap in journal order, unpaired tools last",
         {tool_started("c1"), at(0, "telemetry_persistence_gap"), tool_finished("c2", "failed"), call_started("m1"),
          at(0, "turn_completed")},
         {"telemetry_persistence_gap", "tool_failed", "invocation_unfinished", "tool_invocation_interrupted"},
         1},
        {"tool finish with a numeric id",
         {tool_started("c1"), tool_finished("c1"),
          at(0, "tool_invocation_finished", "t1", R"({"tool_invocation_id":7,"status":"failed"})"),
          at(0, "turn_completed")},
         {"tool_failed", "tool_invocation_interrupted"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TaskReport r = report(c.journal);
        // Whole vectors are compared, so a repeated error must appear as often as it happened: two
        // failed tools give "tool_failed" twice.
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(r.incomplete_responses, c.incomplete_responses);
    }
}

// Each call keeps one usage, the last readable one, and the report adds these up across calls.
// None of the journals here holds a call start, so usage counts even for a call that was never
// seen to begin.
TEST(SessionReport, UsageSumsTheFinalUsageOfEachCall) {
    struct Case {
        std::string_view name;
        std::vector<SessionEvent> journal;
        std::string usage;
        std::optional<std::string> provenance;
    };
    // Replacement takes the whole usage, not single counts: m1 first reports 10 prompt and 4
    // reasoning tokens, then finishes with 12 prompt tokens, and the reasoning count disappears.
    // The finish leaves the provenance alone, whereas a readable usage event without one clears
    // it. Null, a text or a negative count changes neither sums nor provenance. An array is read
    // in the order prompt, completion, cached, reasoning, total. Adding 2 to 18446744073709551615,
    // the largest 64-bit value, stays there instead of wrapping to 1.
    const std::vector<Case> cases = {
        {"counts absent until reported",
         {usage("m1", R"({"prompt_tokens":10})"), usage("m2", R"({"prompt_tokens":20,"total_tokens":25})")},
         R"({"prompt_tokens":30,"completion_tokens":null,"total_tokens":25})", std::nullopt},
        {"finish usage replaces earlier usage",
         {usage("m1", R"({"prompt_tokens":10,"reasoning_tokens":4})", R"("provider_reported")"),
          call_finished("m1", R"("status":"completed","usage":{"prompt_tokens":12})")},
         R"({"prompt_tokens":12,"completion_tokens":null})", "provider_reported"},
        {"a later usage report replaces an earlier one",
         {usage("m1", R"({"prompt_tokens":10})"), usage("m1", R"({"prompt_tokens":11,"cached_prompt_tokens":2})")},
         R"({"prompt_tokens":11,"completion_tokens":null,"cached_prompt_tokens":2})", std::nullopt},
        {"usable report without provenance clears it",
         {usage("m1", R"({"prompt_tokens":1})", R"("provider_reported")"), usage("m2", R"({"prompt_tokens":1})")},
         R"({"prompt_tokens":2,"completion_tokens":null})", std::nullopt},
        {"unreadable usage changes nothing",
         {usage("m1", R"({"prompt_tokens":1})", R"("provider_reported")"), usage("m2", "null"),
          usage("m3", R"("lots")"), usage("m4", R"({"prompt_tokens":-1})"),
          call_finished("m1", R"("status":"completed","usage":null)")},
         R"({"prompt_tokens":1,"completion_tokens":null})", "provider_reported"},
        {"provenance that is not a text is absent",
         {usage("m1", R"({"completion_tokens":3})", "1")}, R"({"prompt_tokens":null,"completion_tokens":3})",
         std::nullopt},
        {"positional usage",
         {usage("m1", "[1,2,3,4,5]")},
         R"({"prompt_tokens":1,"completion_tokens":2,"cached_prompt_tokens":3,"reasoning_tokens":4,"total_tokens":5})",
         std::nullopt},
        {"sums saturate",
         {usage("m1", R"({"total_tokens":18446744073709551615})"), usage("m2", R"({"total_tokens":2})")},
         R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":18446744073709551615})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TaskReport r = report(c.journal);
        EXPECT_EQ(usage_text(r), c.usage);
        EXPECT_EQ(r.usage_provenance, c.provenance);
    }
}

TEST(SessionReport, CountsAndProviderRequestIds) {
    // Mixes repeated starts, finishes of calls that were never started, a request id that is a
    // number, and kinds that merely resemble the telemetry ones, so each figure has something to
    // leave out.
    const TaskReport r = report({
        call_started("m2"), call_started("m1"), call_started("m1"),
        call_finished("m1", R"("provider_request_id":"b")"), call_finished("m2", R"("provider_request_id":"a")"),
        call_finished("m3", R"("provider_request_id":"b")"), call_finished("m4", R"("provider_request_id":9)"),
        tool_started("c1"), tool_started("c1"), tool_started("c2"),
        at(0, "model_invocation_custom"), at(0, "model_invocation"), at(0, "tool_invocation_interrupted"),
        at(0, "tool_invocation"),
    });
    // Counts distinct started identifiers: m1 starts twice but counts once, and m3 and m4 have
    // just a finish, so they add nothing.
    EXPECT_EQ(r.model_invocation_count, 2u);
    EXPECT_EQ(r.tool_invocation_count, 2u);
    // The ids form a sorted set: "b" arrives twice and is kept once, "a" moves to the front, and
    // the number 9 is dropped.
    EXPECT_EQ(r.provider_request_ids, (std::vector<std::string>{"a", "b"}));
    // Every event of a telemetry kind is listed, usable or not.
    EXPECT_EQ(r.model_invocation_events.size(), 8u);
    // Three starts and the "tool_invocation_interrupted" event make four. The bare kind
    // "tool_invocation" is left out because it lacks the underscore after the prefix; the same
    // rule gives 3 starts + 4 finishes + 1 custom event = 8 for the models.
    EXPECT_EQ(r.tool_invocation_events.size(), 4u);
}

// "complete" needs a terminal event, no journaled gap, and exactly one start and one finish for
// each call and tool. "missing" means there was neither a model event nor a tool start. What lies
// between is "partial".
TEST(SessionReport, TelemetryStatus) {
    const auto complete_call = [](std::string_view id) {
        return std::vector{call_started(id), call_finished(id, R"("status":"completed")")};
    };
    // The journal is taken by value, so appending to a copy leaves the shared one unchanged for
    // the next row. The additions land after the terminal event, which shows that records
    // following the end of the turn still affect the status.
    const auto with = [](std::vector<SessionEvent> journal, std::vector<SessionEvent> more) {
        journal.insert(journal.end(), more.begin(), more.end());
        return journal;
    };
    // The tool and the turn both fail here on purpose: completeness judges whether the records
    // pair up, not whether the work succeeded.
    const std::vector<SessionEvent> perfect =
        with(complete_call("m1"), {tool_started("c1"), tool_finished("c1", "failed"), at(0, "turn_failed")});
    struct Case {
        std::string_view name;
        std::vector<SessionEvent> journal;
        std::string_view status;
    };
    // Most rows take the perfect journal and add a single defect, so a "partial" result can be
    // traced to that one event. A tool finish alone counts as no telemetry, while a tool start
    // alone does. A model event with a numeric id cannot be used, yet its presence is enough to
    // lift the status from "missing" to "partial".
    const std::vector<Case> cases = {
        {"perfect", perfect, "complete"},
        {"no telemetry", {at(0, "turn_started"), at(0, "turn_completed")}, "missing"},
        {"only tool finishes", {tool_finished("c1"), at(0, "turn_completed")}, "missing"},
        {"tool start alone is telemetry", {tool_started("c1"), at(0, "turn_completed")}, "partial"},
        {"an unusable model event is telemetry",
         {at(0, "model_invocation_started", "t1", R"({"invocation_id":1})"), at(0, "turn_completed")}, "partial"},
        {"no terminal event", complete_call("m1"), "partial"},
        {"journaled gap", with(perfect, {at(0, "telemetry_persistence_gap")}), "partial"},
        {"call never finished", with({call_started("m1")}, {at(0, "turn_completed")}), "partial"},
        {"finish of an unknown call", with(perfect, {call_finished("m9", R"("status":"completed")")}), "partial"},
        {"usage of an unknown call", with(perfect, {usage("m9", "{}")}), "partial"},
        {"call started twice", with(perfect, {call_started("m1")}), "partial"},
        {"call finished twice", with(perfect, {call_finished("m1", R"("status":"completed")")}), "partial"},
        {"tool never finished", with(perfect, {tool_started("c2")}), "partial"},
        {"tool started twice", with(perfect, {tool_started("c1")}), "partial"},
        {"tool finish without text id",
         with(perfect, {at(0, "tool_invocation_finished", "t1", R"({"tool_invocation_id":null})")}), "partial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TaskReport r = report(c.journal);
        EXPECT_EQ(r.telemetry_status, c.status);
        // The flag is true for "complete" alone; "partial" and "missing" both give false.
        EXPECT_EQ(r.telemetry_complete, c.status == "complete");
    }
}

TEST(SessionReport, FindTelemetryPersistenceGap) {
    EXPECT_FALSE(session::find_telemetry_persistence_gap({}));
    // The second entry merely begins with the name of the gap error, so a search by prefix or
    // substring would wrongly match it. The entry has to be equal as a whole.
    const std::vector<std::string> without = {"tool_failed", "telemetry_persistence_gap_x"};
    EXPECT_FALSE(session::find_telemetry_persistence_gap(without));
    const std::vector<std::string> with = {"tool_failed", "telemetry_persistence_gap"};
    EXPECT_TRUE(session::find_telemetry_persistence_gap(with));
}

// ---------------------------------------------------------------- through the store

using TempRoot = test_support::TempDir;

TEST(SessionReportStore, BuildsFromTheJournalOrReportsTheReadError) {
    TempRoot root;
    ASSERT_FALSE(root.path().empty());
    auto store = session::SessionStore::from_root(root.path());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();

    // A session that cannot be read must come back as an error, not as an empty report, since a
    // turn without records in a readable session is a valid report with the status "missing".
    auto missing = session::build_task_report(*store, "nope", "t1", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "Session not found: nope");

    auto meta = store->create_session("x");
    ASSERT_TRUE(meta.has_value());
    const json::Value empty(json::Object{});
    // The session id is the one returned by create_session, so the events land in the journal that
    // the report then reads. No fixed clock is passed below; the turn has its end, and the
    // duration is not checked.
    ASSERT_TRUE(store->append_routine_event(meta->session_id, "turn_started", "t1", empty));
    ASSERT_TRUE(store->append_routine_event(meta->session_id, "turn_completed", "t1", empty));
    auto built = session::build_task_report(*store, meta->session_id, "t1", false);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(built->session_id, meta->session_id);
    EXPECT_EQ(built->completion_status, "completed");
    // The caller's verdict is carried through unchanged. A turn can be completed by the agent and
    // still have missed its objective, so the two are checked apart.
    EXPECT_EQ(built->objective_success, false);
    // The journal holds the start and end of the turn but no model event or tool start, hence
    // "missing" even for a completed turn.
    EXPECT_EQ(built->telemetry_status, "missing");
}

// The report read line by line from the journal must be the one built from
// every event the lenient reader loads, with the same warnings in the same
// order, whatever the journal holds around and inside the turn.
TEST(SessionReportStore, ReadLineByLineAsFromEveryLoadedEvent) {
    // An ordinary line, as the store writes it.
    const auto line = [](std::uint64_t seq, std::uint64_t ts, std::string_view kind, std::optional<std::string> turn,
                         std::string_view payload = "{}") {
        // The sequence number is set afterwards because at() has no parameter for it. Serializing
        // the event gives one journal line without its line feed, which the loop below adds.
        SessionEvent event = at(ts, kind, std::move(turn), payload);
        event.seq_num = seq;
        return event.serialize();
    };
    // Both turns use the call id "m1", so filtering by identifier alone would mix their records.
    // The failed tool c9 belongs to t2 and must not reach the errors of t1. The exchange with
    // escaped quotes is a line of t1 that is no telemetry. Turn t1 has no end here; rows that need
    // one append it.
    const std::vector<std::string> interleaved = {
        line(1, 900, "session_created", std::nullopt),
        line(2, 1000, "turn_started", "t1"),
        line(3, 1010, "turn_started", "t2"),
        line(4, 1100, "model_invocation_started", "t1", R"({"invocation_id":"m1"})"),
        line(5, 1110, "model_invocation_started", "t2", R"({"invocation_id":"m1"})"),
        line(6, 1200, "model_invocation_usage", "t1",
             R"({"invocation_id":"m1","provenance":"provider_reported","usage":{"prompt_tokens":4}})"),
        line(7, 1250, "tool_exchange", "t1", R"({"observations":[{"content":"big \"result\""}]})"),
        line(8, 1300, "tool_invocation_started", "t1", R"({"tool_invocation_id":"c1"})"),
        line(9, 1310, "tool_invocation_finished", "t2", R"({"tool_invocation_id":"c9","status":"failed"})"),
        line(10, 1400, "tool_invocation_finished", "t1", R"({"tool_invocation_id":"c1","status":"succeeded"})"),
        line(11, 1500, "model_invocation_finished", "t1",
             R"({"invocation_id":"m1","status":"completed","provider_request_id":"r1"})"),
        line(12, 1510, "turn_failed", "t2"),
    };
    // Works on a copy, so rows can add lines without affecting one another. An empty list gives
    // the plain journal, which the rows with a torn tail use.
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> lines = interleaved;
        lines.insert(lines.end(), extra.begin(), extra.end());
        return lines;
    };
    // The number 20 leaves room for the lines that rows insert before it, which are numbered from
    // 13.
    const std::string completed = line(20, 2000, "turn_completed", "t1");
    const struct {
        std::string_view name;
        std::vector<std::string> lines;  // each ends with a line feed
        std::string tail;                // after the last line feed
        std::string turn;
        std::uint64_t calls;  // of the turn, in the report built from every event
    } cases[] = {
        {"telemetry among other turns", with({completed}), "", "t1", 1},
        {"an unfinished turn", interleaved, "", "t1", 1},
        {"the other turn", with({completed}), "", "t2", 1},
        {"a turn with no record", with({completed}), "", "t9", 0},
        {"damaged lines of other turns and of this one",
         with({"{not json",
               R"({"seq_num":13,"format_version":1,"event_kind":"turn_started","session_id":"s1","turn_id":"t2","timestamp":"x","payload":{}})",
               R"({"seq_num":14,"format_version":1,"event_kind":"model_invocation_started","session_id":"s1","turn_id":"t1","timestamp":1600,"payload":{"invocation_id":}})",
               R"({"seq_num":15,"format_version":1,"event_kind":"model_invocation_started","session_id":"s1","turn_id":"t1","payload":{"invocation_id":"m2"}})",
               R"({"seq_num":16,"format_version":1,"event_kind":"model_invocation_started","session_id":"s1","turn_id":"t1","timestamp":1,"payload":{}} x)",
               "", "  \t", line(17, 1700, "model_invocation_started", "t1", R"({"invocation_id":"m3"})") + "\r",
               completed}),
         "", "t1", 2},
        {"a torn tail of this turn", with({}),
         R"({"seq_num":13,"format_version":1,"event_kind":"turn_completed","session_id":"s1","turn_id":"t1")", "t1",
         1},
        {"a torn tail cut inside a character", with({}), "{\"a\":\"\xc3", "t1", 1},
        {"the turn id and kind written with escapes",
         with({R"({"seq_num":13,"format_version":1,"event_kind":"model_invocation_\u0073tarted","session_id":"s1","turn_id":"\u00741","timestamp":1600,"payload":{"invocation_id":"m2"}})",
               R"({"seq_num":14,"format_version":1,"event_kind":"model_invocation_finished","session_id":"s1","turn_id":"t\u0031","timestamp":1700,"payload":{"invocation_id":"m2","status":"completed"}})",
               R"({"payload":{"invocation_id":"m3"},"turn_id":"t1","timestamp":1800,"session_id":"s1","event_kind":"model_invocation_started","format_version":1,"seq_num":15})",
               R"({"seq_num":16,"format_version":1,"event_kind":"turn_completed","session_id":"s1","turn_id":"t1 ","timestamp":1900,"payload":{}})",
               completed}),
         "", "t1", 3},
        {"a line that is not UTF-8", with({"{not json", "{\"a\":\"\xff\"}", completed}), "", "t1", 0},
        // Bytes that are not UTF-8 fail the reading wherever they stand, in
        // a line read as it stands or not, of this turn or another.
        {"not UTF-8 in a payload of this turn, after a damaged line",
         with({"{not json",
               test_support::journal_line({.seq_num = 13,
                                           .event_kind = "model_invocation_started",
                                           .session_id = "s1",
                                           .turn_id = "t1",
                                           .timestamp = 1600,
                                           .payload = "{\"invocation_id\":\"m\xff\"}"}),
               completed}),
         "", "t1", 0},
        {"not UTF-8 in a key of another turn's payload",
         with({test_support::journal_line({.seq_num = 13,
                                           .event_kind = "tool_exchange",
                                           .session_id = "s1",
                                           .turn_id = "t2",
                                           .timestamp = 1600,
                                           .payload = "{\"\xc3\x28\":1}"}),
               completed}),
         "", "t1", 0},
        {"not UTF-8 in a turn id",
         with({R"({"seq_num":13,"format_version":1,"event_kind":"turn_completed","session_id":"s1","turn_id":"t)"
               "\xed\xa0\x80" R"(","timestamp":1600,"payload":{}})",
               completed}),
         "", "t1", 0},
        {"not UTF-8 after a whole line", with({line(13, 1600, "turn_failed", "t2") + "\xff", completed}), "", "t1", 0},
        {"not UTF-8 in a line of no JSON", with({"{not json \xc0\xaf", completed}), "", "t1", 0},
        {"a line of Unicode white space", with({"\xc2\xa0 \xe3\x80\x80", completed}), "", "t1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // The folder and journal are written by hand, as the rows need damaged lines and torn
        // tails that an append through the store would not produce. The name "s1" must match the
        // session id used in the lines and in both reads.
        const std::filesystem::path folder = root.path() / "sessions" / "s1";
        std::filesystem::create_directories(folder);
        {
            // Binary mode keeps the bytes as given, so a line feed is not expanded and the
            // carriage return in one row stays the only one. The enclosing block closes the
            // stream, which flushes the file before the store reads it.
            std::ofstream journal(folder / "events.jsonl", std::ios::binary);
            for (const std::string& text : c.lines) journal << text << '\n';
            journal << c.tail;
        }
        auto store = session::SessionStore::open(root.path());
        ASSERT_TRUE(store.has_value());

        // GoogleTest allows one capture of stderr at a time, so the first must be fetched before
        // the second starts. Capturing begins after the store is open, which keeps output of the
        // opening out of both texts.
        testing::internal::CaptureStderr();
        auto loaded = store->load_events("s1");
        const std::string loaded_warnings = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        // The clock is a function returning the same fixed time that the expected report gets.
        // With a real clock, the rows whose turn has no end would differ in duration.
        auto streamed = session::build_task_report(*store, "s1", c.turn, true, [] { return kNow; });
        const std::string streamed_warnings = testing::internal::GetCapturedStderr();

        // Compared before the error branch, so journals that fail to load have their warnings
        // checked too, such as those with a damaged line ahead of the bytes that stop the reading.
        EXPECT_EQ(streamed_warnings, loaded_warnings);
        // When the full load fails, the streamed report must fail with an equal error and not
        // return what it had gathered so far. There is no expected report to compare then, so the
        // row ends here.
        if (!loaded) {
            ASSERT_FALSE(streamed.has_value());
            EXPECT_EQ(streamed.error(), loaded.error());
            continue;
        }
        ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
        const TaskReport expected = session::task_report_from_events(loaded->events, "s1", c.turn, true, kNow);
        // Pins the reference report itself. Without this count, two reports that both lost the
        // same records would still agree with each other and pass.
        EXPECT_EQ(expected.model_invocation_count, c.calls);
        // Comparing the serialized text covers the whole report at once, including the listed
        // events and their order.
        EXPECT_EQ(streamed->serialize(), expected.serialize());
    }
}

}  // namespace
