// The per-turn relay against scripted event streams: the notification lines,
// the journal records and telemetry, the queue block, and the server state
// it leaves behind when the turn ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/json.hpp"
#include "platform/unique_fd.hpp"
#include "server/server_state.hpp"
#include "server/turn/turn_relay.hpp"
#include "session/queue_records.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ev = agent::event;
using agent::AgentEvent;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Feeds agent events to the per-turn relay and compares its outputs with exact expectations:
// notification lines in a file, records in the session journal, messages on standard error, and
// the state of queue, active turn and pending questions. Tests of a whole turn script the events
// and call run(); tests that break the store midway create a TurnRelay and call handle()
// themselves, so that the failure falls between two chosen events. Both take their setup from
// inputs(). This id is shared by the registration made in SetUp, the relay's inputs and the
// steering entries, because the relay acts on what carries its own turn's id.
constexpr std::string_view kTurn = "turn-1";

struct Line {
    std::string event;
    json::Value data;
};

// For texts known to be valid JSON only: the parse result is dereferenced unchecked.
json::Value parse(std::string_view text) { return *json::parse_value(text); }

// The sequence number decides where a returned prompt lands in the queue. A prompt may carry a
// turn id of its own, which differs from the id of the turn it steers; some tests rely on telling
// the two apart.
session::QueuedPromptRecord queued_record(std::string queue_id, std::string session_id, std::uint64_t sequence,
                                          std::optional<std::string> turn_id = std::nullopt) {
    session::QueuedPromptRecord record;
    record.queue_id = std::move(queue_id);
    record.sequence = sequence;
    record.session_id = std::move(session_id);
    record.request.turn_id = std::move(turn_id);
    record.request.user_message = "queued prompt";
    return record;
}

// The entry carries a key so that a test can show that it stays on the queue entry in memory while
// the journal text never contains "sk-secret".
server::QueueEntry queue_entry(session::QueuedPromptRecord record) {
    return server::QueueEntry{std::move(record), protocol::ApiKey("sk-secret-moradel"), std::nullopt};
}

// A completion closes the started call with the same call id, so the id passed here must match
// that of the ToolStarted event.
ev::ToolCompleted completed(std::string call_id, std::string tool) {
    return ev::ToolCompleted{std::move(call_id), std::move(tool), "succeeded", true};
}

// Session, store and queue are shared by all relays a test creates, and so is the output file. A
// test that loops over cases therefore opens a new session or unblocks the queue between them, or
// one case would see the leftovers of the one before.
class TurnRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = session::SessionStore::open(dir.path() / "storage");
        ASSERT_TRUE(opened);
        store = std::make_shared<session::SessionStore>(std::move(*opened));
        // What is synchronised is not under test here; the records are.
        store->set_sync_function_for_testing([](session::SyncTarget, int) { return 0; });
        session_id = store->create_session("relay")->session_id;
        // The output works on the raw descriptor while out_fd owns it. out_fd is declared before
        // output, so the descriptor is closed only after the output has been destroyed.
        out_fd.reset(::open((dir.path() / "out.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        output = std::make_unique<server::ProtocolOutput>(out_fd.get());
        state.session_store = store;
        // What the turn start registers before the relay runs.
        EXPECT_TRUE(state.active_turn->begin(
            server::ActiveTurn::Registration{std::string(kTurn), session_id, std::stop_source(), std::nullopt}));
    }

    // Reads session_id and the server state at the time of the call. A test that wants another
    // session, or no store, changes these members first and calls this afterwards.
    server::TurnRelayInputs inputs() {
        return server::TurnRelayInputs{
            .session_id = session_id,
            .turn_id = std::string(kTurn),
            .start = {.turn_settings = parse(R"({"model_id":"m","version":1})"),
                      .continuation = std::nullopt,
                      .attachments = {},
                      .attachment_processing = {}},
            .cancellation = {},
            .state = server::TurnRelayState::of(state),
            .output = output.get(),
        };
    }

    // Relays a whole scripted turn; the stream ends after the last event.
    void run(std::vector<AgentEvent> events) {
        // All events are sent before the stream is handed over, so nothing reads meanwhile and the
        // script must fit into the channel. The only sender dies when the lambda returns; that
        // closes the stream, and the relay ends once it has read what was queued.
        testing::internal::CaptureStderr();
        server::relay_turn_events(inputs(), [&] {
            auto channel = agent::AgentEventChannel::create();
            for (auto& event : events) EXPECT_TRUE(agent::send_agent_event(channel.sender, std::move(event)));
            return std::move(channel.stream);
        });
        err = testing::internal::GetCapturedStderr();
    }

    // Reads the file from its beginning, so it returns the lines of every relay the test has run
    // so far, not just the latest. Each line is expected to end in a newline and to have both an
    // event and a data member.
    std::vector<Line> lines() const {
        std::vector<Line> out;
        std::string text = test_support::read_bytes(dir.path() / "out.jsonl");
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            json::Value line = parse(std::string_view(text).substr(start, end - start));
            out.push_back({line.find("event")->as_string(), *line.find("data")});
            start = end + 1;
        }
        return out;
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const Line& line : lines()) out.push_back(line.event);
        return out;
    }

    // A journal that cannot be loaded reads as empty, so a test expecting records fails on its
    // comparison and not on a bad access.
    std::vector<records::SessionEvent> journal(const std::string& id) const {
        auto events = store->load_events(id);
        return events ? events->events : std::vector<records::SessionEvent>{};
    }
    std::vector<records::SessionEvent> journal() const { return journal(session_id); }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& event : journal()) out.push_back(event.event_kind);
        return out;
    }

    // Returns the first record of that kind; after a miss, the test is marked failed and gets an
    // empty event.
    records::SessionEvent record(std::string_view kind) const {
        for (auto& event : journal()) {
            if (event.event_kind == kind) return event;
        }
        ADD_FAILURE() << "no " << kind << " record";
        return {};
    }

    // Reads the queue's two views of a block, the flag and the reason, and expects them to agree.
    // The reason is copied, because the transition it comes from ends with that statement. Where a
    // block has no reason, as when steering cannot be restored without a store, this check would
    // fail, so that test reads both views itself.
    std::optional<json::Value> blocked_reason() const {
        const bool blocked = state.queue->blocked();
        const json::Value held = state.queue->begin().blocked_reason();
        const std::optional<json::Value> reason = held.is_null() ? std::nullopt : std::optional(held);
        EXPECT_EQ(blocked, reason.has_value());
        return reason;
    }

    // Makes every append to the relay's session fail until restored.
    void hide_metadata() const { fs::rename(metadata(), metadata().string() + ".hidden"); }
    // Every hide needs its restore before the next one: fs::rename throws when the source is
    // missing. Tests restore before they read the journal back.
    void restore_metadata() const { fs::rename(metadata().string() + ".hidden", metadata()); }
    // Follows the current session_id, so hiding and restoring must happen under the same session.
    fs::path metadata() const { return dir.path() / "storage" / "sessions" / session_id / "metadata.json"; }

    test_support::TempDir dir;
    std::shared_ptr<session::SessionStore> store;
    std::string session_id;
    platform::UniqueFd out_fd;
    std::unique_ptr<server::ProtocolOutput> output;
    server::ServerState state;
    std::string err;
};

// ---------------------------------------------------------------- notifications

// One record of each telemetry kind, with texts that need escapes.
struct TelemetrySamples {
    session::ModelInvocationStarted started;
    session::ModelInvocationUsage used;
    session::ModelInvocationFinished finished;
    session::ToolInvocationStarted tool_started;
    session::ToolInvocationFinished tool_finished;
};

// Used by both the notification test and the journal test, so the two outputs are checked against
// the same records. Quote, newline and tab each need a different escape, which a record written
// without escaping would get wrong.
TelemetrySamples telemetry_samples(const records::DetailedUsage& usage) {
    TelemetrySamples samples;
    samples.started.invocation_id = "inv \"1\"";
    samples.started.model = "m\n";
    samples.started.preceding_tool_calls = {{"read_file", "succeeded"}, {"bash", "failed"}};
    samples.used.invocation_id = "inv \"1\"";
    samples.used.usage = usage;
    samples.finished.finish_reason = "stop\t";
    samples.tool_started.tool_name = "read_file";
    samples.tool_finished.status = "succeeded";
    return samples;
}


TEST(TurnNotification, EveryShapeTheFrontEndReads) {
    server::TurnStartDetails start{
        .turn_settings = parse(R"({"version":1})"),
        .continuation = parse(R"({"source_turn_id":"t0"})"),
        .attachments = {protocol::AttachmentReference{"a1", "n.txt", "text/plain", "f1", 3, "ab"}},
        .attachment_processing = {parse(R"({"id":"a1"})")},
    };
    // Differs from the "own" that some events carry. The expected data shows which id wins:
    // turn/started, approval/requested and user/input/requested use the event's own id, while the
    // other shapes here use the relay's.
    const std::string turn = "t";
    records::DetailedUsage usage;
    usage.prompt_tokens = 3;
    usage.completion_tokens = 4;
    struct Case {
        AgentEvent event;
        std::string method;
        std::string data;
    };
    // Keys are expected in byte order, whatever order the event gave them in: {"z":…,"a":…} comes
    // out with a first. Pairs of cases fix the edges: an exchange without observations gives [], a
    // missing content hash gives null, and a failed turn tells an absent partial response (null)
    // from an empty one (""). A successful compaction reports its statistics but not its context
    // blocks.
    const std::vector<Case> cases = {
        {ev::TurnStarted{"own"}, "turn/started",
         R"({"attachment_processing":[{"id":"a1"}],"attachments":[{"checksum_sha256":"ab","file_reference":"f1",)"
         R"("file_size":3,"filename":"n.txt","id":"a1","mime_type":"text/plain"}],"continuation":{"source_turn_id":)"
         R"("t0"},"tool_execution_tracking_version":1,"turn_id":"own","turn_settings":{"version":1}})"},
        {ev::AssistantDelta{"hi"}, "assistant/delta", R"({"text":"hi","turn_id":"t"})"},
        {ev::ToolStarted{"c1", "read_file", parse(R"({"path":"a"})")}, "tool/started",
         R"({"arguments":{"path":"a"},"call_id":"c1","tool_name":"read_file","turn_id":"t"})"},
        {ev::ToolCompleted{"c1", "read_file", "denied", false}, "tool/completed",
         R"({"call_id":"c1","status":"denied","success":false,"tool_name":"read_file","turn_id":"t"})"},
        {ev::ToolExchangeCompleted{{records::AssistantToolCall{"c1", "read_file", "{}"}}, {}},
         "tool/exchange_completed",
         R"({"assistant_tool_calls":[{"arguments":"{}","id":"c1","name":"read_file"}],"observations":[],"turn_id":"t"})"},
        {ev::ToolExchangeCompleted{{records::AssistantToolCall{"c1", "read_file", "{\"path\":\"a\"}"}},
                                   {{"c1", "read_file", parse(R"({"z":-0.0,"a":"x\n\u0001"})"), true, std::nullopt}}},
         "tool/exchange_completed",
         R"({"assistant_tool_calls":[{"arguments":"{\"path\":\"a\"}","id":"c1","name":"read_file"}],)"
         R"("observations":[{"call_id":"c1","content":{"a":"x\n\u0001","z":-0.0},"content_hash":null,"is_error":true,)"
         R"("tool_name":"read_file"}],"turn_id":"t"})"},
        {ev::ToolOutput{"c1", "read_file", parse(R"({"z":[1,"\""],"a":null})")}, "tool/output",
         R"({"call_id":"c1","content":{"a":null,"z":[1,"\""]},"tool_name":"read_file","turn_id":"t"})"},
        {ev::ContextHardBudgetOverflow{parse(R"({"b":1})"), "too big"}, "usage/updated",
         R"({"error":"too big","stats":{"b":1},"telemetry":"context_hard_budget_overflow","turn_id":"t"})"},
        {ev::ContextCompactionSucceeded{parse("{}"), {records::ContextBlock{records::ContextBlock::System{"s"}}}},
         "usage/updated", R"({"stats":{},"telemetry":"context_compaction_succeeded","turn_id":"t"})"},
        {ev::ApprovalRequested{"own", "c2", "write_file", parse("{}")}, "approval/requested",
         R"({"arguments":{},"call_id":"c2","tool_name":"write_file","turn_id":"own"})"},
        {ev::UsageUpdated{usage}, "usage/updated",
         R"({"turn_id":"t","usage":{"completion_tokens":4,"prompt_tokens":3}})"},
        {ev::ProcessCleanup{{"t", "c3", records::ProcessCleanupState::Incomplete, records::ProcessEndCause::Timeout,
                             "left"}},
         "process/cleanup",
         R"({"report":{"call_id":"c3","cause":"timeout","detail":"left","state":"incomplete","turn_id":"t"},"turn_id":"t"})"},
        {ev::SteerApplied{"s1", "go"}, "turn/steer_applied", R"({"instruction":"go","steer_id":"s1","turn_id":"t"})"},
        {ev::UserInputRequested{"own", "c4", "why?", {"a", "b"}}, "user/input/requested",
         R"({"call_id":"c4","options":["a","b"],"question":"why?","turn_id":"own"})"},
        {ev::TurnFailed{"boom", std::nullopt}, "turn/failed",
         R"({"error":"boom","partial_response":null,"turn_id":"t"})"},
        {ev::TurnFailed{"boom", ""}, "turn/failed", R"({"error":"boom","partial_response":"","turn_id":"t"})"},
        {ev::TurnCancelled{"par"}, "turn/cancelled", R"({"partial_response":"par","turn_id":"t"})"},
    };
    for (const Case& c : cases) {
        auto notification = server::turn_notification(c.event, turn, start);
        EXPECT_EQ(notification.method, c.method) << agent::event_name(c.event);
        // A notification carries its data either as ready text or as a generic value. Empty text
        // means that the value counts, so both forms are compared as the same compact JSON.
        const std::string data =
            notification.written.empty() ? json::write_compact(notification.data) : notification.written;
        EXPECT_EQ(data, c.data) << agent::event_name(c.event);
    }

    // Telemetry records go out whole, as their generic values are written.
    const auto [started, used, finished, tool_started, tool_finished] = telemetry_samples(usage);
    // Builds the expected line the slow way, from the record's generic value, so a faster path
    // that writes text directly must match it byte for byte.
    const auto expected = [&turn](std::string_view telemetry, const json::Value& record) {
        return json::write_compact(json::Value(json::Object{
            {"record", record}, {"telemetry", json::Value(telemetry)}, {"turn_id", json::Value(turn)}}));
    };
    // All of these share the method usage/updated and differ only in the telemetry member. The
    // default-constructed usage covers a record in which nothing has been filled in.
    const std::vector<std::pair<AgentEvent, std::string>> telemetry = {
        {ev::ModelInvocationStarted{started}, expected("model_invocation_started", started.serialize())},
        {ev::ModelInvocationUsage{used}, expected("model_invocation_usage", used.serialize())},
        {ev::ModelInvocationUsage{}, expected("model_invocation_usage", session::ModelInvocationUsage{}.serialize())},
        {ev::ModelInvocationFinished{finished}, expected("model_invocation_finished", finished.serialize())},
        {ev::ToolInvocationStarted{tool_started}, expected("tool_invocation_started", tool_started.serialize())},
        {ev::ToolInvocationFinished{tool_finished}, expected("tool_invocation_finished", tool_finished.serialize())},
    };
    for (const auto& [event, data] : telemetry) {
        auto notification = server::turn_notification(event, turn, start);
        EXPECT_EQ(notification.method, "usage/updated") << agent::event_name(event);
        const std::string written =
            notification.written.empty() ? json::write_compact(notification.data) : notification.written;
        EXPECT_EQ(written, data) << agent::event_name(event);
    }

    // Without a continuation the key must be left out of the data, not written as null.
    start.continuation.reset();
    const auto plain = server::turn_notification(ev::TurnStarted{"own"}, turn, start);
    EXPECT_EQ(plain.data.find("continuation"), nullptr);
}

// ---------------------------------------------------------------- whole turns

TEST_F(TurnRelayTest, CompletedTurnNotifiesJournalsAndReleasesTheTurn) {
    // Eleven events give twelve lines, the last being the queue/updated sent at the end. Only some
    // leave a record: the two reasoning deltas are joined into one, "think hard", written before
    // the exchange that follows them, and completion writes the response and then the boundary.
    // Starts, tool output, text deltas and usage updates are only notified.
    run({ev::TurnStarted{std::string(kTurn)}, ev::AssistantReasoningDelta{"think "},
         ev::AssistantReasoningDelta{"hard"}, ev::ToolStarted{"c1", "read_file", parse("{}")},
         ev::ToolOutput{"c1", "read_file", parse(R"({"text":"x"})")}, completed("c1", "read_file"),
         ev::ToolExchangeCompleted{{records::AssistantToolCall{"c1", "read_file", "{}"}},
                                   {records::SingleToolObservation{"c1", "read_file", parse("{}"), false, "h"}}},
         ev::ModelInvocationStarted{}, ev::AssistantDelta{"done"}, ev::UsageUpdated{},
         ev::TurnCompleted{records::TurnMetrics{}, "done"}});

    EXPECT_THAT(methods(), ElementsAre("turn/started", "assistant/reasoning_delta", "assistant/reasoning_delta",
                                       "tool/started", "tool/output", "tool/completed", "tool/exchange_completed",
                                       "usage/updated", "assistant/delta", "usage/updated", "turn/completed",
                                       "queue/updated"));
    EXPECT_EQ(json::write_compact(lines().back().data), "{}");
    EXPECT_EQ(json::write_compact(lines().front().data),
              R"({"attachment_processing":[],"attachments":[],"tool_execution_tracking_version":1,)"
              R"("turn_id":"turn-1","turn_settings":{"model_id":"m","version":1}})");

    EXPECT_THAT(kinds(), ElementsAre("assistant_reasoning", "tool_exchange", "model_invocation_started",
                                     "assistant_response", "turn_completed"));
    EXPECT_EQ(json::write_compact(record("assistant_reasoning").payload), R"({"text":"think hard"})");
    const json::Value exchange = record("tool_exchange").payload;
    EXPECT_TRUE(exchange.find("assistant_calls")->is_array());
    EXPECT_TRUE(exchange.find("observations")->is_array());
    EXPECT_EQ(record("turn_completed").payload.find("cleanup_state")->as_string(), "verified_or_not_applicable");
    // Checks the records of the whole turn, including the ones written at its end, for the relay's
    // turn id.
    for (const auto& event : journal()) EXPECT_EQ(event.turn_id, std::string(kTurn));

    EXPECT_FALSE(blocked_reason());
    EXPECT_FALSE(state.active_turn->running());
    EXPECT_FALSE(state.active_turn->in_flight());
    EXPECT_THAT(err, IsEmpty());
}

TEST_F(TurnRelayTest, WithoutAStoreOnlyNotifies) {
    // Set before run(), which builds the relay's inputs from the state. The fixture keeps its own
    // pointer to the store, so kinds() can still show that the journal stayed empty.
    state.session_store = nullptr;
    run({ev::TurnStarted{std::string(kTurn)}, ev::ProcessCleanup{{std::string(kTurn), "c1",
                                                                  records::ProcessCleanupState::Unknown,
                                                                  records::ProcessEndCause::Cancelled, "lost"}},
         ev::SkillSelected{}, ev::TurnCancelled{std::nullopt}});
    EXPECT_THAT(methods(), ElementsAre("turn/started", "process/cleanup", "skill/selected", "turn/cancelled",
                                       "queue/updated"));
    EXPECT_THAT(kinds(), IsEmpty());
    // With no store, even a clean-up in the unknown state leaves the queue open.
    EXPECT_FALSE(blocked_reason());
}

TEST_F(TurnRelayTest, StreamWithoutTerminalEventIsAnInterruption) {
    // The stream closes with reasoning text still gathered. That text is written first, then the
    // interruption. No terminal notification is made up for the front end, which gets only
    // queue/updated.
    run({ev::TurnStarted{std::string(kTurn)}, ev::AssistantReasoningDelta{"tail"}});
    EXPECT_THAT(methods(), ElementsAre("turn/started", "assistant/reasoning_delta", "queue/updated"));
    EXPECT_THAT(kinds(), ElementsAre("assistant_reasoning", "turn_interrupted"));
    EXPECT_EQ(json::write_compact(record("turn_interrupted").payload),
              R"({"reason":"agent event stream closed without a terminal event","state":"unknown_cleanup"})");
    auto reason = blocked_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(json::write_compact(*reason),
              R"({"kind":"runtime_interruption","message":"The active turn ended without a terminal execution )"
              R"(event. Pending prompts remain blocked until process cleanup is reviewed.","state":"unknown_cleanup",)"
              R"("turn_id":"turn-1"})");
    EXPECT_FALSE(state.active_turn->running());
}

TEST_F(TurnRelayTest, EventsAfterTheTerminalEventAreStillNotified) {
    // A terminal event writes its boundary but does not stop the relay: it reads on until the
    // stream closes, and only then sends queue/updated.
    run({ev::TurnFailed{"boom", std::nullopt}, ev::AssistantDelta{"late"}});
    EXPECT_THAT(methods(), ElementsAre("turn/failed", "assistant/delta", "queue/updated"));
    EXPECT_EQ(json::write_compact(record("turn_failed").payload),
              R"({"cleanup_state":"verified_or_not_applicable","error":"boom","partial_response":null})");
}

// A process-running call that never completed, or a clean-up that was not
// verified, leaves the turn's clean-up unresolved.
TEST_F(TurnRelayTest, UnresolvedCleanupMarksTheBoundary) {
    // An empty block_kind means that the queue must stay open. The marker is the extra
    // turn_interrupted record that follows the boundary.
    struct Case {
        std::string name;
        std::vector<AgentEvent> events;
        std::string cleanup_state;
        std::optional<std::string> block_kind;
        bool marker;
    };
    auto start = [](std::string tool) { return AgentEvent(ev::ToolStarted{"c1", std::move(tool), parse("{}")}); };
    auto unknown_cleanup = AgentEvent(ev::ProcessCleanup{
        {std::string(kTurn), "c1", records::ProcessCleanupState::Unknown, records::ProcessEndCause::Cancelled, "x"}});
    std::vector<Case> cases;
    // An open run_command under cancellation has all three effects: unknown state, block and
    // marker. An open git_diff on a completed turn gives only the unknown state. In the last case
    // the call did complete, but the later clean-up report blocks the queue and turns the state to
    // unknown, without a marker.
    cases.push_back({"run_command open, cancelled", {start("run_command"), ev::TurnCancelled{}}, "unknown",
                     "process_cleanup", true});
    cases.push_back({"git_diff open, completed", {start("git_diff"), ev::TurnCompleted{}}, "unknown", std::nullopt,
                     false});
    cases.push_back({"git_status is not tracked", {start("git_status"), ev::TurnCancelled{}},
                     "verified_or_not_applicable", std::nullopt, false});
    cases.push_back({"run_command completed", {start("run_command"), completed("c1", "run_command"),
                                               ev::TurnCancelled{}},
                     "verified_or_not_applicable", std::nullopt, false});
    cases.push_back({"unverified clean-up after completion",
                     {start("run_command"), completed("c1", "run_command"), unknown_cleanup, ev::TurnFailed{}},
                     "unknown", "process_cleanup", false});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = store->create_session("case");
        // A fresh session keeps the records of earlier cases out of this journal, and the unblock
        // removes a block the case before may have left, since all cases share one queue.
        session_id = created->session_id;
        state.queue->begin().unblock();
        run(std::move(c.events));

        // Binding the returned vector to a const reference keeps it alive for the iterators and
        // back() used below.
        const auto& events = journal();
        ASSERT_FALSE(events.empty());
        const auto boundary = std::find_if(events.begin(), events.end(), [](const auto& e) {
            return e.event_kind == "turn_completed" || e.event_kind == "turn_failed" ||
                   e.event_kind == "turn_cancelled";
        });
        ASSERT_NE(boundary, events.end());
        EXPECT_EQ(boundary->payload.find("cleanup_state")->as_string(), c.cleanup_state);
        const bool marker = events.back().event_kind == "turn_interrupted";
        EXPECT_EQ(marker, c.marker);
        if (marker) {
            EXPECT_EQ(events.back().payload.find("reason")->as_string(),
                      "command process cleanup could not be verified");
        }
        auto reason = blocked_reason();
        EXPECT_EQ(reason.has_value(), c.block_kind.has_value());
        if (reason && c.block_kind) {
            EXPECT_EQ(reason->find("kind")->as_string(), *c.block_kind);
        }
    }
}

// Driven by hand so that the metadata disappears after the command has started and before the
// cancellation arrives. Both the boundary and the marker are then lost, and the block in memory is
// what still holds the queue. Its kind is process_cleanup, as the open command outweighs the
// storage failure.
TEST_F(TurnRelayTest, CancelledTurnWhoseBoundaryFailsStillMarksAndBlocks) {
    server::TurnRelay relay(inputs());
    testing::internal::CaptureStderr();
    relay.handle(ev::ToolStarted{"c1", "run_command", parse("{}")});
    hide_metadata();
    relay.handle(ev::TurnCancelled{"part"});
    restore_metadata();
    relay.end_of_stream();
    err = testing::internal::GetCapturedStderr();

    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist cancellation boundary: "));
    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist unsafe cancellation marker: "));
    auto reason = blocked_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->find("kind")->as_string(), "process_cleanup");
    EXPECT_EQ(reason->find("state")->as_string(), "unknown_cleanup");
}

// No command is open in these cases, so the lost boundary alone decides the block and the kind is
// persistence_failure. Each terminal event has its own message.
TEST_F(TurnRelayTest, FailedBoundaryBlocksWithPersistenceFailure) {
    struct Case {
        AgentEvent event;
        std::string error_line;
        std::string message;
    };
    const std::vector<Case> cases = {
        {ev::TurnCompleted{}, "Failed to persist completed turn boundary: ",
         "Turn completion could not be synchronized to storage."},
        {ev::TurnFailed{"x", std::nullopt}, "Failed to persist failed turn boundary: ",
         "Turn failure could not be synchronized to storage."},
        {ev::TurnCancelled{}, "Failed to persist cancellation boundary: ",
         "Cancellation state could not be synchronized to storage."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Clears the block of the previous case; otherwise a relay that failed to block would
        // still pass on the old reason. The metadata is restored before the relay is destroyed at
        // the end of the pass.
        state.queue->begin().unblock();
        server::TurnRelay relay(inputs());
        hide_metadata();
        testing::internal::CaptureStderr();
        relay.handle(c.event);
        err = testing::internal::GetCapturedStderr();
        restore_metadata();
        EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] " + c.error_line));
        auto reason = blocked_reason();
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->find("kind")->as_string(), "persistence_failure");
        EXPECT_EQ(reason->find("message")->as_string(), c.message);
    }
}

// ---------------------------------------------------------------- journal and telemetry

TEST_F(TurnRelayTest, CompactionAndSkillRecordsHaveTheirPayloads) {
    records::ContextBlock block{records::ContextBlock::System{"sys"}};
    session::SkillEventRecord skill;
    skill.name = "lint";
    skill.turn_id = std::string(kTurn);
    // The terminal event with no text still writes an assistant_response record ahead of
    // turn_completed. The record kinds differ from the notification's wording in places: what goes
    // out as context_hard_budget_overflow is journaled as context_hard_budget_exceeded.
    run({ev::SkillActivated{skill},
         ev::ContextCompactionSucceeded{parse(R"({"n":1})"), {block}}, ev::ContextCompactionRejected{parse("{}")},
         ev::ContextCompactionHeadroomShortfall{parse("{}")}, ev::ContextHardBudgetOverflow{parse("{}"), "over"},
         ev::TurnCompleted{}});
    EXPECT_THAT(kinds(), ElementsAre("skill_activated", "context_compacted", "context_compaction_rejected",
                                     "context_compaction_headroom_shortfall", "context_hard_budget_exceeded",
                                     "assistant_response", "turn_completed"));
    EXPECT_EQ(record("skill_activated").payload.find("skill")->find("name")->as_string(), "lint");
    EXPECT_EQ(json::write_compact(record("context_compacted").payload),
              R"({"context_blocks":[{"System":{"instruction":"sys"}}],"source":"hybrid_context_compactor",)"
              R"("stats":{"n":1}})");
    EXPECT_EQ(json::write_compact(record("context_hard_budget_exceeded").payload),
              R"({"error":"over","source":"provider_preflight","stats":{}})");
}

// A checkpoint of shortened outputs can be rebuilt from the exchanges
// before it and is not synchronised on its own; one that holds a model
// summary (or whose statistics do not say) is.
TEST_F(TurnRelayTest, OnlyACheckpointHoldingAModelSummaryIsSynchronised) {
    // Each row pairs the statistics with the number of journal syncs expected. A missing flag
    // counts like true: when the statistics do not say, the checkpoint is synchronised.
    const std::pair<const char*, int> cases[] = {
        {R"({"model_summary_accepted":false})", 0},
        {R"({"model_summary_accepted":true})", 1},
        {"{}", 1},
    };
    for (const auto& [stats, syncs] : cases) {
        int synced = 0;
        // Counts only syncs of journal data, so syncs of other targets do not disturb the numbers.
        // The function refers to the local counter, which is why it is replaced at the end of the
        // pass, before the counter goes out of scope.
        store->set_sync_function_for_testing([&](session::SyncTarget target, int) {
            if (target == session::SyncTarget::JournalData) ++synced;
            return 0;
        });
        // The cases share one session, so growth by exactly one record is checked instead of a
        // total.
        const std::size_t before = journal().size();
        server::TurnRelay relay(inputs());
        relay.handle(ev::ContextCompactionSucceeded{parse(stats), {records::ContextBlock{records::ContextBlock::System{"s"}}}});
        EXPECT_EQ(synced, syncs) << stats;
        ASSERT_EQ(journal().size(), before + 1) << stats;
        EXPECT_EQ(journal().back().event_kind, "context_compacted") << stats;
        store->set_sync_function_for_testing([](session::SyncTarget, int) { return 0; });
    }
}

// The checkpoint's line is written from the blocks as they stand, never
// through a generic value of the whole payload; its text must still be the
// one that value writes (keys in byte order, every kind of block, text that
// needs escaping, absent and present optional members), since journals are
// read back by other versions.
TEST_F(TurnRelayTest, ACheckpointLineIsTheTextOfItsGenericPayload) {
    using Block = records::ContextBlock;
    // The values are chosen for places where hand-written text could drift from the generic one:
    // optional members that are set, a control character inside call arguments that are not JSON,
    // keys given as zeta before alpha, a small exponent, characters beyond ASCII, a trailing
    // backslash, null content, and an empty response.
    records::ProjectInstructions instructions{"be \"brief\"\n\ttabs", "ab12", "sub/AGENTS.md", true, 70000};
    Block::ToolExchange exchange;
    exchange.assistant_calls = {{"c1", "read_file", R"({"path":"a.txt"})"}, {"c2", "bad", "not json \x01"}};
    exchange.observations = {
        {"c1", "read_file", parse(R"({"zeta":[1,-2,2.5e-07,null],"alpha":"caf\u00e9 \ud83d\ude00 </script>"})"), false,
         "hash"},
        {"c2", "bad", json::Value("line\nline\\"), true, std::nullopt},
        {"c3", "none", json::Value(), false, std::nullopt}};
    exchange.priority = records::ContextPriority::High;
    const std::vector<Block> blocks{Block{Block::System{"sys \u2028"}}, Block{Block::ProjectInstruction{instructions}},
                                    Block{Block::UserMessage{"hi \"there\"", {}}},
                                    Block{Block::AssistantResponse{""}}, Block{exchange}};
    const json::Value stats = parse(R"({"z":1,"model_summary_accepted":false,"a":{"y":true,"b":0.1}})");

    server::TurnRelay relay(inputs());
    relay.handle(ev::ContextCompactionSucceeded{stats, blocks});

    // Starts from the journaled record, so the fields around the payload are the same by
    // construction, and replaces the payload with its generic form. Any difference from the raw
    // line then lies in the payload's text.
    records::SessionEvent expected = record("context_compacted");
    expected.payload = json::Object{{"context_blocks", json::to_value(blocks)},
                                    {"source", json::Value("hybrid_context_compactor")},
                                    {"stats", stats}};
    const std::string text =
        test_support::read_bytes(dir.path() / "storage" / "sessions" / session_id / "events.jsonl");
    std::vector<std::string> journal_lines;
    // Collects only lines that end in a newline. The comparison uses the raw text of the file,
    // because reading the record back and writing it again would hide a difference in spelling.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        journal_lines.push_back(text.substr(start, end - start));
    }
    EXPECT_THAT(journal_lines, Contains(expected.serialize()));
}

// The journal takes each telemetry record's text from its notification: the
// line must hold that record exactly, as the record writes itself.
TEST_F(TurnRelayTest, ATelemetryLineHoldsItsRecordAsTheRecordWritesIt) {
    records::DetailedUsage usage;
    usage.prompt_tokens = 3;
    const auto [started, used, finished, tool_started, tool_finished] = telemetry_samples(usage);
    const std::vector<std::pair<std::string, json::Value>> expected = {
        {"model_invocation_started", started.serialize()}, {"model_invocation_usage", used.serialize()},
        {"model_invocation_finished", finished.serialize()}, {"tool_invocation_started", tool_started.serialize()},
        {"tool_invocation_finished", tool_finished.serialize()}};

    server::TurnRelay relay(inputs());
    relay.handle(ev::ModelInvocationStarted{started});
    relay.handle(ev::ModelInvocationUsage{used});
    relay.handle(ev::ModelInvocationFinished{finished});
    relay.handle(ev::ToolInvocationStarted{tool_started});
    relay.handle(ev::ToolInvocationFinished{tool_finished});

    const std::string text =
        test_support::read_bytes(dir.path() / "storage" / "sessions" / session_id / "events.jsonl");
    for (const auto& [kind, payload] : expected) {
        // Compares in two steps: the record read back must equal the one carrying the expected
        // payload, and that same text, newline included, must stand in the raw file. The second
        // step catches a line that parses to the right value but is spelled differently.
        records::SessionEvent line = record(kind);
        const std::string journaled = line.serialize();
        line.payload = payload;
        EXPECT_EQ(journaled, line.serialize()) << kind;
        EXPECT_NE(text.find(journaled + "\n"), std::string::npos) << kind;
    }
}

// Three records are lost while the metadata is hidden. The next telemetry record is written first
// and a single gap marker goes behind it; the one after that gets no marker, so one marker covers
// the whole run of losses and is not repeated.
TEST_F(TurnRelayTest, LostRecordsLeaveAGapMarkerBehindTheNextTelemetry) {
    server::TurnRelay relay(inputs());
    testing::internal::CaptureStderr();
    hide_metadata();
    relay.handle(ev::SkillSelected{});
    relay.handle(ev::ToolExchangeCompleted{});
    relay.handle(ev::ModelInvocationStarted{});
    restore_metadata();
    relay.handle(ev::ToolInvocationStarted{});
    relay.handle(ev::ToolInvocationFinished{});
    err = testing::internal::GetCapturedStderr();

    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist skill selection event: "));
    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist tool exchange: "));
    EXPECT_THAT(kinds(), ElementsAre("tool_invocation_started", "telemetry_persistence_gap",
                                     "tool_invocation_finished"));
    EXPECT_EQ(json::write_compact(record("telemetry_persistence_gap").payload), "{}");
    // The lost telemetry record is reported to the front end; the others
    // only on standard error.
    std::vector<std::string> errors;
    for (const Line& line : lines()) {
        if (line.event == "error") errors.push_back(json::write_compact(line.data));
    }
    EXPECT_THAT(errors,
                ElementsAre(R"({"code":"telemetry_persistence_failed","event_kind":"model_invocation_started"})"));
}

// An exchange is no telemetry record itself, yet losing one is enough for the next telemetry
// record to be followed by a marker.
TEST_F(TurnRelayTest, ToolExchangeLossAloneAlsoLeavesAGap) {
    server::TurnRelay relay(inputs());
    testing::internal::CaptureStderr();
    hide_metadata();
    relay.handle(ev::ToolExchangeCompleted{});
    restore_metadata();
    relay.handle(ev::ModelInvocationFinished{});
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist tool exchange: "));
    EXPECT_THAT(kinds(), ElementsAre("model_invocation_finished", "telemetry_persistence_gap"));
}

// While more events wait, their routine records wait with them; every
// other record the relay appends goes after them, the batch's end writes
// them, and a relay that ends mid-batch still writes them.
TEST_F(TurnRelayTest, RecordsOfWaitingEventsKeepTheirPlaceInTheJournal) {
    {
        // The relay lives in its own scope because its destruction is part of the test. Within the
        // first batch, skill_selected must land third, behind the two waiting records and ahead of
        // the one handled after it.
        server::TurnRelay relay(inputs());
        relay.batch_notifications(true);
        relay.handle(ev::ModelInvocationStarted{});
        relay.handle(ev::ToolExchangeCompleted{});
        relay.handle(ev::SkillSelected{});
        relay.handle(ev::ToolInvocationStarted{});
        relay.batch_notifications(false);
        EXPECT_THAT(kinds(), ElementsAre("model_invocation_started", "tool_exchange", "skill_selected",
                                         "tool_invocation_started"));
        // This batch is never ended: the closing brace destroys the relay with one record still
        // waiting, and the check after it expects that record in the journal.
        relay.batch_notifications(true);
        relay.handle(ev::ToolInvocationFinished{});
    }
    EXPECT_THAT(kinds(), ElementsAre("model_invocation_started", "tool_exchange", "skill_selected",
                                     "tool_invocation_started", "tool_invocation_finished"));
}

// Nothing the relay appends for an event of any kind, nor the reasoning
// text gathered before it, lands ahead of the records already waiting: the
// journal would then hold a record of a later event without those of
// earlier ones. Each kind is handled mid-batch after a waiting record,
// with and without reasoning text gathered.
TEST_F(TurnRelayTest, NoEventAppendsAheadOfTheRecordsThatWait) {
    // The type_identity argument carries the event's type, so the lambda can deduce it without
    // being given an event; each kind is used default-constructed. A new session per check makes
    // front() the first record of that check alone.
    auto check = [&]<class Event>(std::type_identity<Event>, bool reasoning_gathered) {
        SCOPED_TRACE(std::string(agent::event_name(AgentEvent(Event{}))) +
                     (reasoning_gathered ? " after reasoning text" : ""));
        session_id = store->create_session("relay")->session_id;
        server::TurnRelay relay(inputs());
        relay.batch_notifications(true);
        relay.handle(ev::ModelInvocationStarted{});
        if (reasoning_gathered) relay.handle(ev::AssistantReasoningDelta{"thinking"});
        relay.handle(Event{});
        // Read while the batch is still open. An empty journal is fine, since it means that
        // everything still waits; only a journal starting with another record breaks the rule.
        const std::vector<std::string> appended = kinds();
        if (!appended.empty()) {
            EXPECT_EQ(appended.front(), "model_invocation_started");
        }
    };
    testing::internal::CaptureStderr();
    for (const bool reasoning_gathered : {false, true}) {
        // Expands over every alternative of the event variant, so a kind added later is covered
        // without touching this test, as long as it can be default-constructed.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (check(std::type_identity<std::variant_alternative_t<I, AgentEvent>>{}, reasoning_gathered), ...);
        }(std::make_index_sequence<std::variant_size_v<AgentEvent>>{});
    }
    err = testing::internal::GetCapturedStderr();
}

// Records lost together are each reported, as one lost alone is.
TEST_F(TurnRelayTest, ABatchLostWholeReportsEachRecord) {
    server::TurnRelay relay(inputs());
    testing::internal::CaptureStderr();
    hide_metadata();
    relay.batch_notifications(true);
    relay.handle(ev::ModelInvocationStarted{});
    relay.handle(ev::ToolExchangeCompleted{});
    relay.handle(ev::ModelInvocationFinished{});
    // Ending the batch is what tries to write the waiting records, so it has to happen before the
    // metadata is restored. The exchange is then reported on standard error and the two telemetry
    // records to the front end, in their order, and one gap marker stands for all three.
    relay.batch_notifications(false);
    restore_metadata();
    relay.handle(ev::ToolInvocationStarted{});
    err = testing::internal::GetCapturedStderr();

    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist tool exchange: "));
    EXPECT_THAT(kinds(), ElementsAre("tool_invocation_started", "telemetry_persistence_gap"));
    std::vector<std::string> errors;
    for (const Line& line : lines()) {
        if (line.event == "error") errors.push_back(json::write_compact(line.data));
    }
    EXPECT_THAT(errors,
                ElementsAre(R"({"code":"telemetry_persistence_failed","event_kind":"model_invocation_started"})",
                            R"({"code":"telemetry_persistence_failed","event_kind":"model_invocation_finished"})"));
}

TEST_F(TurnRelayTest, ProcessCleanupRecordsAndBlocks) {
    auto cleanup = [](records::ProcessCleanupState state) {
        return ev::ProcessCleanup{
            {std::string(kTurn), "c1", state, records::ProcessEndCause::Timeout, "group still alive"}};
    };
    {
        // The first scope covers clean-ups that can be recorded: a verified one leaves a record
        // and no block, an incomplete one blocks with the report's own detail as the message.
        server::TurnRelay relay(inputs());
        relay.handle(cleanup(records::ProcessCleanupState::Verified));
        EXPECT_THAT(kinds(), ElementsAre("command_cleanup"));
        EXPECT_EQ(json::write_compact(record("command_cleanup").payload),
                  R"({"call_id":"c1","cause":"timeout","detail":"group still alive","state":"verified",)"
                  R"("turn_id":"turn-1"})");
        EXPECT_FALSE(blocked_reason());

        relay.handle(cleanup(records::ProcessCleanupState::Incomplete));
        auto reason = blocked_reason();
        ASSERT_TRUE(reason);
        EXPECT_EQ(json::write_compact(*reason),
                  R"({"kind":"process_cleanup","message":"group still alive","state":"incomplete","turn_id":"turn-1"})");
        EXPECT_TRUE(relay.cleanup_unresolved());
    }
    {
        // The block left by the first scope is not cleared, so the reason expected here must
        // replace it: a result that could not be stored is a different problem from a clean-up
        // that did not finish.
        server::TurnRelay relay(inputs());
        hide_metadata();
        testing::internal::CaptureStderr();
        relay.handle(cleanup(records::ProcessCleanupState::Unknown));
        err = testing::internal::GetCapturedStderr();
        restore_metadata();
        EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist command cleanup outcome: "));
        auto reason = blocked_reason();
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->find("kind")->as_string(), "telemetry_persistence_failure");
        EXPECT_EQ(reason->find("message")->as_string(),
                  "The command cleanup result could not be persisted, so queued work is blocked.");
    }
}

// ---------------------------------------------------------------- prompt queue

TEST_F(TurnRelayTest, QueuedTurnLeavesTheQueueWithItsTerminalRecord) {
    {
        // The transition has its own scope so that it ends before the relay starts changing the
        // queue. q1 is claimed, which marks it as the prompt this turn runs, while q2 keeps
        // waiting.
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.enqueue(queue_entry(queued_record("q1", session_id, 1)));
        queue.enqueue(queue_entry(queued_record("q2", session_id, 2)));
        ASSERT_TRUE(queue.claim("q1"));
    }
    auto wakeups = std::make_shared<platform::Channel<server::QueueWakeup>>();
    // Installed after the queue has been filled, so the wake-ups counted below come from the
    // relay's end and not from the enqueues. Waiting zero seconds only asks whether one is already
    // there.
    state.queue->install_wakeup(platform::Sender<server::QueueWakeup>(wakeups));

    run({ev::TurnCancelled{}});
    // The prompt's terminal record comes before the turn's boundary, and its status follows how
    // the turn ended.
    EXPECT_THAT(kinds(), ElementsAre("prompt_queue_terminal", "turn_cancelled"));
    EXPECT_EQ(json::write_compact(record("prompt_queue_terminal").payload), R"({"queue_id":"q1","status":"cancelled"})");
    EXPECT_FALSE(state.queue->begin().claimed().has_value());
    EXPECT_EQ(state.queue->begin().entries().size(), 1U);
    // One wake-up for the prompt still waiting.
    EXPECT_TRUE(wakeups->receive_for(std::chrono::seconds(0)));
    EXPECT_FALSE(wakeups->receive_for(std::chrono::seconds(0)));
    EXPECT_EQ(methods().back(), "queue/updated");
}

TEST_F(TurnRelayTest, TurnOutsideTheQueueWritesNoQueueRecordNorWakeUp) {
    auto wakeups = std::make_shared<platform::Channel<server::QueueWakeup>>();
    state.queue->install_wakeup(platform::Sender<server::QueueWakeup>(wakeups));
    // No prompt is claimed, so there is nothing to take out of the queue: no prompt_queue_terminal
    // record, and nobody is woken.
    run({ev::TurnCompleted{}});
    EXPECT_THAT(kinds(), ElementsAre("assistant_response", "turn_completed"));
    EXPECT_FALSE(wakeups->receive_for(std::chrono::seconds(0)));
}

TEST_F(TurnRelayTest, LostQueueTerminalRecordBlocksTheQueue) {
    {
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.enqueue(queue_entry(queued_record("q1", session_id, 1)));
        ASSERT_TRUE(queue.claim("q1"));
    }
    server::TurnRelay relay(inputs());
    // With the metadata hidden, both the prompt's terminal record and the turn's boundary are
    // lost. Each is reported on its own line, and the queue ends up with a persistence_failure
    // block.
    hide_metadata();
    testing::internal::CaptureStderr();
    relay.handle(ev::TurnCompleted{});
    err = testing::internal::GetCapturedStderr();
    restore_metadata();
    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist queued turn terminal state: "));
    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Failed to persist completed turn boundary: "));
    auto reason = blocked_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->find("kind")->as_string(), "persistence_failure");
}

// ---------------------------------------------------------------- steering

TEST_F(TurnRelayTest, AppliedSteerTakesItsPromptOutOfTheQueue) {
    // The steering prompt belongs to another session than the turn it steers. Its removal must
    // therefore be written to that session's journal under the prompt's own turn id, while the
    // steer record goes to the relay's journal.
    auto other = store->create_session("other")->session_id;
    {
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.add_steer("q7", server::PendingQueueSteer{queue_entry(queued_record("q7", other, 4, "t-queued")), "s1",
                                                 std::string(kTurn), false});
    }
    // The known steer changes the queue, so a queue/updated goes out ahead of its
    // turn/steer_applied. The unknown one matches no entry: it is still notified and recorded,
    // with a null queue_id, and leaves the queue untouched.
    run({ev::SteerApplied{"s1", "go left"}, ev::SteerApplied{"s-unknown", "?"}, ev::TurnCompleted{}});

    EXPECT_THAT(methods(), ElementsAre("queue/updated", "turn/steer_applied", "turn/steer_applied", "turn/completed",
                                       "queue/updated"));
    auto own = journal();
    ASSERT_GE(own.size(), 2U);
    EXPECT_EQ(json::write_compact(own[0].payload), R"({"queue_id":"q7","steer_id":"s1"})");
    EXPECT_EQ(json::write_compact(own[1].payload), R"({"queue_id":null,"steer_id":"s-unknown"})");
    auto queued = journal(other);
    ASSERT_EQ(queued.size(), 1U);
    EXPECT_EQ(queued[0].event_kind, "prompt_queue_removed");
    EXPECT_EQ(queued[0].turn_id, std::optional<std::string>("t-queued"));
    EXPECT_EQ(json::write_compact(queued[0].payload), R"({"queue_id":"q7","status":"steered"})");
    EXPECT_TRUE(state.queue->begin().steers().empty());
    EXPECT_FALSE(blocked_reason());
}

TEST_F(TurnRelayTest, SteerThatCannotBeRecordedIsReportedAndBlocks) {
    // The steer itself was applied, so turn/steer_applied still goes out; turn/steer_failed
    // follows with applied set to true, which tells the front end that only the record is missing.
    state.session_store = nullptr;
    {
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.add_steer("q7", server::PendingQueueSteer{queue_entry(queued_record("q7", session_id, 4)), "s1",
                                                 std::string(kTurn), false});
    }
    run({ev::SteerApplied{"s1", "go"}, ev::TurnCompleted{}});

    auto all = lines();
    ASSERT_EQ(all.size(), 5U);
    EXPECT_EQ(all[0].event, "turn/steer_applied");
    EXPECT_EQ(all[1].event, "turn/steer_failed");
    EXPECT_EQ(json::write_compact(all[1].data),
              R"({"applied":true,"message":"Applied steering could not be durably recorded: SessionStore is )"
              R"(unavailable","turn_id":"turn-1"})");
    EXPECT_EQ(all[2].event, "queue/updated");
    auto reason = blocked_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->find("kind")->as_string(), "steer_persistence_failure");
    EXPECT_EQ(reason->find("steer_id")->as_string(), "s1");
    // The applied entry stays until its removal is durable.
    EXPECT_TRUE(state.queue->begin().steers().at("q7").applied);
}

TEST_F(TurnRelayTest, FailedSteeredRemovalKeepsTheAppliedEntry) {
    auto other = store->create_session("other")->session_id;
    {
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.add_steer("q7", server::PendingQueueSteer{queue_entry(queued_record("q7", other, 4)), "s1",
                                                 std::string(kTurn), false});
    }
    // Only the other session loses its metadata, so the relay's own journal keeps working and the
    // removal of the prompt is the one step that fails.
    fs::remove(dir.path() / "storage" / "sessions" / other / "metadata.json");
    server::TurnRelay relay(inputs());
    relay.handle(ev::SteerApplied{"s1", "go"});
    auto reason = blocked_reason();
    ASSERT_TRUE(reason);
    EXPECT_THAT(reason->find("message")->as_string(),
                ::testing::StartsWith("Steering was applied, but the queue terminal transition could not be persisted: "));
    EXPECT_TRUE(state.queue->begin().steers().at("q7").applied);
    EXPECT_EQ(methods(), (std::vector<std::string>{"turn/steer_applied", "turn/steer_failed", "queue/updated"}));
}

// Prompts go back by sequence number. The queue holds a, b and c with 1, 3 and 5; s-3 has 3 and
// goes behind b, which was there already, and s-4 has 4 and goes before c. The entry called other
// steers a different turn, so it stays where it is, although its 2 would fit between a and b.
TEST_F(TurnRelayTest, UnappliedSteeringGoesBackIntoTheQueueWithoutItsKeys) {
    {
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.enqueue(queue_entry(queued_record("a", session_id, 1)));
        queue.enqueue(queue_entry(queued_record("b", session_id, 3)));
        queue.enqueue(queue_entry(queued_record("c", session_id, 5)));
    }
    {
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.add_steer("s-3", server::PendingQueueSteer{queue_entry(queued_record("s-3", session_id, 3, "t-q3")), "st3",
                                                  std::string(kTurn), false});
        queue.add_steer("s-4", server::PendingQueueSteer{queue_entry(queued_record("s-4", session_id, 4)), "st4",
                                                  std::string(kTurn), false});
        queue.add_steer("other", server::PendingQueueSteer{queue_entry(queued_record("other", session_id, 2)), "st9",
                                                    "another-turn", false});
    }
    run({ev::TurnCompleted{}});

    {
        const server::PromptQueue::Transition queue = state.queue->begin();
        std::vector<std::string> order;
        for (const auto& entry : queue.entries()) order.push_back(entry.record.queue_id);
        EXPECT_THAT(order, ElementsAre("a", "b", "s-3", "s-4", "c"));
        // The entry put back still has its key, as the prompt needs it to run later; only the
        // journal must not hold it, which is checked further down.
        EXPECT_TRUE(queue.entries()[2].moradel_key.has_value());
        EXPECT_TRUE(queue.steers().size() == 1 && queue.steers().contains("other"));
    }

    // Each returned prompt writes a pair: the failed delivery under the ended turn's id, then the
    // queued prompt under its own turn id, here t-q3. The pairs follow the turn's boundary, in
    // sequence order.
    EXPECT_THAT(kinds(), ElementsAre("assistant_response", "turn_completed", "steer_delivery_failed",
                                     "prompt_queued", "steer_delivery_failed", "prompt_queued"));
    const auto& events = journal();
    EXPECT_EQ(json::write_compact(events[2].payload),
              R"({"queue_id":"s-3","reason":"active turn ended before the instruction was applied","steer_id":"st3"})");
    EXPECT_EQ(events[2].turn_id, std::optional<std::string>(kTurn));
    EXPECT_EQ(events[3].turn_id, std::optional<std::string>("t-q3"));
    EXPECT_EQ(*events[3].payload.find("record"), queued_record("s-3", session_id, 3, "t-q3").to_value());
    EXPECT_TRUE(events[3].payload.find("steering_rejected")->as_bool());
    // No key reaches the journal.
    const std::string text =
        test_support::read_bytes(dir.path() / "storage" / "sessions" / session_id / "events.jsonl");
    EXPECT_THAT(text, Not(HasSubstr("sk-secret")));
    EXPECT_FALSE(blocked_reason());
}

TEST_F(TurnRelayTest, UnappliedSteeringWithoutAStoreStaysOutAndBlocks) {
    state.session_store = nullptr;
    {
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.add_steer("s-3", server::PendingQueueSteer{queue_entry(queued_record("s-3", session_id, 3)), "st3",
                                                  std::string(kTurn), false});
    }
    run({ev::TurnCompleted{}});
    EXPECT_THAT(err, HasSubstr("[vedidur-eriza-vadir] Could not persist unapplied steering restoration for s-3; "
                               "queue is blocked\n"));
    // The flag is read before the transition begins. This block comes without a reason, so the
    // fixture's blocked_reason() cannot be used here. The prompt is kept among the steers and not
    // put back, so it is not lost, but it does not run either.
    EXPECT_TRUE(state.queue->blocked());
    const server::PromptQueue::Transition queue = state.queue->begin();
    EXPECT_TRUE(queue.blocked_reason().is_null());
    EXPECT_TRUE(queue.steers().contains("s-3"));
    EXPECT_TRUE(queue.entries().empty());
}

TEST_F(TurnRelayTest, ReleaseLeavesOtherTurnsRegistrationsAlone) {
    auto steering = std::make_shared<platform::Channel<server::SteeringMessage>>();
    // Another turn holds the registration by now: this relay's end must not
    // release it.
    state.active_turn->release(kTurn);
    ASSERT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{
        "another-turn", session_id, {},
        server::SteeringChannel{"another-turn", platform::Sender<server::SteeringMessage>(steering)}}));
    // Both questions use the call id c1 and differ only in their turn id, so ending one turn must
    // not close the other's wait.
    auto own_wait = state.pending_user_inputs->park(server::CallKey{std::string(kTurn), "c1"});
    auto other_wait = state.pending_user_inputs->park(server::CallKey{"another-turn", "c1"});
    run({ev::TurnCompleted{}});
    // The turn's own question ends unanswered; the other one still waits.
    EXPECT_EQ(own_wait.receive(), std::unexpected(platform::OneShotError::Closed));
    // The stop is requested before the call, so receive() returns at once instead of blocking.
    // Stopped, in place of Closed, shows that the other question is still open.
    std::stop_source not_waiting;
    not_waiting.request_stop();
    EXPECT_EQ(other_wait.receive(not_waiting.get_token()), std::unexpected(platform::OneShotError::Stopped));
    EXPECT_EQ(state.active_turn->current()->turn_id, "another-turn");
    EXPECT_EQ(state.pending_user_inputs->size(), 1u);
    EXPECT_TRUE(state.pending_user_inputs->take(server::CallKey{"another-turn", "c1"}));

    // The counterpart: once the registration belongs to the relay's own turn again, the end of the
    // relay must release it.
    state.active_turn->release("another-turn");
    ASSERT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{
        std::string(kTurn), session_id, {},
        server::SteeringChannel{std::string(kTurn), platform::Sender<server::SteeringMessage>(steering)}}));
    run({ev::TurnCompleted{}});
    EXPECT_FALSE(state.active_turn->running());
}

// ---------------------------------------------------------------- waiting

TEST(PollUntilCancelled, CancellationEndsAWaitOnAQuietStreamOnce) {
    // The sender stays alive and silent, so neither an event nor a closed stream can end the first
    // wait; only the stop from the other thread, 20 milliseconds later, can.
    auto channel = agent::AgentEventChannel::create();
    std::stop_source cancellation;
    bool seen = false;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancellation.request_stop();
    });
    auto first = server::poll_until_cancelled(channel.stream, cancellation.get_token(), seen);
    canceller.join();
    EXPECT_TRUE(std::holds_alternative<server::CancellationObserved>(first));
    EXPECT_TRUE(seen);

    // From now on only the stream counts.
    ASSERT_TRUE(agent::send_agent_event(channel.sender, ev::AssistantDelta{"x"}));
    // The token is still in the stopped state, but seen is now true, so it is ignored. Otherwise
    // each later call would report the cancellation again, and the turn's remaining events would
    // never be read.
    auto second = server::poll_until_cancelled(channel.stream, cancellation.get_token(), seen);
    ASSERT_TRUE(std::holds_alternative<std::optional<AgentEvent>>(second));
    EXPECT_TRUE(std::get<std::optional<AgentEvent>>(second).has_value());
    { auto dropped = std::move(channel.sender); }
    // With the sender gone, the end of the stream is reported as an empty optional, which is
    // different from a cancellation.
    auto end = server::poll_until_cancelled(channel.stream, cancellation.get_token(), seen);
    EXPECT_FALSE(std::get<std::optional<AgentEvent>>(end).has_value());
}

TEST(PollUntilCancelled, AFiredCancellationIsReportedBeforeAWaitingEvent) {
    auto channel = agent::AgentEventChannel::create();
    ASSERT_TRUE(agent::send_agent_event(channel.sender, ev::AssistantDelta{"x"}));
    std::stop_source cancellation;
    cancellation.request_stop();
    bool seen = false;
    // Event and cancellation are both ready, and the cancellation comes first. The event is not
    // consumed by that: the next call, with seen set, returns it.
    EXPECT_TRUE(std::holds_alternative<server::CancellationObserved>(
        server::poll_until_cancelled(channel.stream, cancellation.get_token(), seen)));
    auto next = server::poll_until_cancelled(channel.stream, cancellation.get_token(), seen);
    EXPECT_TRUE(std::get<std::optional<AgentEvent>>(next).has_value());
}

// The notifications of events that already wait when the relay takes them
// go out in one write, and that write is made before the relay waits for
// the next event. A packet socket keeps each write apart.
TEST_F(TurnRelayTest, NotificationsOfWaitingEventsGoOutInOneWriteBeforeTheRelayWaits) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const platform::UniqueFd reader(fds[0]);
    const platform::UniqueFd writer(fds[1]);
    server::ProtocolOutput packets(writer.get());
    // One write, or nothing when none comes in time.
    const auto next_write = [&]() -> std::optional<std::string> {
        // Waits up to 10 seconds, so a relay that holds its output back fails the test instead of
        // hanging it.
        pollfd ready{reader.get(), POLLIN, 0};
        if (::poll(&ready, 1, 10'000) <= 0) return std::nullopt;
        // The buffer must hold a whole packet, because a packet socket drops whatever does not fit
        // in one read. 1 << 16 is 65,536 bytes, far more than a few short lines.
        std::string bytes(1 << 16, '\0');
        const ssize_t got = ::recv(reader.get(), bytes.data(), bytes.size(), 0);
        if (got <= 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    };
    const auto line_count = [](const std::string& bytes) { return std::count(bytes.begin(), bytes.end(), '\n'); };

    auto in = inputs();
    in.output = &packets;
    std::promise<agent::AgentEventSender> sender_out;
    testing::internal::CaptureStderr();
    std::thread relay([&] {
        server::relay_turn_events(std::move(in), [&] {
            auto channel = agent::AgentEventChannel::create();
            for (const char* text : {"a", "b", "c"}) {
                EXPECT_TRUE(agent::send_agent_event(channel.sender, ev::AssistantDelta{text}));
            }
            // The sender is handed to the test, which keeps the stream open after the lambda
            // returns. The three deltas are already queued by then, so the relay finds all of them
            // waiting at its first read.
            sender_out.set_value(std::move(channel.sender));
            return std::move(channel.stream);
        });
    });
    agent::AgentEventSender sender = sender_out.get_future().get();
    const auto waiting = next_write();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(line_count(*waiting), 3) << *waiting;

    // Alone in the channel: out at once.
    ASSERT_TRUE(agent::send_agent_event(sender, ev::AssistantDelta{"d"}));
    // Receiving this packet before anything else is sent shows that the relay does not hold a
    // single line back until more events arrive.
    const auto alone = next_write();
    ASSERT_TRUE(alone);
    EXPECT_EQ(line_count(*alone), 1) << *alone;

    ASSERT_TRUE(agent::send_agent_event(sender, ev::TurnCompleted{records::TurnMetrics{}, "abcd"}));
    { const agent::AgentEventSender ended = std::move(sender); }
    relay.join();
    err = testing::internal::GetCapturedStderr();
    std::string rest;
    // The closing lines may come in one write or several, so they are gathered until the terminal
    // one appears. Stopping there matters: the writing end is still open, and a further read would
    // wait out its full 10 seconds.
    while (auto more = next_write()) {
        rest += *more;
        if (rest.find("turn/completed") != std::string::npos) break;
    }
    EXPECT_THAT(rest, HasSubstr("turn/completed"));
    EXPECT_THAT(kinds(), ElementsAre("assistant_response", "turn_completed"));
}

// The turn on a thread of its own, sending more events than the channel
// holds, while the relay cancels nothing and journals everything.
TEST_F(TurnRelayTest, RelaysATurnRunningOnItsOwnThread) {
    // Declared out here because the thread is started inside the lambda but has to be joined after
    // the relay returns. The cancellation source it refers to also lives until after that join.
    std::thread turn;
    std::stop_source cancellation;
    auto in = inputs();
    in.cancellation = cancellation.get_token();
    testing::internal::CaptureStderr();
    server::relay_turn_events(std::move(in), [&] {
        auto channel = agent::AgentEventChannel::create();
        // The sender moves into the thread, so the stream stays open for as long as the turn runs
        // and closes when the thread's function is done.
        turn = std::thread([sender = std::move(channel.sender), &cancellation]() mutable {
            (void)agent::send_agent_event(sender, ev::TurnStarted{std::string(kTurn)});
            for (int i = 0; i < 250; ++i) (void)agent::send_agent_event(sender, ev::AssistantDelta{"d"});
            // Requested before the terminal event, so the relay may notice the cancellation while
            // deltas are still queued. It must go on reading and add no line of its own.
            cancellation.request_stop();
            (void)agent::send_agent_event(sender, ev::TurnCancelled{"ddd"});
        });
        return std::move(channel.stream);
    });
    err = testing::internal::GetCapturedStderr();
    turn.join();
    const auto all = methods();
    // One start, 250 deltas and one cancellation make 252 events; the final queue/updated makes
    // 253 lines. The terminal line therefore has index 251, and a delta lost or doubled under load
    // would show in the count.
    ASSERT_EQ(all.size(), 253U);
    EXPECT_EQ(all[251], "turn/cancelled");
    EXPECT_EQ(all[252], "queue/updated");
    EXPECT_THAT(kinds(), ElementsAre("turn_cancelled"));
}

}  // namespace
