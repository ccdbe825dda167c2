// Start-up recovery over a real store: closing interrupted turns in list
// order, repairing a status left "active" behind a closed turn, the
// attachment references of unlisted folders, and the boot-boundary report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "server/storage_root/startup_recovery.hpp"
#include "session/recovery.hpp"
#include "session/event_kinds.hpp"
#include "support/json_fixtures.hpp"
#include "support/journal_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using records::SessionStatus;

// A store in a temporary directory of its own. `dir` must stay declared before `store`, since
// members are initialised in that order and the store opens the directory's path.
struct Fixture {
    test_support::TempDir dir;
    session::SessionStore store = *session::SessionStore::open(dir.path());

    // Journals a start without an end, which is what an agent stopped in mid-turn leaves behind.
    // The session's status is Active at this point, and appending further events through the store
    // does not change it; the tests below rely on both.
    std::string session_with_open_turn(std::string_view turn_id) {
        auto meta = store.create_session("work");
        EXPECT_TRUE(store.append_durable_event(meta->session_id, "turn_started", std::string(turn_id), json::Object{}));
        return meta->session_id;
    }

    // Goes through the verifying reader, so a comparison of kinds also checks that the journal is
    // still well formed after recovery has appended to it.
    std::vector<std::string> kinds(const std::string& id) {
        std::vector<std::string> out;
        auto events = store.load_events_verified(id);
        EXPECT_TRUE(events);
        for (const auto& e : *events) out.push_back(e.event_kind);
        return out;
    }

    // The order of `ids` becomes the list order that recovery follows. A session left out of `ids`
    // is one that was not listed, even though its folder exists.
    std::vector<records::SessionMetadata> metadata_of(std::initializer_list<std::string> ids) {
        std::vector<records::SessionMetadata> out;
        for (const auto& id : ids) out.push_back(*store.read_metadata(id));
        return out;
    }
};

// Of three open turns the middle one cannot be closed. The first must then be closed in full, in
// journal, status and digest, and the third must be left exactly as it was.
TEST(StartupRecovery, ClosesTurnsInListOrderAndStopsAtTheFirstFailure) {
    Fixture f;
    const std::string a = f.session_with_open_turn("t-a");
    const std::string b = f.session_with_open_turn("t-b");
    const std::string c = f.session_with_open_turn("t-c");
    auto sessions = f.metadata_of({a, b, c});
    // The digests are read while all three sessions are intact, so the failure arranged next falls
    // into the closing step and not into this read.
    auto read = server::read_journal_digests(f.store, sessions);
    ASSERT_TRUE(read);
    // A reference, not a copy: recovery updates the digests in place, and the checks at the end
    // look at these same objects.
    std::vector<server::JournalDigest>& digests = read->sessions;
    // The second session loses its metadata after listing: closing its turn
    // cannot be recorded.
    fs::remove(f.dir.path() / "sessions" / b / "metadata.json");

    // Takes a, then b, then c. The append for b fails with NotFound, and that error is returned at
    // once, although a's closing is already on disk.
    auto recovered = server::recover_listed_sessions(f.store, sessions, digests);
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().kind, session::SessionStoreErrorKind::NotFound);
    EXPECT_EQ(f.kinds(a), (std::vector<std::string>{"turn_started", "turn_interrupted"}));
    EXPECT_EQ(f.kinds(c), (std::vector<std::string>{"turn_started"}));
    EXPECT_EQ(f.store.read_metadata(a)->status, SessionStatus::Interrupted);
    EXPECT_EQ(f.store.read_metadata(c)->status, SessionStatus::Active);
    // The digest of the closed session now holds its closing event.
    EXPECT_EQ(digests[0].open_turn, std::nullopt);
    EXPECT_EQ(digests[0].last_turn_end, "turn_interrupted");
    // Nothing was written for c, so its digest must go on naming the open turn, in step with the
    // journal.
    EXPECT_EQ(digests[2].open_turn, "t-c");
}

// Covers the two halves of closing a turn, the event and the status change, as separate steps.
// Recovery must supply whichever half is missing and add nothing where both are there.
TEST(StartupRecovery, ClosesATurnOnceAndRepairsAStatusLeftActive) {
    Fixture f;
    const std::string open = f.session_with_open_turn("t-1");
    // A turn already closed whose status change never happened.
    const std::string left_active = f.session_with_open_turn("t-2");
    // This append leaves the status untouched, which reproduces a stop between the two steps. The
    // next line makes sure that the state to be repaired really exists.
    ASSERT_TRUE(f.store.append_durable_event(left_active, "turn_interrupted", "t-2", json::Object{}));
    ASSERT_EQ(f.store.read_metadata(left_active)->status, SessionStatus::Active);
    // A turn that completed keeps its status as it is.
    const std::string completed = f.session_with_open_turn("t-3");
    ASSERT_TRUE(f.store.append_durable_event(completed, "turn_completed", "t-3", json::Object{}));

    // The second round reads metadata and journals afresh, as another start-up would. If closing
    // were not repeatable, `open` would end with a second "turn_interrupted" and the list of kinds
    // below would have three entries.
    for (int round = 0; round < 2; ++round) {
        auto sessions = f.metadata_of({open, left_active, completed});
        auto read = server::read_journal_digests(f.store, sessions);
        ASSERT_TRUE(read);
        ASSERT_TRUE(server::recover_listed_sessions(f.store, sessions, read->sessions));
    }
    EXPECT_EQ(f.kinds(open), (std::vector<std::string>{"turn_started", "turn_interrupted"}));
    EXPECT_EQ(f.kinds(left_active), (std::vector<std::string>{"turn_started", "turn_interrupted"}));
    EXPECT_EQ(f.store.read_metadata(open)->status, SessionStatus::Interrupted);
    EXPECT_EQ(f.store.read_metadata(left_active)->status, SessionStatus::Interrupted);
    // Its turn has ended too, yet its status stays Active: an end of kind "turn_completed" does
    // not call for the change to Interrupted that "turn_interrupted" does.
    EXPECT_EQ(f.store.read_metadata(completed)->status, SessionStatus::Active);
}

// Checks that results and errors depend on the list order alone and not on which journal happens
// to be finished first.
TEST(StartupRecovery, JournalsLoadInListOrderAndTheFirstFailureInThatOrderIsReported) {
    Fixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(f.session_with_open_turn("t"));
    std::vector<records::SessionMetadata> sessions;
    for (const auto& id : ids) sessions.push_back(*f.store.read_metadata(id));
    auto read = server::read_journal_digests(f.store, sessions);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->sessions.size(), ids.size());
    // Entry i must belong to session i, because callers pair digests and metadata by index.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(read->sessions[i].session_id, ids[i]);

    // Session 7 is damaged, and session 9 after it. The appended text ends in a newline, so it
    // stands as a finished line of its own.
    std::ofstream(f.dir.path() / "sessions" / ids[7] / "events.jsonl", std::ios::app) << "{broken\n";
    std::ofstream(f.dir.path() / "sessions" / ids[9] / "events.jsonl", std::ios::app) << "{broken\n";
    auto failed = server::read_journal_digests(f.store, sessions);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, session::SessionStoreErrorKind::CorruptedEventLog);
    // The error must name session 7. With several journals being read at a time, session 9 might
    // fail earlier, and its error must not win.
    EXPECT_THAT(failed.error().to_string(), testing::HasSubstr(ids[7]));
}

// An attachment counts as referenced if any journal in the store names it, whether or not the
// session can be listed.
TEST(StartupRecovery, AttachmentReferencesIncludeFoldersThatDoNotList) {
    Fixture f;
    const std::string listed = f.session_with_open_turn("t");
    const std::string unlisted = f.session_with_open_turn("t");
    const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e.pdf";
    const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7.png";
    ASSERT_TRUE(f.store.append_durable_event(listed, "user_message", "t", json::Object{{"file_reference", a}}));
    ASSERT_TRUE(f.store.append_durable_event(unlisted, "user_message", "t", json::Object{{"file_reference", b}}));
    // The digests cover `listed` alone, so they know of reference a. Reference b has to come from
    // the journal in the other folder.
    auto read = server::read_journal_digests(f.store, f.metadata_of({listed}));
    ASSERT_TRUE(read);
    const std::vector<server::JournalDigest>& digests = read->sessions;
    // Without its metadata the folder no longer lists, but events.jsonl stays in place and still
    // names b.
    fs::remove(f.dir.path() / "sessions" / unlisted / "metadata.json");

    auto referenced = server::gather_referenced_attachments(f.store, digests);
    ASSERT_TRUE(referenced);
    EXPECT_EQ(*referenced, (session::ReferencedAttachments{a, b}));

    // An unreadable journal anywhere leaves the picture incomplete.
    std::ofstream(f.dir.path() / "sessions" / unlisted / "events.jsonl", std::ios::app) << "oops\n";
    // A failure is returned instead of the references found so far, since a partial set would make
    // a file that is still named look unreferenced.
    EXPECT_FALSE(server::gather_referenced_attachments(f.store, digests));
}

// A journal the digest reader refuses is one the strict reader refuses, with
// the same text, also where the damage is in a record no start-up step reads.
TEST(StartupRecovery, DigestsRefuseJournalsAsTheStrictReaderDoes) {
    // Each text is put in place of the session's journal and given to both readers. Nothing here
    // says which texts are refused: the strict reader decides, and the digest reader must give the
    // same answer.
    Fixture f;
    const std::string id = f.session_with_open_turn("t");
    const fs::path journal = f.dir.path() / "sessions" / id / "events.jsonl";
    // The payload goes into the line as text, so a case can hand over one that is not valid JSON.
    // The line break is included, which lets lines be joined by simple addition.
    auto at = [&](int seq, std::string_view kind, std::string_view payload) {
        return test_support::journal_line({.seq_num = static_cast<std::uint64_t>(seq),
                                           .event_kind = kind,
                                           .session_id = id,
                                           .turn_id = "t",
                                           .payload = payload}) +
               "\n";
    };
    // A sound first record, so that whatever is wrong lies in what follows it.
    const std::string first = at(1, "turn_started", "{}");
    // Besides broken payloads, the texts vary the frame: an empty line at the end, a sequence
    // number that jumps from 1 to 3, another format version, another session's id, and a record
    // cut after 40 bytes with no line break. In the nesting cases the record and its payload
    // object add two levels to the brackets, so 125 of them reach depth 127 and 126 reach depth
    // 128.
    const std::vector<std::string> journals = {
        first + at(2, "tool_exchange", R"({"observations":[{"content":"x"}]})"),
        first + at(2, "tool_exchange", R"({"observations":[{"content":"x"]})"),
        first + at(2, "assistant_response", R"({"text":"\q"})"),
        first + at(2, "assistant_response", "[" + std::string(130, '[') + "]"),
        first + at(2, "tool_exchange", "1") + "\n",
        first + at(3, "tool_exchange", "1"),
        first + at(2, "tool_exchange", "1 2"),
        first + test_support::journal_line({.seq_num = 2, .session_id = id, .payload = "1", .format_version = 2}) + "\n",
        first + test_support::journal_line({.seq_num = 2, .session_id = "other", .payload = "1"}) + "\n",
        first + R"({"seq_num":2,"event_kind":"k","session_id":")" + id + R"(","timestamp":5,"payload":1})" + "\n",
        first + at(2, "tool_exchange", R"({"a":1})").substr(0, 40),
        // Records start-up reads members of, nested up to and past the limit.
        first + at(2, "turn_completed", R"({"m":)" + std::string(125, '[') + std::string(125, ']') + "}"),
        first + at(2, "turn_completed", R"({"m":)" + std::string(126, '[') + std::string(126, ']') + "}"),
        first + at(2, "tool_invocation_started", R"({"tool_name":)" + std::string(126, '[') + std::string(126, ']') + "}"),
        first + at(2, "turn_completed", R"({"cleanup_state":"x",})"),
        first + at(2, "turn_completed", R"({"cleanup_state":"x""metrics":1})"),
        first + at(2, "turn_completed", R"({"cleanup_state":tru})"),
        first + at(2, "turn_completed", R"({"cleanup_state":"\u00zz"})"),
    };
    // Read once for all texts, as just the journal changes from one to the next.
    const std::vector<records::SessionMetadata> sessions = f.metadata_of({id});
    for (const std::string& text : journals) {
        SCOPED_TRACE(text);
        std::ofstream(journal, std::ios::trunc | std::ios::binary) << text;
        auto strict = f.store.load_events_verified(id);
        // Written again so that both readers start from the same bytes, whatever the first read
        // did to the file.
        std::ofstream(journal, std::ios::trunc | std::ios::binary) << text;
        auto read = server::read_journal_digests(f.store, sessions);
        // Holds in both directions: a text the strict reader accepts must be accepted here too.
        ASSERT_EQ(read.has_value(), strict.has_value());
        if (!strict) {
            EXPECT_EQ(read.error().to_string(), strict.error().to_string());
        }
    }
}

// Many sessions, read a few at a time and taken in list order: the digests
// and the rebuilt queue are those of the whole journals read at once.
TEST(StartupRecovery, DigestsAgreeWithAReadOfTheWholeJournals) {
    // Forty sessions stop at different stages of a queued prompt's life. The remainder i % 4 picks
    // the stage (waiting, claimed, interrupted, completed) and i / 4 picks the variant of the tool
    // and turn records, so the two vary independently.
    Fixture f;
    std::vector<std::string> ids;
    const std::string tracked = R"({"process_launch_tracking_version":1,"tool_execution_tracking_version":1})";
    for (int i = 0; i < 40; ++i) {
        auto meta = f.store.create_session("s");
        const std::string& id = meta->session_id;
        ids.push_back(id);
        // A failed ASSERT_TRUE in a lambda leaves just the lambda, so the loop would go on with
        // the next event; the test is still marked as failed.
        auto add = [&](std::string_view kind, const std::string& turn, json::Value payload) {
            ASSERT_TRUE(f.store.append_routine_event(id, kind, turn, std::move(payload)));
        };
        const std::string turn = "t" + std::to_string(i);
        session::QueuedPromptRecord record;
        record.queue_id = "queue-" + std::to_string(i);
        // Runs against the list order: session 0 gets 40 and session 39 gets 1. A queue merely
        // kept in the order the sessions were read would therefore differ from one ordered by
        // sequence.
        record.sequence = static_cast<std::uint64_t>(40 - i);
        record.session_id = id;
        record.request.session_id = id;
        record.request.turn_id = turn;
        record.request.user_message = "again";
        add("prompt_queued", turn, json::Object{{"queue_id", record.queue_id}, {"record", record.to_value()}});
        if (i % 4 == 0) continue;  // waiting
        add("prompt_queue_claimed", turn, json::Object{{"queue_id", record.queue_id}});
        if (i % 4 == 1) continue;  // claimed, never confirmed
        // Every member the start-up steps read of the tool and turn records
        // sways the verdicts of some session (variant v, in a turn left
        // open or ended), among members they do not read.
        const int v = i / 4;
        // v runs from 0 to 9. For example i = 14 gives stage 2 and v = 3: a tracked turn with a
        // "write_file" call that finished as "failed", left open after it.
        const bool untracked = v == 1 || v == 4;
        add("turn_started", turn, *json::parse_value(untracked ? R"({"unread":1})" : tracked));
        const std::string_view tool = v == 3 ? "write_file" : v == 4 || v == 8 ? "run_command" : "read_file";
        json::Object started{{"tool_invocation_id", "i" + turn}, {"tool_name", tool}, {"argument_fingerprint", "f"},
                             {"file_reference", "0f8fad5b-d9cb-469f-a165-70867728950e.pdf"}};
        // Three forms of the class are covered: absent for v = 8, "Mutating" for v = 2 although
        // the tool is "read_file", and "ReadOnly" for the others, including the "write_file" call
        // of v = 3. Name and class thus disagree in some sessions.
        if (v != 8) started.set("execution_class", v == 2 ? "Mutating" : "ReadOnly");
        add("tool_invocation_started", turn, std::move(started));
        add("tool_exchange", turn, json::Object{{"observations", json::Array{json::Value("big")}}});
        add("process_launch_intended", turn, json::Object{{"command", "make"}, {"launch_id", "l" + turn}});
        // Sessions 2, 10, 18, 26 and 34 end here, with a tool call that was started and not
        // finished and a launch that was intended and not ended.
        if (i % 4 == 2 && v % 2 == 0) continue;  // interrupted inside the tool call
        add("tool_invocation_finished", turn,
            json::Object{{"tool_invocation_id", "i" + turn}, {"status", v == 3 ? "failed" : "succeeded"},
                         {"duration_ms", 3}});
        // Sessions 6, 14, 22, 30 and 38 end here: the call has its end, but the launch and the
        // turn are still open.
        if (i % 4 == 2) continue;  // interrupted after it
        // Just session 31 gets this record, because the other sessions with v = 7 have left the
        // loop body by now. In the same way the "unknown" clean-up state below reaches session 27
        // alone.
        if (v == 7) add("command_cleanup", turn, json::Object{{"state", "verified"}});
        add("process_launch_ended", turn, json::Object{{"launch_id", "l" + turn}});
        add("turn_completed", turn,
            json::Object{{"cleanup_state", v == 6 ? "unknown" : "verified_or_not_applicable"}, {"metrics", 1}});
        add("prompt_queue_terminal", turn, json::Object{{"queue_id", record.queue_id}, {"status", "completed"}});
    }
    std::vector<records::SessionMetadata> sessions;
    for (const std::string& id : ids) sessions.push_back(*f.store.read_metadata(id));

    auto read = server::read_journal_digests(f.store, sessions);
    ASSERT_TRUE(read);
    std::vector<session::SessionJournal> journals;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        auto events = f.store.load_events_verified(ids[i]);
        ASSERT_TRUE(events);
        const server::JournalDigest& digest = read->sessions[i];
        EXPECT_EQ(digest.session_id, ids[i]);
        // From here on each field of the digest is held against the function that works it out
        // from the complete list of events.
        EXPECT_EQ(digest.open_turn, session::find_interrupted_turn(*events));
        session::ExecutionAudit audit;
        audit.replay(ids[i], *events);
        EXPECT_EQ(digest.audit_unresolved, audit.unresolved());
        // The events move into `journals`, which is needed whole for the queue rebuild after the
        // loop. `events` must not be read past this line, so the later checks go through
        // journals.back().
        journals.push_back({ids[i], std::move(*events)});
        // The function takes a run of journals. A span of one element limits it to this session,
        // to match a digest that covers one session.
        const auto unended = session::unended_launches(std::span(&journals.back(), 1));
        // Must stop the test on a mismatch, since the loop below indexes both lists with the same
        // k.
        ASSERT_EQ(digest.unended_launches.size(), unended.size());
        for (std::size_t k = 0; k < unended.size(); ++k) {
            EXPECT_EQ(digest.unended_launches[k].launch_id, unended[k].launch_id);
        }
        session::ReferencedAttachments references;
        for (const auto& e : journals.back().events) session::collect_attachment_file_references(e.payload, references);
        EXPECT_EQ(digest.references, references);
    }
    // Rebuilt from all journals together, since the queue spans sessions. The comparison goes
    // index by index, so the order has to agree as well as the entries.
    const auto expected = session::rebuild_prompt_queue_states(journals);
    ASSERT_EQ(read->queue.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(read->queue[k].record, expected[k].record);
        EXPECT_EQ(read->queue[k].state, expected[k].state);
    }
}

// Start-up reads the tool and turn records as they are read, keeping only
// the few top-level members its steps look at, room and all, from one
// record to the next. Whatever shape those members take (mistyped,
// escaped, nested, repeated, missing in the next record, or a payload that
// is no object), every verdict is the one a reading of whole records gives.
TEST(StartupRecovery, DigestsAgreeWithWholeRecordsWhateverShapeTheMembersRead) {
    // `turn` defaults to "t", the turn that most records belong to; a line that names "u" brings
    // in a second turn of the same session.
    struct Line {
        std::string_view kind;
        std::string payload;
        std::string_view turn = "t";
    };
    // The starts of a turn with both tracking versions and, next, of one with neither. The audit's
    // verdict on the same tool call can depend on which of them came before it.
    const Line tracked{"turn_started", R"({"process_launch_tracking_version":1,"tool_execution_tracking_version":1})"};
    const Line untracked{"turn_started", R"({"objective":"x"})"};
    const auto start = [](std::string_view id, std::string_view tool, std::string_view rest = R"(,"execution_class":"ReadOnly")") {
        return Line{"tool_invocation_started",
                    R"({"tool_invocation_id":")" + std::string(id) + R"(","tool_name":")" + std::string(tool) + "\"" +
                        std::string(rest) + "}"};
    };
    // Puts the status ahead of the id, the reverse of the order used in the test above, so the
    // members cannot be taken by position.
    const auto finish = [](std::string_view id, std::string_view status) {
        return Line{"tool_invocation_finished",
                    R"({"status":")" + std::string(status) + R"(","tool_invocation_id":")" + std::string(id) + "\"}"};
    };
    const Line completed{"turn_completed", R"({"cleanup_state":"verified_or_not_applicable","metrics":{"a":[1]}})"};
    const Line unknown_end{"turn_completed", R"({"cleanup_state":"unknown"})"};
    // Each inner list is the journal of one session. No expected verdicts stand beside them,
    // because a reading of whole records supplies those below. Where a member is repeated with
    // different values, both orders appear for some members, such as 1 then 2 and 2 then 1, so
    // taking the wrong one of the two can show up.
    const std::vector<std::vector<Line>> journals = {
        // Tracking versions as numbers of every form, and repeated.
        {{"turn_started", R"({"tool_execution_tracking_version":1.0})"}, start("c1", "run_command")},
        {{"turn_started", R"({"tool_execution_tracking_version":-1})"}},
        {{"turn_started", R"({"tool_execution_tracking_version":"1"})"}},
        {{"turn_started", R"({"tool_execution_tracking_version":{"v":1}})"}},
        {{"turn_started", R"({"tool_execution_tracking_version":1,"tool_execution_tracking_version":2})"}},
        {{"turn_started", R"({"tool_execution_tracking_version":2,"tool_execution_tracking_version":1})"}},
        {{"turn_started", R"({"process_launch_tracking_version":-1})"}, start("c1", "run_command")},
        {{"turn_started", R"({"process_launch_tracking_version":1,"process_launch_tracking_version":0})"},
         start("c1", "git_status")},
        // Payloads that are no object.
        {tracked, {"tool_invocation_started", "[]"}},
        {tracked, {"tool_invocation_started", R"("c1")"}},
        {{"turn_started", "null"}, completed},
        {{"turn_started", R"([{"tool_execution_tracking_version":1}])"}},
        // Ids and names escaped, mistyped, nested, repeated, blank.
        {tracked, start(R"(c\u0031)", "run_command"), finish("c1", "succeeded")},
        {tracked, start("c1", R"(read\u005ffile)"), {"turn_interrupted", R"({"state":"x"})"}},
        {tracked, {"tool_invocation_started", R"({"tool_invocation_id":7,"tool_name":"read_file"})"}},
        {tracked, {"tool_invocation_started", R"({"tool_invocation_id":{"id":"c1"},"tool_name":"read_file"})"}},
        {tracked, {"tool_invocation_started", R"({"tool_invocation_id":"c1","tool_invocation_id":"c2","tool_name":"run_command"})"},
         finish("c2", "succeeded")},
        {tracked, start(R"( \t)", "read_file")},
        {tracked, start("c1", "run_command"), start("c1", "run_command"), finish("c1", "succeeded")},
        // Classes: a nested one is present but no text.
        {tracked, start("c1", "read_file", R"(,"execution_class":{"k":"ReadOnly"})")},
        {tracked, start("c1", "read_file", R"(,"execution_class":null)")},
        {tracked, start("c1", "read_file", R"(,"execution_class":"Mutating","execution_class":"ReadOnly")")},
        {tracked, start("c1", "read_file", "")},
        // A member one record has and the next lacks.
        {tracked, start("c1", "read_file"), {"tool_invocation_started", R"({"tool_invocation_id":"c2","execution_class":"ReadOnly"})"}},
        {tracked, start("c1", "run_command"), finish("c1", "failed"), start("c2", "run_command"),
         {"tool_invocation_finished", R"({"tool_invocation_id":"c2"})"}},
        {tracked, start("c1", "run_command"), unknown_end, {"turn_started", "{}", "u"}, {"turn_completed", "{}", "u"}},
        {tracked, {"turn_interrupted", R"({"state":"unknown_cleanup"})"}, {"turn_started", "{}", "u"},
         {"turn_interrupted", "{}", "u"}},
        // Statuses and states, escaped and mistyped.
        {tracked, start("c1", "run_command"), finish("c1", R"(succ\u0065eded)")},
        {tracked, start("c1", "run_command"), {"tool_invocation_finished", R"({"status":["failed"],"tool_invocation_id":"c1"})"}},
        {tracked, start("c1", "write_file"), finish("c1", "not_started"), completed},
        {untracked, {"command_cleanup", R"({"state":"verif\u0069ed"})"}, completed},
        {untracked, {"command_cleanup", R"({"state":{"verified":true}})"}, completed},
        {untracked, {"turn_completed", R"({"cleanup_state":"unknown","cleanup_state":"verified"})"}},
        {untracked, {"turn_completed", R"({"cleanup_state":"verified","cleanup_state":"unknown"})"}},
        // Commands of turns from before launches were recorded.
        {untracked, start("c1", "run_command"), completed},
        {untracked, start("c1", "run_command"), unknown_end},
        {untracked, start("c1", "git_diff"), {"command_cleanup", R"({"state":"incomplete"})"}},
        {{"turn_started", R"({"process_launch_tracking_version":1})"}, start("c1", "run_command")},
        // Turns left open, closed, started again.
        {tracked, completed, tracked},
        {tracked, {"turn_failed", "7"}, {"turn_started", "{}", "u"}, {"turn_cancelled", "{}", "t"}},
        {{"turn_started", "{}", "u"}, tracked, {"turn_completed", "{}", "u"}},
        // Laid out otherwise than the journal writer lays records out.
        {tracked, {"tool_invocation_started", R"( { "tool_invocation_id" : "c1" , "tool_name" : "run_command" } )"}},
        {{"turn_started", R"({"tool_execution_tracking_version":true})"}},
        {tracked, start("c1", "read_file", R"(,"execution_class":"ReadOnly","extra":[{"a":{"b":[1,2,{}]}}])"),
         {"turn_completed", R"({"cleanup_state":false})"}},
        // Files named at the top and below it.
        {tracked, start("c1", "read_file", R"(,"file_reference":"0f8fad5b-d9cb-469f-a165-70867728950e.pdf")")},
        {tracked, start("c1", "read_file",
                        R"(,"file_reference":"0f8fad5b-d9cb-469f-a165-70867728950e.pdf","file_reference":7)")},
        {tracked, start("c1", "read_file",
                        R"(,"file_reference":{"file_reference":"1f8fad5b-d9cb-469f-a165-70867728950e.png"})")},
        {tracked, {"turn_completed", R"({"metrics":[{"file_reference":"2f8fad5b-d9cb-469f-a165-70867728950e.pdf"}]})"}},
    };
    Fixture f;
    std::vector<std::string> ids;
    for (const std::vector<Line>& lines : journals) {
        // The session is created through the store to get its folder and metadata; its journal is
        // then overwritten with the lines of the case.
        const std::string id = f.store.create_session("work")->session_id;
        ids.push_back(id);
        std::string text;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            // Sequence numbers have to start at 1 and rise by one for the reader to accept the
            // journal. The times rise as well, so records can be told apart by them.
            text += test_support::journal_line({.seq_num = k + 1,
                                                .event_kind = lines[k].kind,
                                                .session_id = id,
                                                .turn_id = lines[k].turn,
                                                .timestamp = 1000 + k,
                                                .payload = lines[k].payload}) +
                    "\n";
        }
        // Written straight to the file, because the store takes parsed values and so could not
        // keep the escapes and spacing as they are spelled here.
        std::ofstream(f.dir.path() / "sessions" / id / "events.jsonl", std::ios::trunc | std::ios::binary) << text;
    }
    std::vector<records::SessionMetadata> sessions;
    for (const std::string& id : ids) sessions.push_back(*f.store.read_metadata(id));
    auto read = server::read_journal_digests(f.store, sessions);
    // One refused journal fails the whole read, so this also demands that every case is a valid
    // journal, however odd its payloads.
    ASSERT_TRUE(read) << read.error().to_string();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto events = f.store.load_events_verified(ids[i]);
        ASSERT_TRUE(events);
        // Gives a failure its context: the trace prints the records of the session at hand, as the
        // cases have no names.
        std::string shown;
        for (const auto& e : *events) shown += e.serialize() + "\n";
        SCOPED_TRACE(shown);
        const server::JournalDigest& digest = read->sessions[i];
        EXPECT_EQ(digest.open_turn, session::find_interrupted_turn(*events));
        // Worked out here by hand: the last end of any turn in the journal, whichever turn it
        // belongs to. In the case where "t" fails, "u" starts and "t" is then cancelled, the
        // answer is "turn_cancelled" although "u" is still open. It stays empty when no turn
        // ended.
        std::optional<std::string> last_end;
        for (const auto& e : *events) {
            if (e.event_kind == "turn_completed" || e.event_kind == "turn_failed" ||
                e.event_kind == "turn_cancelled" || e.event_kind == "turn_interrupted") {
                last_end = e.event_kind;
            }
        }
        EXPECT_EQ(digest.last_turn_end, last_end);
        session::ExecutionAudit audit;
        audit.replay(ids[i], *events);
        EXPECT_EQ(digest.audit_unresolved, audit.unresolved());
        // Copies the events, since the references are collected from `events` further down.
        const session::SessionJournal journal{ids[i], *events};
        const auto unended = session::unended_launches(std::span(&journal, 1));
        ASSERT_EQ(digest.unended_launches.size(), unended.size());
        for (std::size_t k = 0; k < unended.size(); ++k) {
            EXPECT_EQ(digest.unended_launches[k].launch_id, unended[k].launch_id);
            EXPECT_EQ(digest.unended_launches[k].command, unended[k].command);
            EXPECT_EQ(digest.unended_launches[k].recorded_at_ms, unended[k].recorded_at_ms);
        }
        session::ReferencedAttachments references;
        for (const auto& e : *events) session::collect_attachment_file_references(e.payload, references);
        // Compares complete sets, so a reference nested below the top level must be found, and one
        // that a repeated member replaced must be treated as the whole reading treats it.
        EXPECT_EQ(digest.references, references);
    }
}

// The queue rebuild reads only the kind and turn of a turn record: those
// are all a digest keeps of one, whatever its payload held.
TEST(StartupRecovery, TurnRecordsKeptForTheQueueCarryNoPayload) {
    // Three records matter to the queue here: the start and the end of the turn, and the removal
    // of a queue entry. The first two must come back stripped and the third intact.
    Fixture f;
    const std::string id = f.session_with_open_turn("t");
    // The large member makes the point of dropping payloads: kept, it would stay in memory for
    // each such turn until the queue is rebuilt.
    ASSERT_TRUE(f.store.append_durable_event(id, "turn_completed", "t",
                                             json::Object{{"metrics", std::string(100'000, 'm')}}));
    ASSERT_TRUE(f.store.append_durable_event(id, "prompt_queue_removed", "t", json::Object{{"queue_id", "q"}}));
    // Passed by address, this receives the records that the queue rebuild needs, next to the
    // digest that the call returns.
    session::SessionJournal queue_events;
    ASSERT_TRUE(server::read_journal_digest(f.store, id, &queue_events));
    ASSERT_EQ(queue_events.events.size(), 3u);
    EXPECT_EQ(queue_events.events[1].event_kind, "turn_completed");
    EXPECT_EQ(queue_events.events[1].turn_id, "t");
    // The start was journaled with an empty object, so null shows that the payload was dropped and
    // not merely read as empty.
    EXPECT_TRUE(queue_events.events[0].payload.is_null());
    EXPECT_TRUE(queue_events.events[1].payload.is_null());
    // A queue record keeps its payload, as the queue id that says which prompt it concerns is
    // found there.
    EXPECT_EQ(queue_events.events[2].payload, json::Value(json::Object{{"queue_id", "q"}}));
}

// Whether an interrupted turn was harmless is read again from its journal;
// a journal that is gone by then, or a session that was not listed, proves
// nothing.
TEST(StartupRecovery, TurnAuditsAreReadAgainAndAJournalThatFailsProvesNothing) {
    // Asks the same question of one turn before and after its journal disappears, from an object
    // that has already read it and from one that has not.
    Fixture f;
    const std::string id = f.session_with_open_turn("t");
    const std::string other = f.session_with_open_turn("t");
    // The start written by the helper has an empty payload, so a second start of the same turn
    // supplies the tracking version.
    ASSERT_TRUE(f.store.append_durable_event(id, "turn_started", "t",
                                             json::Object{{"tool_execution_tracking_version", 1u}}));
    ASSERT_TRUE(f.store.append_durable_event(other, "turn_started", "t",
                                             json::Object{{"tool_execution_tracking_version", 1u}}));
    auto read = server::read_journal_digests(f.store, f.metadata_of({id, other}));
    ASSERT_TRUE(read);
    // Built from the first digest alone, which makes `other` a session that the audits were not
    // told of.
    const server::JournalAudits audits(f.store, std::span<const server::JournalDigest>(read->sessions).first(1));
    fs::remove(f.dir.path() / "sessions" / other / "events.jsonl");
    EXPECT_TRUE(audits.side_effect_free(id, "t"));
    EXPECT_FALSE(audits.side_effect_free(other, "t"));
    fs::remove(f.dir.path() / "sessions" / id / "events.jsonl");
    // The journal is gone, yet the answer stands, because the object keeps what it learned at the
    // first question. A second read would turn this into false.
    EXPECT_TRUE(audits.side_effect_free(id, "t")) << "read once";

    // Covers both sessions but has read neither journal again. The turn that was shown to be
    // harmless a moment ago is now unproven, and unproven counts as false.
    const server::JournalAudits gone(f.store, read->sessions);
    EXPECT_FALSE(gone.side_effect_free(id, "t"));
}

// A prompt whose turn was cut off runs again only when that turn's journal
// proves nothing of it could have acted; a launch held before its program
// started, with no record that it was let go, never acted.
TEST(StartupRecovery, AnInterruptedPromptRunsAgainOnlyWhenItsTurnCannotHaveActed) {
    // The payload is JSON text, parsed before it is appended, so these records pass through the
    // store like real ones.
    struct Event {
        std::string_view kind;
        std::string_view payload;
    };
    // The events below are combined into cases. The two launch records share launch id "l1" and
    // the two invocation records share "t2:tool:c1", and those ids are what lets a later record
    // change the verdict on an earlier one.
    const Event tracked{"turn_started", R"({"tool_execution_tracking_version":1})"};
    const Event gated{"process_launch_intended", R"({"command":"make","cwd":"/w","gated":true,"launch_id":"l1"})"};
    const Event let_go{"process_launched",
                       R"({"boot_id":"b","launch_id":"l1","pid":9,"process_group":9,"start_ticks":1})"};
    const Event writing{"mutating_tool_intended", R"({"tool_call_id":"c1","tool_name":"edit_file"})"};
    const Event editing{"tool_invocation_started",
                        R"({"execution_class":"Mutating","tool_invocation_id":"t2:tool:c1","tool_name":"edit_file"})"};
    const Event refused{"tool_invocation_finished", R"({"status":"not_started","tool_invocation_id":"t2:tool:c1"})"};
    struct Case {
        std::string_view name;
        std::vector<Event> events;
        bool held;
    };
    // The decision turns on what the records leave possible. An intended launch with "gated" set
    // is harmless until a "process_launched" with its id follows. A "Mutating" call that ended as
    // "not_started" is harmless too, but not once a "mutating_tool_intended" was journaled, even
    // if the same end follows.
    const std::vector<Case> cases = {
        {"nothing began", {tracked}, false},
        {"a gated launch never let go", {tracked, gated}, false},
        {"a gated launch let go", {tracked, gated, let_go}, true},
        {"a file tool about to write", {tracked, writing}, true},
        {"a file tool its checks refused", {tracked, editing, refused}, false},
        {"a file tool refused after its intent", {tracked, editing, writing, refused}, true},
    };
    for (const Case& c : cases) {
        // A new store for each case, so no journal of an earlier one can take part.
        Fixture f;
        const std::string id = f.store.create_session("work")->session_id;
        for (const Event& e : c.events) {
            auto payload = json::parse_value(e.payload);
            ASSERT_TRUE(payload) << c.name;
            ASSERT_TRUE(f.store.append_durable_event(id, e.kind, "t2", std::move(*payload))) << c.name;
        }
        auto read = server::read_journal_digests(f.store, f.metadata_of({id}));
        ASSERT_TRUE(read) << c.name;
        const server::JournalAudits audits(f.store, read->sessions);
        // The state is set by hand, since these journals hold no queue events from which a prompt
        // could be rebuilt.
        session::RebuiltPrompt prompt{.record = {}, .state = session::PromptRecoveryState::TurnInterrupted};
        // Session and turn are the two keys with which the audits are asked, so they must match
        // what was journaled above.
        prompt.record.session_id = id;
        prompt.record.request.turn_id = "t2";
        // Changes the prompts in place, here through a span over a single one; the outcome is read
        // from its `recovery_blocked`.
        server::hold_prompts_interrupted_after_work(std::span(&prompt, 1), audits);
        EXPECT_EQ(prompt.record.recovery_blocked, c.held) << c.name;
    }
}

// The step takes two audits as callbacks. The first says whether a boot boundary applies, and the
// second is consulted when it does. The result is true if both agree; the message appears when the
// first says yes and the second no.
TEST(BootBoundaryCleanup, ReportsAndLogsAsTheAuditsDecide) {
    struct Case {
        bool at_boot;
        std::optional<bool> full;  // nothing: must not be asked
        bool result;
        bool logged;
    };
    // The first row ends at the first audit, quietly. In the second row both say yes, so the
    // result is true and nothing is logged. In the third the full audit says no, which gives false
    // and the message.
    const Case cases[] = {
        {false, std::nullopt, false, false},
        {true, true, true, false},
        {true, false, false, true},
    };
    for (const Case& c : cases) {
        std::ostringstream log;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        // The default logger is shared by the whole process, so the previous one is kept and put
        // back right after the call. That comes before the first ASSERT, whose early return would
        // otherwise leave a logger writing to a stream that no longer exists.
        auto previous = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
        int full_calls = 0;
        auto result = server::report_boot_boundary_cleanup([&]() -> session::StoreResult<bool> { return c.at_boot; },
                                                           [&]() -> session::StoreResult<bool> {
                                                               ++full_calls;
                                                               // The fallback just gives the callback something to
                                                               // return in the row where it must not be asked; the
                                                               // call count is what exposes such a call.
                                                               return c.full.value_or(true);
                                                           });
        spdlog::set_default_logger(previous);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.result);
        EXPECT_EQ(full_calls, c.full ? 1 : 0);
        const std::string text = log.str();
        // Compares found with expected, so the rows that should stay quiet are checked for the
        // absence of the message too.
        EXPECT_EQ(text.find("OS boot boundary verified interrupted execution cleanup; historical outcomes and "
                            "claimed queue items remain unresolved") != std::string::npos,
                  c.logged)
            << text;
    }
}

// Puts the same failing audit first in one place and then in the other, as an error from either
// must reach the caller and not be taken for a "no".
TEST(BootBoundaryCleanup, AnAuditErrorEndsTheStep) {
    int full_calls = 0;
    auto failing = []() -> session::StoreResult<bool> {
        return std::unexpected(session::SessionStoreError::io_text("disk gone"));
    };
    auto result = server::report_boot_boundary_cleanup(failing, [&]() -> session::StoreResult<bool> {
        ++full_calls;
        return false;
    });
    ASSERT_FALSE(result);
    // An error from the first audit ends the step before the second is asked.
    EXPECT_EQ(full_calls, 0);
    // The first audit has to say true here, since otherwise the failing one would not be reached.
    auto second = server::report_boot_boundary_cleanup([]() -> session::StoreResult<bool> { return true; }, failing);
    EXPECT_FALSE(second);
}

}  // namespace
