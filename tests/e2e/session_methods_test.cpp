// The six session methods over the protocol: results with their keys in
// byte order, refusals with their exact texts, and what each leaves on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/protocol_client.hpp"
#include "e2e/turn_driver.hpp"
#include "session/queue_records.hpp"
#include "session/store.hpp"
#include "support/fake_model_server.hpp"
#include "support/files.hpp"
#include "support/journal_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A metadata object as a result carries it: keys in byte order.
std::string metadata_pattern(std::string_view status, std::string_view title, std::string_view budget = {}) {
    // The arguments become part of a regular expression, so special characters in them would act
    // as such. The budget is either empty or a whole member with its trailing comma, as in
    // "max_context_tokens":8000, and its place between format_version and session_id follows the
    // byte order. When it is empty, the pattern demands that the key be absent, and a null would
    // not match.
    return R"(\{"created_at":[0-9]+,"format_version":1,)" + std::string(budget) +
           R"~("session_id":"(sess-[0-9]+-[0-9]+)","status":")~" + std::string(status) + R"(","title":")" +
           std::string(title) + R"(","updated_at":[0-9]+\})";
}

// The result is itself a pattern, usually from metadata_pattern. Callers use regex_match, so the
// whole line has to fit and an extra member anywhere fails the check.
std::string result_pattern(std::string_view id, const std::string& result) {
    return R"(\{"version":"0\.1","id":")" + std::string(id) + R"(","result":)" + result + R"(\})";
}

std::string session_id_of(const std::string& line) {
    std::smatch match;
    // Takes the first id in the line. Without one, the failure is recorded and an empty string
    // returned, since a function with a result cannot use ASSERT.
    EXPECT_TRUE(std::regex_search(line, match, std::regex(R"~("session_id":"(sess-[0-9]+-[0-9]+)")~"))) << line;
    return match.size() > 1 ? match[1].str() : std::string();
}

// A file that cannot be opened reads as empty text. A check that something is absent would then
// pass, so it needs another check beside it that the file has content.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The message is not escaped. In these tests -32602 goes with bad parameters or a request the
// state forbids, and -32603 with a session that is not found.
std::string error_line(std::string_view id, int code, std::string_view message) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + std::string(message) + R"("}})";
}

class SessionMethods : public ::testing::Test {
protected:
    // Initialize uses up request id 1, so the first call in a test body is answered with id 2. If
    // this assertion fails, the body is not run.
    void SetUp() override { ASSERT_THAT(client_.initialize(root()), HasSubstr(R"("status":"initialized")")); }
    fs::path root() const { return dir_.path() / "root"; }

    // Must stay above client_, whose initializer reads its path; it is also destroyed after the
    // client.
    test_support::TempDir dir_;
    e2e::ProtocolClient client_{dir_.path() / "env"};
};

// The expected ids count every call in the test, refused ones included, so adding or removing a
// call shifts all the ids after it.
TEST_F(SessionMethods, CreateListOpenRenameAndBudget) {
    // The \n stands in a raw string and is thus a JSON escape: the message has two lines, and the
    // title takes the first one.
    const std::string created = client_.call("session/create", R"({"initial_user_msg":"Fix the build\nnow"})");
    EXPECT_TRUE(std::regex_match(created, std::regex(result_pattern("2", metadata_pattern("active", "Fix the build")))))
        << created;
    const std::string id = session_id_of(created);
    EXPECT_TRUE(fs::exists(root() / "sessions" / id / "metadata.json"));

    // "title" is the same member under another name; no text gives the
    // store's default title.
    EXPECT_TRUE(std::regex_match(client_.call("session/create", R"({"title":"Second"})"),
                                 std::regex(result_pattern("3", metadata_pattern("active", "Second")))));
    EXPECT_TRUE(std::regex_match(client_.call("session/create", "{}"),
                                 std::regex(result_pattern("4", metadata_pattern("active", "New Chat")))));
    // Both names fill one member, so giving both counts as a duplicate whatever their values. The
    // list below holds three sessions, which shows that this refusal created none.
    EXPECT_EQ(client_.call("session/create", R"({"title":"a","initial_user_msg":"b"})"),
              error_line("5", -32602, "Invalid session create params: duplicate field `initial_user_msg`"));

    // Most recently changed first.
    const std::string listed = client_.call("session/list");
    EXPECT_TRUE(std::regex_match(listed, std::regex(result_pattern(
                                             "6", R"(\[)" + metadata_pattern("active", "New Chat") + "," +
                                                      metadata_pattern("active", "Second") + "," +
                                                      metadata_pattern("active", "Fix the build") + R"(\])"))))
        << listed;

    // The empty events array shows that creating a session journals nothing, which the line count
    // of the seeded journal further down relies on.
    EXPECT_TRUE(std::regex_match(
        client_.call("session/open", R"({"session_id":")" + id + R"("})"),
        std::regex(result_pattern("7", R"(\{"events":\[\],"metadata":)" + metadata_pattern("active", "Fix the build") + R"(\})"))));
    EXPECT_EQ(client_.call("session/open", R"({"session_id":"nope"})"),
              error_line("8", -32603, "Failed to open session: Session not found: nope"));
    // The missing field is a parameter error, unlike the unknown session before it, which passed
    // that check and failed at the lookup.
    EXPECT_EQ(client_.call("session/open", "{}"),
              error_line("9", -32602, "Invalid session open params: missing field `session_id`"));
    // The positional form is the same request.
    EXPECT_THAT(client_.call("session/open", R"([")" + id + R"("])"), HasSubstr(R"("result":{"events":[])"));

    // The positional open above was request 10, so this is 11.
    EXPECT_TRUE(std::regex_match(client_.call("session/rename", R"({"session_id":")" + id + R"(","new_title":"Renamed"})"),
                                 std::regex(result_pattern("11", metadata_pattern("active", "Renamed")))));
    // The file on disk is written with a space after the colon, unlike the compact response, so
    // the expected text differs from the patterns above.
    EXPECT_THAT(read_text(root() / "sessions" / id / "metadata.json"), HasSubstr(R"("title": "Renamed")"));
    EXPECT_EQ(client_.call("session/rename", R"({"session_id":"nope","new_title":"x"})"),
              error_line("12", -32603, "Failed to rename session: Session not found: nope"));

    const std::string budget_refusal = "Context budget must be between 8000 and 128000 tokens, or null for the default";
    // The value is inserted without quotes, so "8000" is sent as a number and "null" as a JSON
    // null. Each call uses one request id.
    auto budget = [&](std::string_view value) {
        return client_.call("session/context_budget",
                            R"({"session_id":")" + id + R"(","max_context_tokens":)" + std::string(value) + "}");
    };
    // Both limits are inclusive: 7999 and 128001 are refused with the same text, 8000 and 128000
    // are accepted.
    EXPECT_EQ(budget("7999"), error_line("13", -32602, budget_refusal));
    EXPECT_EQ(budget("128001"), error_line("14", -32602, budget_refusal));
    EXPECT_TRUE(std::regex_match(budget("8000"), std::regex(result_pattern(
                                                     "15", metadata_pattern("active", "Renamed", R"("max_context_tokens":8000,)")))));
    EXPECT_TRUE(std::regex_match(budget("128000"), std::regex(result_pattern(
                                                       "16", metadata_pattern("active", "Renamed", R"("max_context_tokens":128000,)")))));
    EXPECT_THAT(read_text(root() / "sessions" / id / "metadata.json"), HasSubstr(R"("max_context_tokens": 128000)"));
    // Null removes the budget: the key disappears from the response and from the file instead of
    // being stored as null. The check just before proved that the file is readable and held the
    // key.
    EXPECT_TRUE(std::regex_match(budget("null"), std::regex(result_pattern("17", metadata_pattern("active", "Renamed")))));
    EXPECT_THAT(read_text(root() / "sessions" / id / "metadata.json"), Not(HasSubstr("max_context_tokens")));
    // 9000 lies within the limits, so the refusal comes from the session lookup.
    EXPECT_EQ(client_.call("session/context_budget", R"({"session_id":"nope","max_context_tokens":9000})"),
              error_line("18", -32603, "Failed to update session context budget: Session not found: nope"));
}

TEST_F(SessionMethods, DeleteRemovesTheFolder) {
    const std::string id = session_id_of(client_.call("session/create", "{}"));
    EXPECT_EQ(client_.call("session/delete", R"({"session_id":")" + id + R"("})"),
              R"({"version":"0.1","id":"3","result":{"status":"deleted"}})");
    EXPECT_FALSE(fs::exists(root() / "sessions" / id));
    // A session that is not there deletes as well; a path-like id never
    // reaches the disk.
    EXPECT_EQ(client_.call("session/delete", R"({"session_id":")" + id + R"("})"),
              R"({"version":"0.1","id":"4","result":{"status":"deleted"}})");
    // Joined to the sessions folder, ".." would name the storage root itself. It is refused as not
    // found, while a well-formed id with no session behind it counts as deleted.
    EXPECT_EQ(client_.call("session/delete", R"({"session_id":".."})"),
              error_line("5", -32603, "Failed to delete session: Session not found: .."));
    EXPECT_TRUE(fs::exists(root() / "sessions"));
    // The exact empty list shows that the deleted session is gone from the listing as well as from
    // the disk.
    EXPECT_EQ(client_.call("session/list"), R"({"version":"0.1","id":"6","result":[]})");
}

// Does without the fixture because the queue has to be on disk before the agent starts; the
// fixture initializes its client before the body runs.
TEST(SessionMethodsE2e, DeleteRefusesASessionWithQueuedPrompts) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    std::string id;
    {
        // The inner scope ends the test's own store before the agent opens the same root.
        auto store = *session::SessionStore::open(root);
        id = store.create_session("queued")->session_id;
        session::QueuedPromptRecord record;
        record.queue_id = "queue-1-1";
        record.sequence = 1;
        record.session_id = id;
        record.request.user_message = "later";
        // A prompt whose dispatch failed still belongs to the queue.
        ASSERT_TRUE(session::append_queue_event(store, session::dispatch_failed_event(record)));
    }
    e2e::ProtocolClient client(dir.path() / "env");
    ASSERT_THAT(client.initialize(root), HasSubstr(R"("status":"initialized")"));
    // No turn has been started here, so the queued prompt alone causes the refusal.
    EXPECT_EQ(client.call("session/delete", R"({"session_id":")" + id + R"("})"),
              error_line("2", -32602, "Cannot delete a session with an active turn or queued prompts"));
    EXPECT_TRUE(fs::exists(root / "sessions" / id / "events.jsonl"));
    // The log is checked after the agent has finished, since a check for an absent line could pass
    // too early while it still runs. A refused request is logged on arrival but gets no response
    // line.
    auto done = client.finish();
    EXPECT_THAT(done.err, HasSubstr("[IPC] request 2 method=session/delete\n"));
    EXPECT_THAT(done.err, Not(HasSubstr("[IPC] response 2")));
}

// Three turns with a compaction checkpoint after each of the first two, as
// the store writes them. Each damage site below names its line by a text no
// other line holds.
std::string seed_checkpointed_session(const fs::path& root) {
    auto store = *session::SessionStore::open(root);
    const std::string id = store.create_session("rewritten")->session_id;
    const auto append = [&](std::string_view kind, std::optional<std::string> turn, std::string_view payload) {
        EXPECT_TRUE(store.append_durable_event(id, kind, std::move(turn), *json::parse_value(payload)));
    };
    // Spelled as std::string so that the literals can be joined with + below.
    for (const std::string ordinal : {"first", "second", "third"}) {
        const std::string turn = "turn-" + ordinal;
        append("user_message", turn, R"({"text":")" + ordinal + R"( question"})");
        append("turn_started", turn, R"({"tool_execution_tracking_version":1})");
        append("assistant_response", turn, R"({"text":")" + ordinal + R"( answer"})");
        append("turn_completed", turn, R"({"cleanup_state":"verified_or_not_applicable"})");
        // Leaves the third turn without a checkpoint, so that damage can also be placed after the
        // last one.
        if (ordinal == "third") break;
        // The summary says "first turn" and not "first question" or "first answer", which keeps
        // those texts unique to their lines.
        append("context_compacted", std::nullopt,
               R"({"context_blocks":[{"AssistantResponse":{"text":"summary up to the )" + ordinal + R"( turn"}}]})");
    }
    return id;
}

// Another program rewrites one byte of the journal in place: the file keeps
// its size and its inode.
void replace_byte_with_ff(const fs::path& journal, std::string_view inside) {
    const std::string bytes = test_support::read_bytes(journal);
    const std::size_t at = bytes.find(inside);
    // The assertion leaves just this function; the calling test goes on with the failure recorded.
    ASSERT_NE(at, std::string::npos) << inside;
    // Opening for both input and output keeps the existing content; output alone would empty the
    // file.
    std::fstream file(journal, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    // The byte 0xFF cannot occur in valid UTF-8, so the line becomes unreadable as text while its
    // length stays the same.
    file.put('\xff');
    ASSERT_TRUE(file.flush());
}

// A journal found sound once (by start-up, or by an open) and then damaged
// in place behind the agent's back fails to open like one never opened
// before, however it grew since: the open never answers with the events
// before the damage as if they were all.
TEST(SessionOpenE2e, AJournalDamagedInPlaceFailsToOpenHoweverItGrewSince) {
    // The journal grows either by a line written from outside the agent or by a turn that the
    // agent itself records.
    enum class Growth : std::uint8_t { AppendedLine, Turn };
    struct Case {
        const char* name;
        const char* damaged;  // a text of the damaged line
        Growth growth;
        bool opened_before;  // found sound by an open too, not only by start-up
    };
    // A turn grows the journal only when its restore starts from a
    // checkpoint past the damage: one that reads the damaged line is
    // refused and writes nothing.
    const std::vector<Case> cases = {
        {"first line, a line appended", "first question", Growth::AppendedLine, false},
        {"line before a checkpoint, a line appended", "first answer", Growth::AppendedLine, false},
        {"line after a checkpoint, a line appended", "second answer", Growth::AppendedLine, false},
        {"line after the last checkpoint, a line appended", "third answer", Growth::AppendedLine, false},
        {"first line, a line appended after an open", "first question", Growth::AppendedLine, true},
        {"line after the last checkpoint, a line appended after an open", "third answer", Growth::AppendedLine, true},
        {"first line, a turn run", "first question", Growth::Turn, false},
        {"line before a checkpoint, a turn run", "first answer", Growth::Turn, false},
        {"line after a checkpoint, a turn run from the next one", "second answer", Growth::Turn, false},
    };
    // What the first open of such a journal answers.
    const std::string refusal = "Failed to open session: I/O error: stream did not contain valid UTF-8";
    // Each case gets its own root, agent and model server, so nothing an agent has learned about
    // one journal carries over to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const fs::path root = dir.path() / "root";
        const fs::path workspace = dir.path() / "ws";
        fs::create_directories(workspace);
        // Seeded before the agent is initialized, so that start-up meets the journal while it is
        // still sound.
        const std::string id = seed_checkpointed_session(root);
        const fs::path journal = root / "sessions" / id / "events.jsonl";
        const std::string open_params = R"({"session_id":")" + id + R"("})";

        test_support::FakeModelServer model;
        e2e::ProtocolClient client(dir.path() / "env");
        e2e::TurnDriver turns(client);
        // The ids are chosen by hand, so the optional open "o1" does not change the id expected of
        // the last one.
        ASSERT_THAT(turns.request("i", "initialize",
                                  R"({"client_name":"fe","client_version":"1.0","storage_root":)" +
                                      e2e::quoted(root.string()) + "}"),
                    HasSubstr(R"("status":"initialized")"));
        ASSERT_THAT(turns.request("p", "provider/configure", e2e::custom_provider_params(model.base_url(), "m1")),
                    HasSubstr(R"("status":"configured")"));
        if (c.opened_before) {
            // The opening brace after the bracket demands at least one event, so this open did
            // read the journal.
            ASSERT_THAT(turns.request("o1", "session/open", open_params), HasSubstr(R"("result":{"events":[{)"));
        }

        // The damage has to follow start-up and the optional open. Done earlier, it would meet an
        // agent that had never found the journal sound.
        replace_byte_with_ff(journal, c.damaged);
        const auto damaged_size = fs::file_size(journal);
        if (c.growth == Growth::AppendedLine) {
            // The 14 seeded lines make 15 the next sequence number. The temporary stream closes at
            // the end of the statement, so the line is in the file before its size is read.
            std::ofstream(journal, std::ios::binary | std::ios::app)
                << test_support::journal_line({.seq_num = 15, .event_kind = "note", .session_id = id, .payload = "{}"})
                << '\n';
        } else {
            model.enqueue(test_support::ScriptedResponse::sse(
                {R"({"choices":[{"delta":{"content":"fourth answer"},"finish_reason":"stop"}]})", "[DONE]"}));
            const e2e::TurnRun run =
                turns.run("t4", R"({"session_id":")" + id + R"(","turn_id":"t4","user_message":"fourth question",)"
                                R"("workspace_root":)" + e2e::quoted(workspace.string()) + "}");
            EXPECT_THAT(run.event("turn/completed"), HasSubstr("fourth answer")) << run.response;
        }
        // Without growth the case would test a plain rewrite and not the situation its name
        // describes.
        ASSERT_GT(fs::file_size(journal), damaged_size) << "the journal did not grow";

        // The full refusal is compared, so an answer with the events before the damage fails, and
        // so does an error with another text.
        EXPECT_EQ(turns.request("o2", "session/open", open_params), error_line("o2", -32603, refusal));
    }
}

}  // namespace
