// `initialize` against the server state: ownership of the storage root, the
// rebuilt queue and its blocked state, and the refusals that must leave the
// state as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "protocol/error_codes.hpp"
#include "server/dispatcher.hpp"
#include "server/runtime_owner.hpp"
#include "session/queue_records.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer {
    std::optional<json::Value> result;
    std::optional<protocol::ProtocolError> error;
    std::string err;  // standard error while it ran
};

Answer call(server::ServerState& state, std::string method, json::Value params) {
    testing::internal::CaptureStderr();
    auto answer = server::handle_request(state, protocol::ProtocolRequest{"r", std::move(method), std::move(params)});
    Answer out;
    out.err = testing::internal::GetCapturedStderr();
    auto& response = std::get<protocol::ProtocolResponse>(answer->payload);
    out.result = response.result;
    out.error = response.error;
    return out;
}

json::Value init_params(const fs::path& root, std::optional<std::string> workspace = std::nullopt) {
    json::Object params{{"client_name", "fe"}, {"client_version", "2.0"}, {"storage_root", root.string()}};
    if (workspace) params.set("workspace_root", *workspace);
    return json::Value(std::move(params));
}

session::QueuedPromptRecord queued_record(std::string queue_id, std::string session_id) {
    session::QueuedPromptRecord record;
    record.queue_id = std::move(queue_id);
    record.sequence = 1;
    record.session_id = std::move(session_id);
    record.request.user_message = "later";
    record.metadata.display_message = "later";
    record.metadata.editable_prefix = "later";
    return record;
}

TEST(Initialize, TakesOwnershipRecoversAndAnswers) {
    test_support::TempDir dir;
    server::ServerState state;
    auto answer = call(state, "initialize", init_params(dir.path(), "/work"));
    ASSERT_TRUE(answer.result) << answer.error->message;
    EXPECT_TRUE(state.initialized);
    EXPECT_EQ(state.recovery_status, server::RecoveryStatus::Recovered);
    EXPECT_EQ(state.workspace_root, "/work");
    ASSERT_TRUE(state.session_store);
    ASSERT_TRUE(state.qa_budget);
    EXPECT_TRUE(state.runtime_owner_lock.valid());
    EXPECT_FALSE(state.queue_blocked->with([](bool b) { return b; }));
    EXPECT_THAT(answer.err, HasSubstr("[vedidur-eriza-vadir] Initialized by client: fe v2.0\n"));
    // The root is private to this user; so is its lock file.
    EXPECT_EQ(fs::status(dir.path() / "sessions").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.path() / ".runtime-owner.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Initialize, ANewRootIsCreatedPrivate) {
    test_support::TempDir dir;
    server::ServerState state;
    ASSERT_TRUE(call(state, "initialize", init_params(dir.path() / "a" / "b")).result);
    EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.path() / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Initialize, TheSameRootTwiceIsRefusedAndTheFirstStoreStays) {
    test_support::TempDir dir;
    server::ServerState state;
    ASSERT_TRUE(call(state, "initialize", init_params(dir.path(), "/first")).result);
    auto* first_store = state.session_store.get();
    const int first_lock = state.runtime_owner_lock.get();

    auto again = call(state, "initialize", init_params(dir.path(), "   "));
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->code, protocol::error_code::kInternalError);
    EXPECT_THAT(again.error->message,
                StartsWith("Could not acquire exclusive runtime ownership for this session store: "));
    EXPECT_EQ(again.error->data, std::nullopt);
    // Untraced refusal: only the request line was written.
    EXPECT_EQ(again.err, "[IPC] request r method=initialize\n");
    EXPECT_EQ(state.session_store.get(), first_store);
    EXPECT_EQ(state.runtime_owner_lock.get(), first_lock);
    // The workspace root is settled before anything else, so a blank one
    // clears the earlier default even though the request failed.
    EXPECT_EQ(state.workspace_root, std::nullopt);
    EXPECT_TRUE(call(state, "session/list", json::Value()).result);
}

TEST(Initialize, MovingToAnotherRootReleasesTheOldOneAndKeepsTheQueue) {
    test_support::TempDir first, second;
    server::ServerState state;
    ASSERT_TRUE(call(state, "initialize", init_params(first.path())).result);
    ASSERT_TRUE(call(state, "initialize", init_params(second.path())).result);
    EXPECT_EQ(state.session_store->root(), second.path());
    // The first root is free again.
    EXPECT_TRUE(server::acquire_runtime_owner_lock(first.path()));
}

TEST(Initialize, MovingToAnotherRootUnderQueuedWorkIsRefused) {
    test_support::TempDir first, second;
    server::ServerState state;
    ASSERT_TRUE(call(state, "initialize", init_params(first.path())).result);
    state.prompt_queue->with([](auto& q) { q.push_back(server::QueueEntry{queued_record("queue-1", "s"), {}, {}}); });

    auto moved = call(state, "initialize", init_params(second.path()));
    ASSERT_TRUE(moved.error);
    EXPECT_EQ(moved.error->code, protocol::error_code::kInvalidParams);
    EXPECT_EQ(moved.error->message,
              "Cannot move runtime ownership to another storage root while a turn is running or prompts are queued");
    EXPECT_EQ(state.session_store->root(), first.path());
    EXPECT_FALSE(fs::exists(second.path() / ".runtime-owner.lock"));

    // A running turn refuses it the same way.
    state.prompt_queue->with([](auto& q) { q.clear(); });
    state.active_turn_id->with([](auto& id) { id = "turn-1"; });
    EXPECT_TRUE(call(state, "initialize", init_params(second.path())).error);
    state.active_turn_id->with([](auto& id) { id.reset(); });
    EXPECT_TRUE(call(state, "initialize", init_params(second.path())).result);
}

TEST(Initialize, RebuildsTheQueueWithoutDuplicatesAndRecomputesTheBlockedState) {
    test_support::TempDir dir;
    {
        auto store = *session::SessionStore::open(dir.path());
        auto meta = store.create_session("s");
        auto record = queued_record("queue-7-1", meta->session_id);
        ASSERT_TRUE(session::append_queue_event(store, session::dispatch_failed_event(record)));
    }
    server::ServerState state;
    // Already in memory before the rebuild: kept, not added twice.
    state.prompt_queue->with([](auto& q) { q.push_back(server::QueueEntry{queued_record("queue-7-1", "x"), {}, {}}); });
    state.queue_blocked->with([](bool& b) { b = true; });
    state.queue_blocked_reason->with([](auto& r) { r = json::Value(json::Object{{"kind", "earlier"}}); });

    ASSERT_TRUE(call(state, "initialize", init_params(dir.path())).result);
    state.prompt_queue->with([](auto& q) {
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].record.session_id, "x");
    });
    EXPECT_FALSE(state.queue_blocked->with([](bool b) { return b; }));
    EXPECT_FALSE(state.queue_blocked_reason->with([](auto& r) { return r.has_value(); }));
}

TEST(Initialize, ACorruptJournalIsRefusedButTheNewStoreStays) {
    test_support::TempDir dir;
    {
        auto store = *session::SessionStore::open(dir.path());
        auto meta = store.create_session("s");
        std::ofstream(dir.path() / "sessions" / meta->session_id / "events.jsonl") << "not json\n";
    }
    server::ServerState state;
    auto answer = call(state, "initialize", init_params(dir.path()));
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, protocol::error_code::kIdempotencyJournalUnavailable);
    EXPECT_THAT(answer.error->message,
                StartsWith("Could not safely recover sessions because a journal is incomplete or corrupt: "
                           "Corrupted session event log: "));
    EXPECT_EQ(answer.error->data, json::Value(json::Object{{"kind", "idempotency_journal_unavailable"}}));
    EXPECT_FALSE(state.initialized);
    EXPECT_TRUE(state.session_store);
    EXPECT_FALSE(state.qa_budget);
    // No turn is admitted over journals nobody could replay.
    EXPECT_EQ(state.recovery_status, server::RecoveryStatus::JournalsUnverified);
    EXPECT_EQ(state.recovery_failure, answer.error->message);
}

TEST(Initialize, BenchmarkModeNeedsItsStoreAndReportsThePolicy) {
    server::ServerState state;
    state.benchmark_mode = true;
    auto refused = call(state, "initialize", json::Value(json::Object{{"client_name", "b"}, {"client_version", "1"}}));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message, "Benchmark mode requires a validated durable session store");

    test_support::TempDir dir;
    state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::new_durable(dir.path()));
    state.benchmark_allowlist = std::set<std::string>{"read_file", "ask_user"};
    auto answer = call(state, "initialize",
                       json::Value(json::Object{{"client_name", "b"}, {"client_version", "1"}, {"storage_root", "/nowhere"}}));
    ASSERT_TRUE(answer.result);
    EXPECT_EQ(*answer.result->find("benchmark_tool_policy"),
              json::Value(json::Object{{"allowed_tools", json::Array{"ask_user", "read_file"}}, {"enforced", true}}));
    EXPECT_TRUE(fs::exists(dir.path() / ".runtime-owner.lock"));
    EXPECT_FALSE(fs::exists("/nowhere"));
}

TEST(Initialize, BadParamsAreTracedWithTheMethodsOwnMessage) {
    server::ServerState state;
    auto answer = call(state, "initialize", json::Value());
    ASSERT_TRUE(answer.error);
    EXPECT_THAT(answer.error->message, StartsWith("Invalid initialize params: "));
    EXPECT_THAT(answer.err, HasSubstr("[IPC] response r method=initialize status=error error=Invalid initialize params"));
}

}  // namespace
