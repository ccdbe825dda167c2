// Start-up recovery over a real store: closing interrupted turns in list
// order, repairing a status left "active" behind a closed turn, the
// attachment references of unlisted folders, and the boot-boundary report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/startup_recovery.hpp"
#include "session/event_kinds.hpp"
#include "support/json_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using records::SessionStatus;

// The store lives in a temporary folder of its own, so a test can damage session files on disk
// freely. `dir` must stay declared before `store`: members are initialised in declaration order
// and destroyed in reverse, so the folder exists before the store opens in it and outlives it.
struct Fixture {
    test_support::TempDir dir;
    session::SessionStore store = *session::SessionStore::open(dir.path());

    // Only a "turn_started" event is appended, so the journal reads as if the process had stopped
    // in the middle of the turn. The returned id is also the name of the folder under "sessions",
    // which the tests use to reach the files directly.
    std::string session_with_open_turn(std::string_view turn_id) {
        auto meta = store.create_session("work");
        EXPECT_TRUE(store.append_durable_event(meta->session_id, "turn_started", std::string(turn_id), json::Object{}));
        return meta->session_id;
    }

    // Reads the journal back from the store instead of trusting a digest, so the tests compare
    // what was really written, in order.
    std::vector<std::string> kinds(const std::string& id) {
        std::vector<std::string> out;
        auto events = store.load_events_verified(id);
        EXPECT_TRUE(events);
        for (const auto& e : *events) out.push_back(e.event_kind);
        return out;
    }

    // The order of `ids` becomes the list order that recovery follows. The result is a snapshot:
    // tests read the metadata again afterwards to see a changed status.
    std::vector<records::SessionMetadata> metadata_of(std::initializer_list<std::string> ids) {
        std::vector<records::SessionMetadata> out;
        for (const auto& id : ids) out.push_back(*store.read_metadata(id));
        return out;
    }
};

TEST(StartupRecovery, ClosesTurnsInListOrderAndStopsAtTheFirstFailure) {
    Fixture f;
    const std::string a = f.session_with_open_turn("t-a");
    const std::string b = f.session_with_open_turn("t-b");
    const std::string c = f.session_with_open_turn("t-c");
    auto sessions = f.metadata_of({a, b, c});
    // The digests have to be read while all three sessions are intact, so that the failure arises
    // in the recovery step and not here.
    auto digests = server::read_journal_digests(f.store, sessions);
    ASSERT_TRUE(digests);
    // The second session loses its metadata after listing: closing its turn
    // cannot be recorded.
    fs::remove(f.dir.path() / "sessions" / b / "metadata.json");

    auto recovered = server::recover_listed_sessions(f.store, sessions, *digests);
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().kind, session::SessionStoreErrorKind::NotFound);
    // The first session stays closed although the second one failed, and the third is not touched:
    // an error ends the pass without undoing earlier work.
    EXPECT_EQ(f.kinds(a), (std::vector<std::string>{"turn_started", "turn_interrupted"}));
    EXPECT_EQ(f.kinds(c), (std::vector<std::string>{"turn_started"}));
    EXPECT_EQ(f.store.read_metadata(a)->status, SessionStatus::Interrupted);
    EXPECT_EQ(f.store.read_metadata(c)->status, SessionStatus::Active);
    // The digest of the closed session now holds its closing event.
    EXPECT_EQ((*digests)[0].open_turn, std::nullopt);
    EXPECT_EQ((*digests)[0].last_turn_end, "turn_interrupted");
    // The pass never reached this session, so its digest still names the open turn.
    EXPECT_EQ((*digests)[2].open_turn, "t-c");
}

TEST(StartupRecovery, ClosesATurnOnceAndRepairsAStatusLeftActive) {
    Fixture f;
    const std::string open = f.session_with_open_turn("t-1");
    // A turn already closed whose status change never happened.
    const std::string left_active = f.session_with_open_turn("t-2");
    // Appending the closing event leaves the metadata alone, as the next check confirms. That is
    // the state left by a stop between the journal write and the status write.
    ASSERT_TRUE(f.store.append_durable_event(left_active, "turn_interrupted", "t-2", json::Object{}));
    ASSERT_EQ(f.store.read_metadata(left_active)->status, SessionStatus::Active);
    // A turn that completed keeps its status as it is.
    const std::string completed = f.session_with_open_turn("t-3");
    ASSERT_TRUE(f.store.append_durable_event(completed, "turn_completed", "t-3", json::Object{}));

    // The second round loads metadata and digests afresh, as another start would. It must find
    // nothing to do; a repeated closing would show up below as a second "turn_interrupted".
    for (int round = 0; round < 2; ++round) {
        auto sessions = f.metadata_of({open, left_active, completed});
        auto digests = server::read_journal_digests(f.store, sessions);
        ASSERT_TRUE(digests);
        ASSERT_TRUE(server::recover_listed_sessions(f.store, sessions, *digests));
    }
    EXPECT_EQ(f.kinds(open), (std::vector<std::string>{"turn_started", "turn_interrupted"}));
    EXPECT_EQ(f.kinds(left_active), (std::vector<std::string>{"turn_started", "turn_interrupted"}));
    EXPECT_EQ(f.store.read_metadata(open)->status, SessionStatus::Interrupted);
    EXPECT_EQ(f.store.read_metadata(left_active)->status, SessionStatus::Interrupted);
    // An active status behind a closed turn is not enough for a repair: this journal ends in
    // "turn_completed", while the repaired one ends in "turn_interrupted".
    EXPECT_EQ(f.store.read_metadata(completed)->status, SessionStatus::Active);
}

TEST(StartupRecovery, JournalsLoadInListOrderAndTheFirstFailureInThatOrderIsReported) {
    Fixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(f.session_with_open_turn("t"));
    std::vector<records::SessionMetadata> sessions;
    for (const auto& id : ids) sessions.push_back(*f.store.read_metadata(id));
    auto digests = server::read_journal_digests(f.store, sessions);
    ASSERT_TRUE(digests);
    // Callers pair digests with sessions by index, so entry i must belong to session i.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*digests)[i].session_id, ids[i]);

    // Appending keeps the valid first event and adds one malformed line. Sessions 7 and 9 are both
    // damaged, and the error must name 7, the earlier in the list, whichever journal is read
    // first.
    std::ofstream(f.dir.path() / "sessions" / ids[7] / "events.jsonl", std::ios::app) << "{broken\n";
    std::ofstream(f.dir.path() / "sessions" / ids[9] / "events.jsonl", std::ios::app) << "{broken\n";
    auto failed = server::read_journal_digests(f.store, sessions);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, session::SessionStoreErrorKind::CorruptedEventLog);
    EXPECT_THAT(failed.error().to_string(), testing::HasSubstr(ids[7]));
}

TEST(StartupRecovery, AttachmentReferencesIncludeFoldersThatDoNotList) {
    Fixture f;
    const std::string listed = f.session_with_open_turn("t");
    const std::string unlisted = f.session_with_open_turn("t");
    const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e.pdf";
    const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7.png";
    ASSERT_TRUE(f.store.append_durable_event(listed, "user_message", "t", json::Object{{"file_reference", a}}));
    ASSERT_TRUE(f.store.append_durable_event(unlisted, "user_message", "t", json::Object{{"file_reference", b}}));
    auto digests = server::read_journal_digests(f.store, f.metadata_of({listed}));
    ASSERT_TRUE(digests);
    // The metadata goes last, once the event is in the journal. From here `b` can be found only by
    // reading the folder itself, because the digests cover just the listed session.
    fs::remove(f.dir.path() / "sessions" / unlisted / "metadata.json");

    auto referenced = server::gather_referenced_attachments(f.store, *digests);
    ASSERT_TRUE(referenced);
    EXPECT_EQ(*referenced, (session::ReferencedAttachments{a, b}));

    // An unreadable journal anywhere leaves the picture incomplete.
    std::ofstream(f.dir.path() / "sessions" / unlisted / "events.jsonl", std::ios::app) << "oops\n";
    // The digests are the same as before, so this error comes from the unlisted folder's journal.
    // The caller gets no partial set that would lack `b`.
    EXPECT_FALSE(server::gather_referenced_attachments(f.store, *digests));
}

// A prompt whose turn was cut off runs again only when that turn's journal
// proves nothing of it could have acted; a launch held before its program
// started, with no record that it was let go, never acted.
TEST(StartupRecovery, AnInterruptedPromptRunsAgainOnlyWhenItsTurnCannotHaveActed) {
    // Every event belongs to turn "t2", the turn the prompt below names.
    const auto event = [](std::string_view kind, std::string_view payload) {
        return test_support::session_event(kind, "t2", payload);
    };
    const auto tracked = event("turn_started", R"({"tool_execution_tracking_version":1})");
    const auto gated = event("process_launch_intended", R"({"command":"make","cwd":"/w","gated":true,"launch_id":"l1"})");
    // The shared launch_id "l1" ties this release to the gated launch above.
    const auto let_go =
        event("process_launched", R"({"boot_id":"b","launch_id":"l1","pid":9,"process_group":9,"start_ticks":1})");
    const auto writing = event("mutating_tool_intended", R"({"tool_call_id":"c1","tool_name":"edit_file"})");
    struct Case {
        std::string_view name;
        std::vector<records::SessionEvent> events;
        bool held;
    };
    const std::vector<Case> cases = {
        {"nothing began", {tracked}, false},
        {"a gated launch never let go", {tracked, gated}, false},
        {"a gated launch let go", {tracked, gated, let_go}, true},
        {"a file tool about to write", {tracked, writing}, true},
    };
    for (const Case& c : cases) {
        std::vector<server::JournalDigest> digests(1);
        digests[0].session_id = "s1";
        // The events are replayed straight into the audit, so no store is needed. This has to
        // happen before the audits are built from the digests.
        digests[0].audit.replay("s1", c.events);
        const server::JournalAudits audits(digests);
        session::RebuiltPrompt prompt{.record = {}, .state = session::PromptRecoveryState::TurnInterrupted};
        // Session and turn must match the replayed events, or the prompt would be judged against a
        // journal that is not its own.
        prompt.record.session_id = "s1";
        prompt.record.request.turn_id = "t2";
        server::hold_prompts_interrupted_after_work(std::span(&prompt, 1), audits);
        // For example, {tracked, gated} leaves the prompt free to run, and adding `let_go` to the
        // same events blocks it.
        EXPECT_EQ(prompt.record.recovery_blocked, c.held) << c.name;
    }
}

TEST(BootBoundaryCleanup, ReportsAndLogsAsTheAuditsDecide) {
    struct Case {
        bool at_boot;
        std::optional<bool> full;  // nothing: must not be asked
        bool result;
        bool logged;
    };
    // Away from a boot boundary the answer is false and the second audit is skipped. At a boundary
    // the second audit decides: true is passed on silently, false is returned and logged.
    const Case cases[] = {
        {false, std::nullopt, false, false},
        {true, true, true, false},
        {true, false, false, true},
    };
    for (const Case& c : cases) {
        std::ostringstream log;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        // The default logger is shared by the whole process. It is put back straight after the
        // call, before an assertion can leave the test and while `log`, which the sink writes to
        // by reference, still exists.
        auto previous = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
        int full_calls = 0;
        auto result = server::report_boot_boundary_cleanup([&]() -> session::StoreResult<bool> { return c.at_boot; },
                                                           [&]() -> session::StoreResult<bool> {
                                                               ++full_calls;
                                                               // The fallback only gives an unexpected call
                                                               // something to return; the call count below is what
                                                               // reports it.
                                                               return c.full.value_or(true);
                                                           });
        spdlog::set_default_logger(previous);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.result);
        // This tests whether `full` holds a value, not the value itself: the third case holds
        // false and still expects one call.
        EXPECT_EQ(full_calls, c.full ? 1 : 0);
        const std::string text = log.str();
        EXPECT_EQ(text.find("OS boot boundary verified interrupted execution cleanup; historical outcomes and "
                            "claimed queue items remain unresolved") != std::string::npos,
                  c.logged)
            << text;
    }
}

TEST(BootBoundaryCleanup, AnAuditErrorEndsTheStep) {
    int full_calls = 0;
    auto failing = []() -> session::StoreResult<bool> {
        return std::unexpected(session::SessionStoreError::io_text("disk gone"));
    };
    // An error from the first audit is returned at once, so the second must not run.
    auto result = server::report_boot_boundary_cleanup(failing, [&]() -> session::StoreResult<bool> {
        ++full_calls;
        return false;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(full_calls, 0);
    // With the first audit answering true the second one is asked, and its error is passed on as
    // well instead of counting as a plain "no".
    auto second = server::report_boot_boundary_cleanup([]() -> session::StoreResult<bool> { return true; }, failing);
    EXPECT_FALSE(second);
}

}  // namespace
