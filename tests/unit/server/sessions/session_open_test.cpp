// "session/open" writes its answer while it reads the journal. What it
// writes must be, byte for byte, the answer built whole from the lenient
// reading (every event's generic value, written compact), with the same
// warnings on standard error in the same place; and the answer stays one
// line that nothing else written meanwhile lands inside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "protocol/message.hpp"
#include "records/session_records.hpp"
#include "server/dispatcher.hpp"
#include "server/output.hpp"
#include "server/server_state.hpp"
#include "server/storage_root/journal_digests.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/server/test_pipe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the front end sees of one request: the answer line(s) and standard
// error.
struct Seen {
    std::string out;
    std::string err;
};

struct OpenFixture {
    test_support::TempDir dir;
    server::ServerState state;
    server_test::TestPipe pipe;
    server::ProtocolOutput output{pipe.write_end.get()};
    std::string id;

    OpenFixture() {
        state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(dir.path()));
        state.output = &output;
        id = state.session_store->create_session("opened")->session_id;
    }

    [[nodiscard]] fs::path folder() const { return dir.path() / "sessions" / id; }
    void write_journal(std::string_view bytes) const { test_support::write_bytes(folder() / "events.jsonl", bytes); }

    // The answer as the agent writes it now: a failure comes back from the
    // dispatcher, a result goes straight to the output.
    Seen open(const std::string& session_id) {
        testing::internal::CaptureStderr();
        auto answer = server::handle_request(
            state, protocol::ProtocolRequest{"r", "session/open", json::Value(json::Object{{"session_id", session_id}})});
        Seen seen;
        seen.err = testing::internal::GetCapturedStderr();
        if (answer) {
            seen.out = answer->serialize() + "\n";
            EXPECT_EQ(pipe.line(20ms), std::nullopt) << "a failure answered on the output as well";
        } else if (auto line = pipe.line(1000ms)) {
            seen.out = *line + "\n";
        }
        return seen;
    }

    // The answer built whole, as it always was: both loads, the metadata's
    // failure first, then every event's generic value in one result.
    Seen open_whole(const std::string& session_id) const {
        const session::SessionStore& store = *state.session_store;
        testing::internal::CaptureStderr();
        auto metadata = store.load_metadata(session_id);
        auto events = store.load_events(session_id);
        Seen seen;
        seen.err = "[IPC] request r method=session/open\n" + testing::internal::GetCapturedStderr();
        std::optional<std::string> failure;
        if (!metadata) {
            failure = "Failed to open session: " + metadata.error().to_string();
        } else if (!events) {
            failure = "Failed to open session: " + events.error().to_string();
        }
        if (failure) {
            seen.err += "[IPC] response r method=session/open status=error error=" + *failure + "\n";
            seen.out = protocol::make_protocol_response("r", std::nullopt, protocol::ProtocolError{-32603, *failure, {}})
                           .serialize() +
                       "\n";
            return seen;
        }
        seen.err += "[IPC] response r method=session/open status=ok\n";
        json::Array list;
        for (const records::SessionEvent& event : events->events) list.push_back(event.to_value());
        json::Value result(json::Object{{"events", json::Value(std::move(list))}, {"metadata", metadata->to_value()}});
        seen.out = protocol::make_protocol_response("r", std::move(result), std::nullopt).serialize() + "\n";
        return seen;
    }
};

// A journal line as the store writes a record.
std::string record_line(std::uint64_t seq, std::string_view session_id, std::string_view kind,
                        std::optional<std::string> turn_id, std::string_view payload_json) {
    records::SessionEvent event;
    event.seq_num = seq;
    event.format_version = 1;
    event.event_kind = std::string(kind);
    event.session_id = std::string(session_id);
    event.turn_id = std::move(turn_id);
    event.timestamp = 1700000000000 + seq;
    event.payload = *json::parse_value(payload_json);
    return event.serialize();
}

// Lines the store writes, with `{S}` standing for the session id.
std::string store_lines(std::string_view session_id) {
    return record_line(1, session_id, "turn_started", "t1", R"({"prompt":"hi \"there\"\n\u0001 é 😀"})") + "\n" +
           record_line(2, session_id, "tool_exchange", std::nullopt,
                       R"({"observations":[{"content":{"n":-12,"big":18446744073709551615}}],"z":null,"a":[true,false]})") +
           "\n" + record_line(3, session_id, "turn_completed", "t1", "null") + "\n" +
           record_line(4, session_id, "kind with é and \x7f", "t-\x7f", R"("just text")") + "\n";
}

std::string with_session(std::string text, std::string_view session_id) {
    for (std::size_t at = text.find("{S}"); at != std::string::npos; at = text.find("{S}", at)) {
        text.replace(at, 3, session_id);
    }
    return text;
}

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

struct JournalCase {
    const char* name;
    // The journal's bytes after the store's own lines; `{S}` is the session id.
    std::string after_store_lines;
};

// Each journal is opened both ways; the answers and standard error must
// match, whichever way a line is written: from its bytes, or read and
// written anew.
TEST(SessionOpenStreaming, AnswersAsTheWholeAnswerDid) {
    const std::string head = R"({"seq_num":5,"format_version":1,"event_kind":"k","session_id":"{S}",)";
    const std::vector<JournalCase> cases = {
        {"store lines only", ""},
        {"payloads not in the writer's form",
         head + R"("timestamp":9,"payload":{"b": 1,"a":[1.0,-0,1e2,0.1,"\u0041","\/"],"a":3}})" + "\n" + head +
             R"("timestamp":9,"payload":{"x":1,"x":{"y":2}}})" + "\n" + head +
             R"("timestamp":9,"payload":{"b":1,"a":2}})" + "\n" + head + R"("timestamp":9,"payload":007})" + "\n"},
        {"records laid out otherwise",
         R"({"payload":{},"timestamp":1,"turn_id":"t","session_id":"{S}","event_kind":"k","format_version":1,"seq_num":6})"
         "\n"
         R"( {"seq_num":7,"format_version":1,"event_kind":"\u006b","session_id":"{S}","turn_id":"t\u0041","timestamp":1,"payload":1} )"
         "\n" +
             head + R"("turn_id":null,"timestamp":1,"payload":{}})" + "\n" + head +
             R"("timestamp":1,"payload":{}}   )" + "\n"},
        {"damaged lines",
         "not json\n{\"seq_num\":1}\n" + head + R"("timestamp":1,"payload":{}}x)" + "\n" + head +
             R"("timestamp":1,"payload":{}}})" + "\n" +
             R"({"seq_num":99999999999999999999,"format_version":1,"event_kind":"k","session_id":"{S}","timestamp":1,"payload":1})"
             "\n" +
             head + R"("timestamp":1,"payload":"tab	inside"})" + "\n"},
        {"payloads nested deep", head + R"("timestamp":1,"payload":)" + nested(100) + "}\n" + head +
                                     R"("timestamp":1,"payload":)" + nested(200) + "}\n"},
        {"a torn tail", head + R"("timestamp":1,"payl)"},
        {"a whole record without its line feed", head + R"("timestamp":1,"payload":{}})"},
        {"a tail cut inside a character", head + "\"timestamp\":1,\"payload\":\"\xc3"},
        {"blank lines", "\n   \n\t\r\n" + head + R"("timestamp":1,"payload":[]})" + "\n\n"},
        {"line ends with carriage returns", head + R"("timestamp":1,"payload":[1]})" + "\r\n" + head +
                                                R"("timestamp":2,"payload":[2]})" + "\r\r\n"},
        {"a line that is not UTF-8", "not json\n" + head + "\"timestamp\":1,\"payload\":\"\xff\"}\n" + head +
                                         R"("timestamp":1,"payload":{}})" + "\n"},
        {"an empty journal", ""},
        {"lines read anew between lines written from their bytes",
         head + R"("timestamp":1,"payload":{"b":1,"a":2}})" + "\n" + head +
             R"("turn_id":"t2","timestamp":2,"payload":{"a":[1]}})" + "\n" + head +
             R"("timestamp":3,"payload":{"a": 1}})" + "\n" + head + R"("timestamp":4,"payload":"x"})" + "\n"},
    };
    for (const JournalCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpenFixture f;
        const std::string own = std::string_view(c.name) == "an empty journal" ? "" : store_lines(f.id);
        f.write_journal(own + with_session(c.after_store_lines, f.id));
        const Seen whole = f.open_whole(f.id);
        const Seen seen = f.open(f.id);
        EXPECT_EQ(seen.out, whole.out);
        EXPECT_EQ(seen.err, whole.err);
    }
}

// Opening what is not there, or a session whose record is gone, fails as
// it did, after the journal's warnings were written as they were.
TEST(SessionOpenStreaming, FailuresAnswerAsTheyDid) {
    {
        OpenFixture f;
        const Seen whole = f.open_whole("sess-1-1");
        EXPECT_NE(whole.out.find("Session not found: sess-1-1"), std::string::npos) << whole.out;
        const Seen seen = f.open("sess-1-1");
        EXPECT_EQ(seen.out, whole.out);
        EXPECT_EQ(seen.err, whole.err);
    }
    {
        OpenFixture f;
        f.write_journal(store_lines(f.id) + "damaged\n" + store_lines(f.id));
        fs::remove(f.folder() / "metadata.json");
        // A fresh store, which cannot have kept the record.
        f.state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(f.dir.path()));
        const Seen whole = f.open_whole(f.id);
        EXPECT_NE(whole.out.find("Failed to open session"), std::string::npos) << whole.out;
        EXPECT_NE(whole.err.find("Skipping corrupted session event at line 5"), std::string::npos) << whole.err;
        const Seen seen = f.open(f.id);
        EXPECT_EQ(seen.out, whole.out);
        EXPECT_EQ(seen.err, whole.err);
    }
}

// Once a journal was read whole and found sound (by an open, or by
// start-up's strict reading), an open that finds it unchanged since checks
// nothing; whatever happened to the journal meanwhile, it answers as the
// answer built whole does.
TEST(SessionOpenStreaming, AReopenAnswersAsTheWholeAnswerWhateverChangedSince) {
    const auto append = [](OpenFixture& f, std::string_view bytes) {
        std::ofstream(f.folder() / "events.jsonl", std::ios::binary | std::ios::app) << bytes;
    };
    const auto rewrite_a_byte = [](OpenFixture& f) {
        std::fstream journal(f.folder() / "events.jsonl", std::ios::binary | std::ios::in | std::ios::out);
        journal.seekp(3);
        journal.put('\xff');
    };
    struct Change {
        const char* name;
        std::function<void(OpenFixture&)> apply;
    };
    const std::vector<Change> changes = {
        {"nothing", [](OpenFixture&) {}},
        {"lines appended",
         [&](OpenFixture& f) { append(f, record_line(5, f.id, "k", "t2", R"({"b":1,"a":2})") + "\n"); }},
        {"a line that is not UTF-8 appended", [&](OpenFixture& f) { append(f, "\xff\n"); }},
        {"a torn tail appended", [&](OpenFixture& f) { append(f, R"({"seq_num":5,"form)"); }},
        {"cut back, then written on", [](OpenFixture& f) {
             f.write_journal(record_line(1, f.id, "k", "t1", "1") + "\n\xff\n" + store_lines(f.id) + store_lines(f.id));
         }},
        {"replaced by a longer copy, damaged before the end of the first", [](OpenFixture& f) {
             const fs::path copy = f.folder() / "copy";
             test_support::write_bytes(copy, "\xfe\n" + store_lines(f.id) + store_lines(f.id));
             fs::rename(copy, f.folder() / "events.jsonl");
         }},
        {"a byte of an earlier line rewritten in place, then a line appended", [&](OpenFixture& f) {
             rewrite_a_byte(f);
             append(f, record_line(5, f.id, "k", "t2", "{}") + "\n");
         }},
        // Same size, and the modification time as it was: only the change
        // time tells.
        {"a byte rewritten in place, its modification time set back", [&](OpenFixture& f) {
             const fs::path journal = f.folder() / "events.jsonl";
             struct stat before {};
             ASSERT_EQ(::stat(journal.c_str(), &before), 0);
             rewrite_a_byte(f);
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, journal.c_str(), times, 0), 0);
         }},
    };
    enum class Found : std::uint8_t { ByAnOpen, AtStartUp };
    for (const Found found : {Found::ByAnOpen, Found::AtStartUp}) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.name) + (found == Found::ByAnOpen ? ", after an open" : ", after start-up"));
            OpenFixture f;
            f.write_journal(store_lines(f.id));
            // Past the few ticks within which a later change could leave the
            // journal's times as they were, so that what is found is trusted.
            std::this_thread::sleep_for(40ms);
            if (found == Found::ByAnOpen) {
                ASSERT_NE(f.open(f.id).out.find(R"("result":{"events":[{)"), std::string::npos);
            } else {
                auto digest = server::read_journal_digest(*f.state.session_store, f.id);
                ASSERT_TRUE(digest) << digest.error().to_string();
                f.state.sound_journals.keep(f.id, digest->sound);
            }
            change.apply(f);
            const Seen whole = f.open_whole(f.id);
            const Seen seen = f.open(f.id);
            EXPECT_EQ(seen.out, whole.out);
            EXPECT_EQ(seen.err, whole.err);
            // And again, from what this open found.
            const Seen again = f.open(f.id);
            EXPECT_EQ(again.out, whole.out);
        }
    }
}

// The answer's line is written a piece at a time while another thread may
// write a notification: that one waits, and lands after the answer whole.
TEST(SessionOpenStreaming, ANotificationWrittenMeanwhileLandsOutsideTheAnswer) {
    OpenFixture f;
    std::string journal;
    const std::string pad(1000, 'p');
    for (std::uint64_t seq = 1; seq <= 2000; ++seq) {
        journal += record_line(seq, f.id, "step", "t1", R"({"text":")" + pad + R"("})") + "\n";
    }
    f.write_journal(journal);
    const std::string expected = f.open_whole(f.id).out;
    // A small pipe: the answer, two megabytes, waits for the reader all along.
    ASSERT_GE(::fcntl(f.pipe.write_end.get(), F_SETPIPE_SZ, 4096), 0);

    testing::internal::CaptureStderr();
    std::thread opener([&] {
        (void)server::handle_request(
            f.state, protocol::ProtocolRequest{"r", "session/open", json::Value(json::Object{{"session_id", f.id}})});
    });
    pollfd readable{f.pipe.read_end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    std::thread notifier([&] {
        ASSERT_TRUE(server::emit_notification(f.output, "turn/progress", json::Value(json::Object{{"n", 1}})));
    });
    std::this_thread::sleep_for(50ms);
    std::string received;
    std::thread reader([&] { received = f.pipe.rest(); });
    opener.join();
    notifier.join();
    f.pipe.write_end.reset();
    reader.join();
    (void)testing::internal::GetCapturedStderr();

    const std::string notification = R"({"version":"0.1","event":"turn/progress","data":{"n":1}})" "\n";
    EXPECT_EQ(received.size(), expected.size() + notification.size());
    EXPECT_TRUE(received == expected + notification || received == notification + expected)
        << received.substr(0, 200);
}

}  // namespace
