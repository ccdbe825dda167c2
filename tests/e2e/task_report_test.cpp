// `--export-task-report` end to end: fixture journals written into a fresh
// storage root, the exact report line on standard output, and the store's
// errors with exit status 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/agent_process.hpp"
#include "support/temp_dir.hpp"
#include "json/json.hpp"
#include "records/session_records.hpp"

namespace {

using ::testing::HasSubstr;

// Writes session journals event by event, runs the export on them as a separate process and
// compares the report, the diagnostics and the exit status. A Line holds the part of an event that
// differs between records; write_journal adds the sequence number, format version and session id.
// The journal has to be on disk before run starts the agent, which finds it only through the
// storage root. Several tests also compare the storage tree before and after the export, to show
// that it leaves no trace.
struct Line {
    std::uint64_t timestamp;
    std::string_view kind;
    std::optional<std::string> turn;
    std::string_view payload;
};

class TaskReportExport : public ::testing::Test {
protected:
    // Only names the folder. Nothing creates it until a journal is written, which the test for a
    // missing root relies on.
    [[nodiscard]] std::filesystem::path root() const { return dir_.path() / "storage"; }

    // Writes "<root>/sessions/<id>/events.jsonl" as the store would, numbering
    // the records from 1. `raw` lines are appended as they are.
    void write_journal(const std::string& session_id, const std::vector<Line>& lines,
                       const std::vector<std::string>& raw = {}) {
        write_journal_in(root(), session_id, lines, raw);
    }
    // Takes the root as a parameter so that a journal can also be placed in the default location.
    // It returns void because the fatal assertion inside needs that; such a failure ends this
    // helper but not the test.
    static void write_journal_in(const std::filesystem::path& storage_root, const std::string& session_id,
                                 const std::vector<Line>& lines, const std::vector<std::string>& raw = {}) {
        const std::filesystem::path folder = storage_root / "sessions" / session_id;
        std::filesystem::create_directories(folder);
        // Opening truncates, so a second call for the same session replaces its journal. The
        // stream closes when the helper returns, so the agent sees the complete file.
        std::ofstream out(folder / "events.jsonl", std::ios::binary);
        std::uint64_t seq = 0;
        for (const Line& line : lines) {
            auto payload = json::parse_value(line.payload);
            ASSERT_TRUE(payload.has_value()) << line.payload;
            // The sequence number is raised before use, so the first record gets 1 and the number
            // equals the line number in the file.
            const records::SessionEvent event{.seq_num = ++seq,
                                              .format_version = 1,
                                              .event_kind = std::string(line.kind),
                                              .session_id = session_id,
                                              .turn_id = line.turn,
                                              .timestamp = line.timestamp,
                                              .payload = std::move(*payload)};
            out << event.serialize() << '\n';
        }
        // These lines take no sequence number and are not checked, so they can hold broken
        // records. They come after all the proper ones.
        for (const std::string& line : raw) out << line << '\n';
    }

    // Without with_root the agent has to find its default root by itself. The environment and the
    // working directory lie in the test's own folder in both cases.
    e2e::Finished run(std::vector<std::string> args, bool with_root = true) {
        std::vector<std::string> full = {"--export-task-report"};
        full.insert(full.end(), args.begin(), args.end());
        if (with_root) {
            full.emplace_back("--storage-root");
            full.push_back(root().string());
        }
        auto done = e2e::run_agent({.args = std::move(full),
                                    .env = e2e::isolated_environment(dir_.path()),
                                    .working_directory = dir_.path()});
        if (!done) {
            ADD_FAILURE() << done.error();
            return {};
        }
        return std::move(*done);
    }

    // Wrapped in an optional to compare directly with the status of a finished run, so a run
    // without a status is a mismatch and not a bad dereference.
    static std::optional<e2e::ExitStatus> exited(int code) { return e2e::ExitStatus{.code = code}; }

    test_support::TempDir dir_;
};

TEST_F(TaskReportExport, CompletedTurn) {
    // The session event at 900 and the start of t2 at 1300 belong to other turns or to none, and
    // must not show up in the report for t1.
    write_journal("s-done", {
        {900, "session_created", std::nullopt, "{}"},
        {1000, "turn_started", "t1", R"({"tool_execution_tracking_version":1})"},
        {1100, "model_invocation_started", "t1", R"({"invocation_id":"m1"})"},
        {1200, "model_invocation_finished", "t1",
         R"({"invocation_id":"m1","status":"completed","provider_request_id":"req-1",)"
         R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})"},
        {1300, "turn_started", "t2", "{}"},
        {2000, "turn_completed", "t1", "{}"},
    });
    const e2e::Finished done = run({"--session-id", "s-done", "--turn-id", "t1", "--objective-success", "true"});
    EXPECT_EQ(done.status, exited(0));
    EXPECT_EQ(done.err, "");
    // The duration is 2000 - 1000 = 1000, from the start of t1 to its completion, without the
    // earlier session event. Inside each record the keys come out sorted, so completion_tokens
    // precedes prompt_tokens there, while provider_usage keeps its own fixed order. The count of 1
    // is for invocations, not for the two events listed.
    EXPECT_EQ(done.out,
              R"({"schema_version":2,"task_id":"t1","session_id":"s-done","turn_id":"t1","agent_completed":true,)"
              R"("completion_status":"completed","objective_success":true,"telemetry_status":"complete",)"
              R"("telemetry_complete":true,"model_invocation_count":1,"model_invocation_events":[)"
              R"({"event":"model_invocation_started","record":{"invocation_id":"m1"},"timestamp":1100},)"
              R"({"event":"model_invocation_finished","record":{"invocation_id":"m1","provider_request_id":"req-1",)"
              R"("status":"completed","usage":{"completion_tokens":3,"prompt_tokens":12,"total_tokens":15}},)"
              R"("timestamp":1200}],"tool_invocation_count":0,"tool_invocation_events":[],)"
              R"("provider_usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15},)"
              R"("usage_provenance":null,"actual_billed_cost":null,"duration_ms":1000,"errors":[],)"
              R"("incomplete_responses":0,"provider_request_ids":["req-1"]})"
              "\n");
}

TEST_F(TaskReportExport, CancelledTurnWithTelemetryGapAndADamagedLine) {
    // Neither m1 nor c1 gets a finished event before the turn is cancelled, and the usage arrives
    // in an event of its own.
    write_journal("s-cancel",
                  {
                      {1000, "turn_started", "t1", "{}"},
                      {1100, "model_invocation_started", "t1", R"({"invocation_id":"m1"})"},
                      {1150, "model_invocation_usage", "t1",
                       R"({"invocation_id":"m1","provenance":"provider_reported","usage":{"prompt_tokens":7}})"},
                      {1200, "telemetry_persistence_gap", "t1", "{}"},
                      {1300, "tool_invocation_started", "t1",
                       R"({"tool_invocation_id":"c1","tool_name":"run_command"})"},
                      {1500, "turn_cancelled", "t1", "{}"},
                  },
                  {"{not json"});
    // No objective flag is given, which the report shows as null rather than false.
    const e2e::Finished done = run({"--session-id", "s-cancel", "--turn-id", "t1"});
    EXPECT_EQ(done.status, exited(0));
    EXPECT_THAT(done.err, HasSubstr("Warning: Skipping corrupted session event at line 7 in session s-cancel: "));
    // The duration is 1500 - 1000 = 500. The unfinished m1 gives invocation_interrupted and the
    // single incomplete response, the unfinished c1 gives tool_invocation_interrupted, and the gap
    // event is listed by its own name. Usage comes from the usage event alone, so
    // completion_tokens, which it did not report, is null and no total appears. The damaged line
    // adds nothing to the errors; it is only mentioned on standard error.
    EXPECT_EQ(done.out,
              R"({"schema_version":2,"task_id":"t1","session_id":"s-cancel","turn_id":"t1","agent_completed":false,)"
              R"("completion_status":"cancelled","objective_success":null,"telemetry_status":"partial",)"
              R"("telemetry_complete":false,"model_invocation_count":1,"model_invocation_events":[)"
              R"({"event":"model_invocation_started","record":{"invocation_id":"m1"},"timestamp":1100},)"
              R"({"event":"model_invocation_usage","record":{"invocation_id":"m1","provenance":"provider_reported",)"
              R"("usage":{"prompt_tokens":7}},"timestamp":1150}],"tool_invocation_count":1,)"
              R"("tool_invocation_events":[{"event":"tool_invocation_started","record":{"tool_invocation_id":"c1",)"
              R"("tool_name":"run_command"},"timestamp":1300}],)"
              R"("provider_usage":{"prompt_tokens":7,"completion_tokens":null},"usage_provenance":"provider_reported",)"
              R"("actual_billed_cost":null,"duration_ms":500,)"
              R"("errors":["telemetry_persistence_gap","invocation_interrupted","tool_invocation_interrupted"],)"
              R"("incomplete_responses":1,"provider_request_ids":[]})"
              "\n");
}

TEST_F(TaskReportExport, FailedTurn) {
    // Both the tool and the model invocation do finish, but with status failed, which sets this
    // turn apart from the interrupted one.
    write_journal("s-fail", {
        {1000, "turn_started", "t1", "{}"},
        {1100, "tool_invocation_started", "t1", R"({"tool_invocation_id":"c1"})"},
        {1200, "tool_invocation_finished", "t1", R"({"tool_invocation_id":"c1","status":"failed"})"},
        {1300, "model_invocation_started", "t1", R"({"invocation_id":"m1"})"},
        {1400, "model_invocation_finished", "t1",
         R"({"invocation_id":"m1","status":"failed","error_class":"rate_limited","provider_request_id":"r"})"},
        {1450, "turn_failed", "t1", "{}"},
    });
    const e2e::Finished done =
        run({"--session-id", "s-fail", "--turn-id", "t1", "--objective-success", "false"});
    EXPECT_EQ(done.status, exited(0));
    EXPECT_EQ(done.err, "");
    // The duration is 1450 - 1000 = 450. A failed invocation still counts as finished, so
    // incomplete_responses is 0 and the telemetry is complete although the turn failed. The errors
    // are not in time order: turn_failed, from 1450, stands before rate_limited, from 1400. The
    // tool events ran first but are reported in their own list after the model events. Without any
    // usage both token counts are null.
    EXPECT_EQ(done.out,
              R"({"schema_version":2,"task_id":"t1","session_id":"s-fail","turn_id":"t1","agent_completed":false,)"
              R"("completion_status":"failed","objective_success":false,"telemetry_status":"complete",)"
              R"("telemetry_complete":true,"model_invocation_count":1,"model_invocation_events":[)"
              R"({"event":"model_invocation_started","record":{"invocation_id":"m1"},"timestamp":1300},)"
              R"({"event":"model_invocation_finished","record":{"error_class":"rate_limited","invocation_id":"m1",)"
              R"("provider_request_id":"r","status":"failed"},"timestamp":1400}],"tool_invocation_count":1,)"
              R"("tool_invocation_events":[{"event":"tool_invocation_started","record":{"tool_invocation_id":"c1"},)"
              R"("timestamp":1100},{"event":"tool_invocation_finished","record":{"status":"failed",)"
              R"("tool_invocation_id":"c1"},"timestamp":1200}],)"
              R"("provider_usage":{"prompt_tokens":null,"completion_tokens":null},"usage_provenance":null,)"
              R"("actual_billed_cost":null,"duration_ms":450,"errors":["tool_failed","turn_failed","rate_limited"],)"
              R"("incomplete_responses":0,"provider_request_ids":["r"]})"
              "\n");
}

// Every file under a folder with its bytes.
std::map<std::filesystem::path, std::string> files_under(const std::filesystem::path& folder) {
    std::map<std::filesystem::path, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Folders are skipped because they have no bytes to compare, so a new empty folder would
        // go unnoticed here; paths_under covers that case.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

// The export only reads: a journal whose last record was cut off by a
// crash keeps every byte, and nothing is set aside beside it.
TEST_F(TaskReportExport, ATornJournalTailIsSkippedAndLeftInPlace) {
    write_journal("s-torn", {{1000, "turn_started", "t1", "{}"}, {1100, "turn_completed", "t1", "{}"}});
    // The stream is a temporary that closes at the end of this statement, so the torn record is on
    // disk before the snapshot below. It has neither a closing brace nor a newline, as if the
    // write had stopped midway.
    std::ofstream(root() / "sessions" / "s-torn" / "events.jsonl", std::ios::binary | std::ios::app)
        << R"({"seq_num":3,"format_version":1,"event_kind":"turn_sta)";
    // Taken after the tail was added, so the comparison at the end also covers the torn bytes.
    const auto before = files_under(root());
    const e2e::Finished done = run({"--session-id", "s-torn", "--turn-id", "t1"});
    EXPECT_EQ(done.status, exited(0)) << done.err;
    EXPECT_THAT(done.err, HasSubstr("Warning: Skipping corrupted session event at line 3 in session s-torn: "));
    // The two whole records before the torn one are enough for a completed turn.
    EXPECT_THAT(done.out, HasSubstr(R"("completion_status":"completed")"));
    // Compares paths and contents together, so a shortened journal, a renamed one or an extra file
    // would each fail.
    EXPECT_EQ(files_under(root()), before);
}

TEST_F(TaskReportExport, TurnWithoutEvents) {
    write_journal("s-other", {{1000, "turn_started", "t1", "{}"}, {1100, "turn_completed", "t1", "{}"}});
    // The session exists but has no event of t9. That is not an error: the exit status is 0 and a
    // report is still written, unlike for an unknown session.
    const e2e::Finished done = run({"--session-id", "s-other", "--turn-id", "t9"});
    EXPECT_EQ(done.status, exited(0));
    EXPECT_EQ(done.err, "");
    // Both ids in the report come from the request: task_id repeats the turn id. With no events
    // the turn is incomplete, its telemetry is missing rather than partial, the duration is 0 and
    // the error list stays empty.
    EXPECT_EQ(done.out,
              R"({"schema_version":2,"task_id":"t9","session_id":"s-other","turn_id":"t9","agent_completed":false,)"
              R"("completion_status":"incomplete","objective_success":null,"telemetry_status":"missing",)"
              R"("telemetry_complete":false,"model_invocation_count":0,"model_invocation_events":[],)"
              R"("tool_invocation_count":0,"tool_invocation_events":[],)"
              R"("provider_usage":{"prompt_tokens":null,"completion_tokens":null},"usage_provenance":null,)"
              R"("actual_billed_cost":null,"duration_ms":0,"errors":[],"incomplete_responses":0,)"
              R"("provider_request_ids":[]})"
              "\n");
}

// Every path under a folder, folders and files alike.
std::set<std::filesystem::path> paths_under(const std::filesystem::path& folder) {
    std::set<std::filesystem::path> out;
    // Folders are included, so even an empty session folder left behind would change the set.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) out.insert(entry.path());
    return out;
}

// The export only reads, so a root that is mistyped, empty or without the
// session is left as it was: no root, no sessions folder, no session folder.
TEST_F(TaskReportExport, UnknownSessionIsAnErrorAndCreatesNothing) {
    // As plain path parts, ".." would lead from the sessions folder back to the root, and "a/b" to
    // a nested folder. Both must get the same answer as a name that simply does not exist.
    const std::vector<std::string> ids = {"ghost", "..", "a/b"};
    // Run once for each state of the root below; the traces name the id and the state when a check
    // fails.
    const auto all_refused = [&] {
        for (const std::string& id : ids) {
            SCOPED_TRACE(id);
            const e2e::Finished done = run({"--session-id", id, "--turn-id", "t1", "--objective-success", "false"});
            EXPECT_EQ(done.status, exited(1));
            EXPECT_EQ(done.out, "");
            EXPECT_EQ(done.err, "Error: Session not found: " + id + "\n");
        }
    };
    {
        SCOPED_TRACE("no root");
        // This state has to come first, since the later ones create the root and nothing removes
        // it again.
        all_refused();
        EXPECT_FALSE(std::filesystem::exists(root()));
    }
    {
        SCOPED_TRACE("a root without its sessions folder");
        std::filesystem::create_directories(root());
        all_refused();
        // The root was empty before the calls, so any path at all in it would have been made by
        // the export.
        EXPECT_EQ(paths_under(root()), std::set<std::filesystem::path>{});
    }
    {
        SCOPED_TRACE("a root with other sessions");
        // Now the sessions folder exists, so "sessions/.." names a real folder, the root itself,
        // and must still be refused.
        write_journal("s-other", {{1000, "turn_started", "t1", "{}"}});
        const auto before = paths_under(root());
        all_refused();
        EXPECT_EQ(paths_under(root()), before);
    }
}

TEST_F(TaskReportExport, DefaultRootIsUnderTmpdir) {
    // The agent's environment is built from the test's folder, so the default root falls inside it
    // and does not touch the machine's real temporary folder.
    const std::filesystem::path default_root = dir_.path() / "tmp" / "moradel_zaver_storage";
    const e2e::Finished missing = run({"--session-id", "s", "--turn-id", "t"}, /*with_root=*/false);
    EXPECT_EQ(missing.status, exited(1));
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: Session not found: s\n");
    // A failed lookup must not create the default root either, and the journal below therefore
    // starts from nothing.
    EXPECT_FALSE(std::filesystem::exists(default_root));

    write_journal_in(default_root, "s", {{5, "turn_started", "t", "{}"}});
    // Replaces the whole mode with 0700, so the access for group and others that the process umask
    // may have allowed when the folder was created is gone before the export runs.
    std::filesystem::permissions(default_root, std::filesystem::perms::owner_all);
    const e2e::Finished found = run({"--session-id", "s", "--turn-id", "t"}, /*with_root=*/false);
    EXPECT_EQ(found.status, exited(0)) << found.err;
    // The same request that failed above now succeeds, which shows that the agent looked in
    // exactly this folder.
    EXPECT_THAT(found.out, HasSubstr(R"("session_id":"s","turn_id":"t")"));
}

}  // namespace
