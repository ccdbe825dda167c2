// The session methods' effect on the server state: the current session, and
// the refusal to delete what the running turn needs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "protocol/error_codes.hpp"
#include "server/dispatcher.hpp"
#include "server/output.hpp"
#include "server/server_state.hpp"
#include "session/recovery.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/server/test_pipe.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    test_support::TempDir dir;
    server::ServerState state;
    server_test::TestPipe pipe;
    server::ProtocolOutput output{pipe.write_end.get()};

    Fixture() {
        state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(dir.path()));
        state.output = &output;
    }

    // The answer, whether the dispatcher gives it back or the method wrote
    // it to the output itself.
    protocol::ProtocolResponse call(std::string method, json::Value params) {
        testing::internal::CaptureStderr();
        auto answer = server::handle_request(state, protocol::ProtocolRequest{"r", std::move(method), std::move(params)});
        (void)testing::internal::GetCapturedStderr();
        if (!answer) {
            const std::optional<std::string> line = pipe.line(std::chrono::milliseconds(1000));
            EXPECT_TRUE(line) << "no answer";
            answer = protocol::parse_protocol_message(line.value_or("")).value();
        }
        return std::get<protocol::ProtocolResponse>(answer->payload);
    }

    std::string create() {
        auto response = call("session/create", json::Value(json::Object{}));
        return response.result->find("session_id")->as_string();
    }

    std::optional<std::string> current() {
        return state.current_session_id;
    }
};

json::Value session_params(const std::string& id) { return json::Value(json::Object{{"session_id", id}}); }

TEST(SessionMethodsState, CurrentSessionFollowsOpenCreateAndDelete) {
    Fixture f;
    const std::string a = f.create();
    EXPECT_EQ(f.current(), a);
    const std::string b = f.create();
    EXPECT_EQ(f.current(), b);
    ASSERT_TRUE(f.call("session/open", session_params(a)).result);
    EXPECT_EQ(f.current(), a);
    // A failed open changes nothing.
    EXPECT_TRUE(f.call("session/open", session_params("missing")).error);
    EXPECT_EQ(f.current(), a);
    // Renaming and deleting another session leave it.
    ASSERT_TRUE(f.call("session/rename", json::Value(json::Object{{"session_id", a}, {"new_title", "t"}})).result);
    ASSERT_TRUE(f.call("session/delete", session_params(b)).result);
    EXPECT_EQ(f.current(), a);
    ASSERT_TRUE(f.call("session/delete", session_params(a)).result);
    EXPECT_EQ(f.current(), std::nullopt);
}

// Opening a session only reads its journal: a last record cut off by a
// crash is skipped, and the journal keeps every byte until the store's owner
// next writes to it.
TEST(SessionMethodsState, OpeningASessionLeavesATornJournalAsItWas) {
    Fixture f;
    const std::string a = f.create();
    ASSERT_TRUE(f.state.session_store->append_routine_event(a, "user_message", "t1",
                                                            json::Value(json::Object{{"text", "hi"}})));
    const fs::path folder = f.dir.path() / "sessions" / a;
    std::ofstream(folder / "events.jsonl", std::ios::binary | std::ios::app) << R"({"seq_num":2,"format_ver)";
    const std::string bytes = test_support::read_bytes(folder / "events.jsonl");

    auto opened = f.call("session/open", session_params(a));
    ASSERT_TRUE(opened.result);
    EXPECT_EQ(opened.result->find("events")->as_array().size(), 1U);
    EXPECT_EQ(test_support::read_bytes(folder / "events.jsonl"), bytes);
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("events.jsonl.torn")) << entry.path();
    }
}

// Whether this process still maps the file at `path` (a view of a journal
// keeps the file, and the disk it takes, alive after it is deleted).
bool mapped(const fs::path& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path.string()) != std::string::npos) return true;
    }
    return false;
}

// A restore may keep what it read of a session for the next one, and that
// may include a view of its journal: deleting the session lets it go, so
// the deleted journal's disk space is given back at once.
TEST(SessionMethodsState, DeletingASessionLetsGoOfWhatItsRestoresKept) {
    Fixture f;
    const std::string a = f.create();
    ASSERT_TRUE(f.state.session_store->append_routine_event(
        a, "tool_exchange", std::nullopt,
        *json::parse_value(R"({"assistant_calls":[{"arguments":"{}","id":"c","name":"t"}],"observations":)"
                           R"([{"call_id":"c","content":{"content":"a result"},"content_hash":null,)"
                           R"("is_error":false,"tool_name":"t"}]})")));
    const fs::path journal = f.dir.path() / "sessions" / a / "events.jsonl";
    {
        auto restored = session::recover_session_context(*f.state.session_store, a, std::nullopt,
                                                         f.state.context_restores);
        ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
        ASSERT_EQ(restored->context.blocks.size(), 1U);
    }
    ASSERT_TRUE(mapped(journal)) << "the restore kept no view of the journal: this test no longer tests anything";

    ASSERT_TRUE(f.call("session/delete", session_params(a)).result);
    EXPECT_FALSE(mapped(journal));
}

TEST(SessionMethodsState, TheRunningTurnsSessionCannotBeDeleted) {
    Fixture f;
    const std::string a = f.create();
    ASSERT_TRUE(f.state.active_turn->begin(server::ActiveTurn::Registration{"t", a, {}, std::nullopt}));
    auto refused = f.call("session/delete", session_params(a));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, protocol::error_code::kInvalidParams);
    EXPECT_EQ(refused.error->message, "Cannot delete a session with an active turn or queued prompts");
    EXPECT_EQ(f.current(), a);
    EXPECT_TRUE(f.state.session_store->read_metadata(a));
}

}  // namespace
