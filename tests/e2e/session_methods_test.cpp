// The six session methods over the protocol: results with their keys in
// byte order, refusals with their exact texts, and what each leaves on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/protocol_client.hpp"
#include "session/queue_records.hpp"
#include "session/store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A metadata object as a result carries it: keys in byte order.
std::string metadata_pattern(std::string_view status, std::string_view title, std::string_view budget = {}) {
    return R"(\{"created_at":[0-9]+,"format_version":1,)" + std::string(budget) +
           R"~("session_id":"(sess-[0-9]+-[0-9]+)","status":")~" + std::string(status) + R"(","title":")" +
           std::string(title) + R"(","updated_at":[0-9]+\})";
}

std::string result_pattern(std::string_view id, const std::string& result) {
    return R"(\{"version":"0\.1","id":")" + std::string(id) + R"(","result":)" + result + R"(\})";
}

std::string session_id_of(const std::string& line) {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(line, match, std::regex(R"~("session_id":"(sess-[0-9]+-[0-9]+)")~"))) << line;
    return match.size() > 1 ? match[1].str() : std::string();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string error_line(std::string_view id, int code, std::string_view message) {
    return R"({"version":"0.1","id":")" + std::string(id) + R"(","error":{"code":)" + std::to_string(code) +
           R"(,"message":")" + std::string(message) + R"("}})";
}

class SessionMethods : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_THAT(client_.initialize(root()), HasSubstr(R"("status":"initialized")")); }
    fs::path root() const { return dir_.path() / "root"; }

    test_support::TempDir dir_;
    e2e::ProtocolClient client_{dir_.path() / "env"};
};

TEST_F(SessionMethods, CreateListOpenRenameAndBudget) {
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
    EXPECT_EQ(client_.call("session/create", R"({"title":"a","initial_user_msg":"b"})"),
              error_line("5", -32602, "Invalid session create params: duplicate field `initial_user_msg`"));

    // Most recently changed first.
    const std::string listed = client_.call("session/list");
    EXPECT_TRUE(std::regex_match(listed, std::regex(result_pattern(
                                             "6", R"(\[)" + metadata_pattern("active", "New Chat") + "," +
                                                      metadata_pattern("active", "Second") + "," +
                                                      metadata_pattern("active", "Fix the build") + R"(\])"))))
        << listed;

    EXPECT_TRUE(std::regex_match(
        client_.call("session/open", R"({"session_id":")" + id + R"("})"),
        std::regex(result_pattern("7", R"(\{"events":\[\],"metadata":)" + metadata_pattern("active", "Fix the build") + R"(\})"))));
    EXPECT_EQ(client_.call("session/open", R"({"session_id":"nope"})"),
              error_line("8", -32603, "Failed to open session: Session not found: nope"));
    EXPECT_EQ(client_.call("session/open", "{}"),
              error_line("9", -32602, "Invalid session open params: missing field `session_id`"));
    // The positional form is the same request.
    EXPECT_THAT(client_.call("session/open", R"([")" + id + R"("])"), HasSubstr(R"("result":{"events":[])"));

    EXPECT_TRUE(std::regex_match(client_.call("session/rename", R"({"session_id":")" + id + R"(","new_title":"Renamed"})"),
                                 std::regex(result_pattern("11", metadata_pattern("active", "Renamed")))));
    EXPECT_THAT(read_text(root() / "sessions" / id / "metadata.json"), HasSubstr(R"("title": "Renamed")"));
    EXPECT_EQ(client_.call("session/rename", R"({"session_id":"nope","new_title":"x"})"),
              error_line("12", -32603, "Failed to rename session: Session not found: nope"));

    const std::string budget_refusal = "Context budget must be between 8000 and 128000 tokens, or null for the default";
    auto budget = [&](std::string_view value) {
        return client_.call("session/context_budget",
                            R"({"session_id":")" + id + R"(","max_context_tokens":)" + std::string(value) + "}");
    };
    EXPECT_EQ(budget("7999"), error_line("13", -32602, budget_refusal));
    EXPECT_EQ(budget("128001"), error_line("14", -32602, budget_refusal));
    EXPECT_TRUE(std::regex_match(budget("8000"), std::regex(result_pattern(
                                                     "15", metadata_pattern("active", "Renamed", R"("max_context_tokens":8000,)")))));
    EXPECT_TRUE(std::regex_match(budget("128000"), std::regex(result_pattern(
                                                       "16", metadata_pattern("active", "Renamed", R"("max_context_tokens":128000,)")))));
    EXPECT_THAT(read_text(root() / "sessions" / id / "metadata.json"), HasSubstr(R"("max_context_tokens": 128000)"));
    EXPECT_TRUE(std::regex_match(budget("null"), std::regex(result_pattern("17", metadata_pattern("active", "Renamed")))));
    EXPECT_THAT(read_text(root() / "sessions" / id / "metadata.json"), Not(HasSubstr("max_context_tokens")));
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
    EXPECT_EQ(client_.call("session/delete", R"({"session_id":".."})"),
              error_line("5", -32603, "Failed to delete session: Session not found: .."));
    EXPECT_TRUE(fs::exists(root() / "sessions"));
    EXPECT_EQ(client_.call("session/list"), R"({"version":"0.1","id":"6","result":[]})");
}

TEST(SessionMethodsE2e, DeleteRefusesASessionWithQueuedPrompts) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    std::string id;
    {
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
    EXPECT_EQ(client.call("session/delete", R"({"session_id":")" + id + R"("})"),
              error_line("2", -32602, "Cannot delete a session with an active turn or queued prompts"));
    EXPECT_TRUE(fs::exists(root / "sessions" / id / "events.jsonl"));
    auto done = client.finish();
    EXPECT_THAT(done.err, HasSubstr("[IPC] request 2 method=session/delete\n"));
    EXPECT_THAT(done.err, Not(HasSubstr("[IPC] response 2")));
}

}  // namespace
