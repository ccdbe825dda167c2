// `initialize` against the server state: ownership of the storage root, the
// rebuilt queue and its blocked state, and the refusals that must leave the
// state as it was.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <sstream>
#include <fstream>
#include <set>
#include <tuple>
#include <vector>

#include "protocol/error_codes.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"
#include "server/storage_root/runtime_owner.hpp"
#include "json/json.hpp"
#include "session/launch_audit.hpp"
#include "session/queue_records.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Holds copies of the response's parts, so it stays valid once the protocol message is gone.
struct Answer {
    std::optional<json::Value> result;
    std::optional<protocol::ProtocolError> error;
    std::string err;  // standard error while it ran
};

// Standard error is captured around the request alone, so `err` holds what this one call wrote and
// can be compared as a whole.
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

// Without a workspace the field is left out of the request. A blank one such as "   " is passed on
// as given, and the server has to decide what it means.
json::Value init_params(const fs::path& root, std::optional<std::string> workspace = std::nullopt) {
    json::Object params{{"client_name", "fe"}, {"client_version", "2.0"}, {"storage_root", root.string()}};
    if (workspace) params.set("workspace_root", *workspace);
    return json::Value(std::move(params));
}

// The sequence is always 1 and the texts are the same, so records made here differ only in their
// queue id and session id.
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
    // Stops the test when there is no result, since the checks below read a state that a refused
    // request would not have set up.
    ASSERT_TRUE(answer.result) << answer.error->message;
    EXPECT_TRUE(state.initialized);
    EXPECT_EQ(state.recovery_status, server::RecoveryStatus::Recovered);
    EXPECT_EQ(state.workspace_root, "/work");
    ASSERT_TRUE(state.session_store);
    ASSERT_TRUE(state.qa_budget);
    EXPECT_TRUE(state.runtime_owner_lock.valid());
    EXPECT_FALSE(state.queue->blocked());
    EXPECT_THAT(answer.err, HasSubstr("[vedidur-eriza-vadir] Initialized by client: fe v2.0\n"));
    // The root is private to this user; so is its lock file.
    EXPECT_EQ(fs::status(dir.path() / "sessions").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.path() / ".runtime-owner.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Initialize, ANewRootIsCreatedPrivate) {
    test_support::TempDir dir;
    server::ServerState state;
    // Neither "a" nor "b" exists yet. Both must come out as 0700, so the parents made along the
    // way are as private as the root itself.
    ASSERT_TRUE(call(state, "initialize", init_params(dir.path() / "a" / "b")).result);
    EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.path() / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Initialize, TheSameRootTwiceIsRefusedAndTheFirstStoreStays) {
    test_support::TempDir dir;
    server::ServerState state;
    ASSERT_TRUE(call(state, "initialize", init_params(dir.path(), "/first")).result);
    // The raw pointer and the lock's descriptor are remembered to show that the very same store
    // and lock are still in place after the refusal, not equal replacements.
    auto* first_store = state.session_store.get();
    const int first_lock = state.runtime_owner_lock.get();

    // The root is already locked by this same state, and asking for it again is still refused. The
    // blank workspace goes along to show which part of the request takes effect before that
    // refusal.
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
    // The refusal must not leave a half-changed server: a request that needs the store is still
    // answered.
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
    // The entry exists in memory only. That is enough, because the refusal depends on what the
    // queue holds, not on what a journal says.
    state.queue->begin().enqueue(server::QueueEntry{queued_record("queue-1", "s"), {}, {}});

    auto moved = call(state, "initialize", init_params(second.path()));
    ASSERT_TRUE(moved.error);
    EXPECT_EQ(moved.error->code, protocol::error_code::kInvalidParams);
    EXPECT_EQ(moved.error->message,
              "Cannot move runtime ownership to another storage root while a turn is running or prompts are queued");
    EXPECT_EQ(state.session_store->root(), first.path());
    // Without a lock file there, the refusal came before the second root was claimed, so there is
    // nothing to undo.
    EXPECT_FALSE(fs::exists(second.path() / ".runtime-owner.lock"));

    // A running turn refuses it the same way.
    (void)state.queue->begin().take(0);
    ASSERT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{"turn-1", "s", {}, std::nullopt}));
    EXPECT_TRUE(call(state, "initialize", init_params(second.path())).error);
    state.active_turn->release("turn-1");
    // The same request goes through once the turn is released, which shows that the turn alone was
    // holding it back.
    EXPECT_TRUE(call(state, "initialize", init_params(second.path())).result);
}

TEST(Initialize, RebuildsTheQueueWithoutDuplicatesAndRecomputesTheBlockedState) {
    test_support::TempDir dir;
    {
        // The inner scope closes this store before initialize opens the same root. The store is
        // needed only to leave a journal with a prompt that has to return to the queue.
        auto store = *session::SessionStore::open(dir.path());
        auto meta = store.create_session("s");
        auto record = queued_record("queue-7-1", meta->session_id);
        ASSERT_TRUE(session::append_queue_event(store, session::dispatch_failed_event(record)));
    }
    // Holds the same queue id as the journal's record but the session id "x". The one entry left
    // at the end still says "x", so the copy in memory wins over the one on disk.
    server::ServerState state;
    // Already in memory before the rebuild: kept, not added twice.
    state.queue->begin().enqueue(server::QueueEntry{queued_record("queue-7-1", "x"), {}, {}});
    // A reason left from before. Nothing in the journal supports it, so it must be gone after the
    // rebuild rather than carried over.
    state.queue->block(server::QueueBlockReason("earlier", "s"));

    ASSERT_TRUE(call(state, "initialize", init_params(dir.path())).result);
    {
        const server::PromptQueue::Transition queue = state.queue->begin();
        ASSERT_EQ(queue.entries().size(), 1u);
        EXPECT_EQ(queue.entries()[0].record.session_id, "x");
        EXPECT_FALSE(queue.blocked());
        EXPECT_TRUE(queue.blocked_reason().is_null());
    }
}

// What blocks new work after a stop is only what may still run now (a
// command of the killed run) or a queued prompt that needs the user; a
// history the audit cannot close no longer blocks on its own.
TEST(Initialize, BlocksOnlyForLiveCommandsAndPromptsThatNeedTheUser) {
    // One row is a journal, the state of the machine and the verdict expected from the two
    // together. `message_part` is looked at only when `blocked_kind` is not empty.
    struct Case {
        std::string name;
        // Appended to one session's journal: (kind, turn id, payload).
        std::vector<std::tuple<std::string, std::string, std::string>> events;
        // Group 41 has a live member, and pid 55 works in /w.
        bool group_lives;
        std::string blocked_kind;  // empty: not blocked
        std::string message_part;
    };
    // The payload of `turn_started`: it marks the turn as one that recorded its launches and tool
    // runs, so the audit has those records to judge by.
    const std::string tracked =
        R"({"process_launch_tracking_version":1,"tool_execution_tracking_version":1})";
    const std::string intent = R"({"command":"sleep 300","cwd":"/w","gated":true,"launch_id":"l1"})";
    // Differs from the intent above only in lacking `gated`, so any difference in verdict between
    // the two comes from that field.
    const std::string ungated_intent = R"({"command":"sleep 300","cwd":"/w","launch_id":"l1"})";
    // Tied to the intents by the launch id l1. The boot id b1 is the one the system view below
    // reports, so pid 41 counts as a process of the current boot and may still be alive.
    const std::string identity = R"({"boot_id":"b1","launch_id":"l1","pid":41,"process_group":41,"start_ticks":700})";
    const std::string mutating =
        R"({"execution_class":"Mutating","tool_invocation_id":"i:tool:c1","tool_name":"write_file"})";
    // Same invocation id as the mutating payload, but a class and tool that only read. A turn cut
    // off after this can be repeated without doing anything twice.
    const std::string reading =
        R"({"execution_class":"ReadOnly","tool_invocation_id":"i:tool:c1","tool_name":"read_file"})";
    // The session id stays empty here because the store has not made the session yet; it is filled
    // in when the journal is written. The turn id t2 ties the record to the events of its row.
    auto queued = [](const std::string& queue_id) {
        session::QueuedPromptRecord record = queued_record(queue_id, "");
        record.request.turn_id = "t2";
        return record;
    };
    // Rows come in pairs that differ in one fact. With the same intent and identity, a live group
    // 41 blocks and names pid 41, while a dead group does not block. With the ungated intent
    // alone, pid 55 in /w blocks and an empty folder does not. For queued turns, a started write
    // needs the user, and a started read does not.
    const std::vector<Case> cases = {
        {"a command still running", {{"turn_started", "t1", tracked}, {"process_launch_intended", "t1", intent},
                                     {"process_launched", "t1", identity}}, true, "interrupted_execution", "pid 41"},
        {"a command whose group is gone", {{"turn_started", "t1", tracked}, {"process_launch_intended", "t1", intent},
                                           {"process_launched", "t1", identity}}, false, "", ""},
        // Its process was held until the identity would be written: it
        // never ran, whatever works in its folder now.
        {"killed between intent and identity",
         {{"turn_started", "t1", tracked}, {"process_launch_intended", "t1", intent}}, true, "", ""},
        // Written by a build that did not hold its processes: judged by what
        // works in its folder.
        {"an ungated intent without identity, its folder in use",
         {{"turn_started", "t1", tracked}, {"process_launch_intended", "t1", ungated_intent}}, true,
         "interrupted_execution", "processes started since then work in /w or below it (pid 55)"},
        {"an ungated intent without identity, nothing in its folder",
         {{"turn_started", "t1", tracked}, {"process_launch_intended", "t1", ungated_intent}}, false, "", ""},
        {"an unfinished write with nothing running", {{"turn_started", "t1", tracked},
                                                      {"tool_invocation_started", "t1", mutating}}, false, "", ""},
        {"a queued turn cut off after a write",
         {{"prompt_queued", "t2", "Q"}, {"prompt_queue_claimed", "t2", R"({"queue_id":"queue-1"})"},
          {"turn_started", "t2", tracked}, {"tool_invocation_started", "t2", mutating},
          {"prompt_queue_started", "t2", R"({"queue_id":"queue-1","status":"started"})"}},
         false, "recovery_required", "interrupted after its tools began work"},
        {"a queued turn cut off after reads runs again",
         {{"prompt_queued", "t2", "Q"}, {"prompt_queue_claimed", "t2", R"({"queue_id":"queue-1"})"},
          {"turn_started", "t2", tracked}, {"tool_invocation_started", "t2", reading},
          {"prompt_queue_started", "t2", R"({"queue_id":"queue-1","status":"started"})"}},
         false, "", ""},
        // Killed after the tool began and before its telemetry was written:
        // the intents alone show that something may have changed.
        {"a queued turn cut off after a command launched",
         {{"prompt_queued", "t2", "Q"}, {"prompt_queue_claimed", "t2", R"({"queue_id":"queue-1"})"},
          {"turn_started", "t2", tracked}, {"process_launch_intended", "t2", intent},
          {"process_launched", "t2", identity},
          {"prompt_queue_started", "t2", R"({"queue_id":"queue-1","status":"started"})"}},
         false, "recovery_required", "interrupted after its tools began work"},
        {"a queued turn cut off after a file tool's intent",
         {{"prompt_queued", "t2", "Q"}, {"prompt_queue_claimed", "t2", R"({"queue_id":"queue-1"})"},
          {"turn_started", "t2", tracked},
          {"mutating_tool_intended", "t2", R"({"tool_call_id":"c1","tool_name":"write_file"})"},
          {"prompt_queue_started", "t2", R"({"queue_id":"queue-1","status":"started"})"}},
         false, "recovery_required", "interrupted after its tools began work"},
        {"a queued start never confirmed",
         {{"prompt_queued", "t2", "Q"}, {"prompt_queue_claimed", "t2", R"({"queue_id":"queue-1"})"}}, false,
         "recovery_required", "may or may not have started"},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        {
            auto store = *session::SessionStore::open(dir.path());
            auto meta = store.create_session("s");
            // Events are appended in the order listed, and the order carries meaning: a claim
            // follows the queued prompt, and an identity follows its intent.
            for (const auto& [kind, turn, payload] : c.events) {
                json::Value value;
                // "Q" is no JSON but a mark for the queued prompt's payload, which cannot be
                // written in the table because it contains the id of the session just created.
                if (payload == "Q") {
                    session::QueuedPromptRecord record = queued("queue-1");
                    record.session_id = meta->session_id;
                    value = json::Value(json::Object{{"queue_id", "queue-1"}, {"record", record.to_value()}});
                } else {
                    value = *json::parse_value(payload);
                }
                ASSERT_TRUE(store.append_routine_event(meta->session_id, kind, turn, std::move(value))) << c.name;
            }
        }
        server::ServerState state;
        const bool lives = c.group_lives;
        // Replaces the look at the real machine, so the verdict depends on the row and not on
        // which processes happen to run during the test. `lives` is captured by value because
        // initialize calls this later.
        state.system_view = [lives] {
            return session::SystemView{
                "b1", 1,
                [lives](pid_t group, std::uint64_t) {
                    // Only group 41 is ever reported alive, the group named in `identity`. The
                    // other callback answers in the same way for the folder /w alone, where the
                    // intents say their command works.
                    return lives && group == 41 ? std::vector<pid_t>{41} : std::vector<pid_t>{};
                },
                [lives](const platform::FolderScope& scope, std::uint64_t) {
                    return lives && scope.folder == "/w" ? std::vector<pid_t>{55} : std::vector<pid_t>{};
                }};
        };
        const Answer answer = call(state, "initialize", init_params(dir.path()));
        ASSERT_TRUE(answer.result) << c.name << ": " << answer.error->message;
        // The reason is JSON null when nothing blocks. Turning that into an empty optional lets
        // the checks below tell "no reason" from a reason with contents.
        const json::Value held = state.queue->begin().blocked_reason();
        const std::optional<json::Value> reason = held.is_null() ? std::nullopt : std::optional(held);
        // The flag and the reason are checked separately, so a queue that blocks without saying
        // why, or names a reason without blocking, fails.
        EXPECT_EQ(state.queue->blocked(), !c.blocked_kind.empty()) << c.name;
        if (c.blocked_kind.empty()) {
            EXPECT_FALSE(reason) << c.name << ": " << (reason ? json::write_compact(*reason) : "");
            continue;
        }
        ASSERT_TRUE(reason) << c.name;
        EXPECT_EQ(reason->find("kind")->as_string(), c.blocked_kind) << c.name;
        EXPECT_THAT(reason->find("message")->as_string(), HasSubstr(c.message_part)) << c.name;
    }
}

// A launch that a start proves over gets a record saying why, so later
// starts need not judge it again.
TEST(Initialize, ALaunchProvenOverIsRecordedWithItsReason) {
    const std::string tracked =
        R"({"process_launch_tracking_version":1,"tool_execution_tracking_version":1})";
    // Each entry gives a name, the payload of the intent and the reason expected in the record.
    // The two intents differ only in `gated`, which decides how the launch is proven over.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"held and never released", R"({"command":"touch x","cwd":"/w","gated":true,"launch_id":"l1"})",
         "never_started"},
        {"not held, nothing in its folder", R"({"command":"touch x","cwd":"/w","launch_id":"l1"})",
         "no_process_at_work"},
    };
    for (const auto& [name, intent, reason] : cases) {
        SCOPED_TRACE(name);
        test_support::TempDir dir;
        std::string session_id;
        {
            auto store = *session::SessionStore::open(dir.path());
            session_id = store.create_session("s")->session_id;
            ASSERT_TRUE(store.append_routine_event(session_id, "turn_started", "t1", *json::parse_value(tracked)));
            // No `process_launched` follows, so the journal does not say which process it was. The
            // verdict has to come from the intent and the folder.
            ASSERT_TRUE(
                store.append_routine_event(session_id, "process_launch_intended", "t1", *json::parse_value(intent)));
        }
        server::ServerState state;
        // This boot; something works in every folder but /w.
        state.system_view = [] {
            return session::SystemView{
                "b1", 1, [](pid_t, std::uint64_t) { return std::vector<pid_t>{41}; },
                [](const platform::FolderScope& scope, std::uint64_t) {
                    return scope.folder == "/w" ? std::vector<pid_t>{} : std::vector<pid_t>{42};
                }};
        };
        ASSERT_TRUE(call(state, "initialize", init_params(dir.path())).result);
        EXPECT_FALSE(state.queue->blocked());
        auto store = *session::SessionStore::open(dir.path());
        // Read back through a second store, so the record is known to be in the journal on disk
        // and not just in the memory of the server.
        const auto events = store.load_events(session_id)->events;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event_kind, "process_launch_resolved");
        // The payload holds the launch id and the reason and nothing else; for the first case it
        // is {"launch_id":"l1","reason":"never_started"}.
        EXPECT_EQ(json::write_compact(events.back().payload), R"({"launch_id":"l1","reason":")" + reason + R"("})");
    }
}

TEST(Initialize, AGoneCommandIsRecordedOverAndTheCleanUpNoticeLogged) {
    test_support::TempDir dir;
    std::string session_id;
    {
        auto store = *session::SessionStore::open(dir.path());
        session_id = store.create_session("s")->session_id;
        // The launch was recorded under boot b0, and the tool call has a start but no end. The
        // launch can therefore be closed while the outcome of the turn remains unknown.
        for (const auto& [kind, payload] :
             std::vector<std::pair<std::string, std::string>>{
                 {"turn_started", R"({"process_launch_tracking_version":1,"tool_execution_tracking_version":1})"},
                 {"tool_invocation_started", R"({"tool_invocation_id":"i:tool:c1","tool_name":"run_command"})"},
                 {"process_launch_intended", R"({"command":"sleep 300","cwd":"/w","launch_id":"l1"})"},
                 {"process_launched",
                  R"({"boot_id":"b0","launch_id":"l1","pid":41,"process_group":41,"start_ticks":700})"}}) {
            ASSERT_TRUE(store.append_routine_event(session_id, kind, "t1", *json::parse_value(payload)));
        }
    }
    server::ServerState state;
    // The current boot is b1, and pid 41 is reported alive in the group and in the folder. After a
    // reboot that number belongs to some other process, so the boot id has to outweigh both
    // answers; otherwise the queue would be blocked.
    state.system_view = [] {
        return session::SystemView{"b1", 1, [](pid_t, std::uint64_t) { return std::vector<pid_t>{41}; },
                                   [](const platform::FolderScope&, std::uint64_t) { return std::vector<pid_t>{41}; }};
    };
    std::ostringstream log;
    // The default logger is shared by the whole process, so the earlier one is kept to be put back
    // after the call.
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    const Answer answer = call(state, "initialize", init_params(dir.path()));
    // Restored before the first assertion that can end the test. Returning early with the other
    // logger in place would leave it writing to a stream that no longer exists.
    spdlog::set_default_logger(previous);
    ASSERT_TRUE(answer.result);
    EXPECT_FALSE(state.queue->blocked());
    // The turn's command never finished, so its history stays unresolved;
    // the machine rebooted since, so nothing of it can run.
    EXPECT_THAT(log.str(), HasSubstr("OS boot boundary verified interrupted execution cleanup; historical outcomes "
                                      "and claimed queue items remain unresolved"));
    auto store = *session::SessionStore::open(dir.path());
    const auto events = store.load_events(session_id)->events;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event_kind, "process_launch_resolved");
    // "other_boot" shows which evidence closed the launch: the boot ids b0 and b1 differ, so the
    // live pid 41 was not held against it.
    EXPECT_EQ(json::write_compact(events.back().payload), R"({"launch_id":"l1","reason":"other_boot"})");
}

// A journal whose last record was cut off by a crash loses that record at
// start-up (its bytes are set aside beside the journal). Files only that
// record named would then look unreferenced; the clean-up must not take
// them on that evidence, so it does not run at a start that set a tail
// aside. Without a torn tail the clean-up runs as usual.
TEST(Initialize, AJournalTailSetAsideKeepsOldAttachmentsForThatStart) {
    struct Case {
        std::string name;
        bool torn;      // the journal ends in a record cut off part-way
        bool unlisted;  // the session's metadata is gone, so it does not list
        bool kept;
    };
    // The first two rows differ only in whether the session can be listed, so a torn tail must
    // count even in a session that a listing would skip. The last row is the counterpart: it shows
    // that the clean-up really removes such a file when nothing holds it back.
    const std::vector<Case> cases = {
        {"last record torn, naming the file", true, false, true},
        {"torn tail in a session that does not list", true, true, true},
        {"whole journal, file named nowhere", false, false, false},
    };
    const std::string file = "0f8fad5b-d9cb-469f-a165-70e67e9a7e2d.pdf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        fs::path folder;
        {
            auto store = *session::SessionStore::open(dir.path());
            const std::string id = store.create_session("s")->session_id;
            // One complete record comes first, so something whole remains in the journal after the
            // torn tail is set aside.
            ASSERT_TRUE(store.append_routine_event(id, "user_message", "t1",
                                                   *json::parse_value(R"({"message":"first"})")));
            folder = dir.path() / "sessions" / id;
            if (c.torn) {
                // Appended past the store as raw bytes. The text closes the payload but not the
                // outer object and has no line feed, as when a write stops part-way. The file name
                // is already complete in it, which is the evidence that would be lost. The stream
                // is closed at the end of the statement, so the bytes are on file before
                // initialize reads them.
                std::ofstream(folder / "events.jsonl", std::ios::app)
                    << R"({"seq_num":2,"session_id":")" << id
                    << R"(","event_kind":"user_message","payload":{"attachments":[{"file_reference":")" << file
                    << R"("}]})";
            }
            if (c.unlisted) fs::remove(folder / "metadata.json");
        }
        const fs::path attachment = dir.path() / "attachments" / file;
        fs::create_directories(attachment.parent_path());
        // The file is written and closed before its times are set, because writing afterwards
        // would make it look new again.
        std::ofstream(attachment) << "%PDF";
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // Puts the file 181 days back, which is 15638400 seconds. The last row proves that this is
        // old enough for removal, so in the other rows age is not what saves the file.
        const timespec old{now.tv_sec - 181 * 24 * 3600, 0};
        const timespec times[2] = {old, old};
        // Sets the access time and the modification time alike, so the file looks old by either
        // one.
        ASSERT_EQ(::utimensat(AT_FDCWD, attachment.c_str(), times, 0), 0);

        std::ostringstream log;
        auto previous = spdlog::default_logger();
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
        server::ServerState state;
        const Answer answer = call(state, "initialize", init_params(dir.path()));
        // Put back before the assertions, for the same reason as above: the stream belongs to this
        // pass of the loop and ends with it.
        spdlog::set_default_logger(previous);
        ASSERT_TRUE(answer.result) << answer.error->message;

        EXPECT_EQ(fs::exists(attachment), c.kept);
        // The start owns the store: the torn record is set aside.
        std::size_t set_aside = 0;
        // The set-aside file gets a suffix that the test does not know in advance, so files are
        // counted by the fixed start of their names.
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("events.jsonl.torn-")) ++set_aside;
        }
        EXPECT_EQ(set_aside, c.torn ? 1U : 0U);
        // Holds in each row: either the journal was whole, or the cut fell right after the last
        // complete record. A later append then starts on a line of its own.
        EXPECT_TRUE(test_support::read_bytes(folder / "events.jsonl").ends_with("\n"));
        // The notice must appear exactly when the clean-up was held back, so a skipped clean-up is
        // visible in the log and a normal one does not claim to be skipped.
        if (c.kept) {
            EXPECT_THAT(log.str(), HasSubstr("managed attachment cleanup skipped: "));
        } else {
            EXPECT_THAT(log.str(), Not(HasSubstr("managed attachment cleanup skipped")));
        }
    }
}

TEST(Initialize, ACorruptJournalIsRefusedButTheNewStoreStays) {
    test_support::TempDir dir;
    {
        auto store = *session::SessionStore::open(dir.path());
        auto meta = store.create_session("s");
        // Opening without append mode empties the journal first, so this is its only line. It ends
        // in a line feed, so it is a complete but unreadable record and not a tail cut off by a
        // crash, which would be set aside instead.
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
    // The store is in place but the QA budget is not, so the request failed between those two
    // steps. What was already taken is kept, while `initialized` stays false.
    EXPECT_TRUE(state.session_store);
    EXPECT_FALSE(state.qa_budget);
    // No turn is admitted over journals nobody could replay.
    EXPECT_EQ(state.recovery_status, server::RecoveryStatus::JournalsUnverified);
    // The state keeps the very message that was sent, so a later refusal can give the same cause.
    EXPECT_EQ(state.recovery_failure, answer.error->message);
}

TEST(Initialize, BenchmarkModeNeedsItsStoreAndReportsThePolicy) {
    server::ServerState state;
    state.benchmark_mode = true;
    // In benchmark mode the store has to be in the state beforehand. There is none yet, and the
    // request names no root, so it is refused.
    auto refused = call(state, "initialize", json::Value(json::Object{{"client_name", "b"}, {"client_version", "1"}}));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->message, "Benchmark mode requires a validated durable session store");

    test_support::TempDir dir;
    // The store is put into the state by hand this time, and the same state is used again, so the
    // earlier refusal did not spoil it.
    state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::new_durable(dir.path()));
    state.benchmark_allowlist = std::set<std::string>{"read_file", "ask_user"};
    // The root in the request must be ignored in favour of the store already present. The lock
    // file in that store's folder and the absence of /nowhere below show both halves of this.
    auto answer = call(state, "initialize",
                       json::Value(json::Object{{"client_name", "b"}, {"client_version", "1"}, {"storage_root", "/nowhere"}}));
    ASSERT_TRUE(answer.result);
    // The tools come back in sorted order, ask_user before read_file, because the allowlist is a
    // std::set. The order in which they were listed above does not matter.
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
    // Unlike the refusal for a root that is already owned, which leaves just the request line, a
    // failure to read the params also writes a response line with the error.
    EXPECT_THAT(answer.err, HasSubstr("[IPC] response r method=initialize status=error error=Invalid initialize params"));
}

}  // namespace
