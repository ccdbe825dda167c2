// "queue/steer": a queued prompt handed to the running turn as steering,
// journaled step by step, and put back where it was when a step fails.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "protocol/error_codes.hpp"
#include "server/server_state.hpp"
#include "server/turn/turn_relay.hpp"
#include "unit/server/queue/queue_fixture.hpp"

namespace {

namespace code = protocol::error_code;
using server_test::Answer;

struct SteerFixture : server_test::QueueFixture {
    std::shared_ptr<platform::Channel<server::SteeringMessage>> channel =
        std::make_shared<platform::Channel<server::SteeringMessage>>();
    std::string q1;
    std::string q2;

    SteerFixture() {
        q1 = enqueue("t1", "first", session);
        q2 = enqueue("t2", "please also test", session);
        register_channel("running");
    }

    // The running turn takes its steering from a channel of `turn`'s (none:
    // it takes no steering).
    void register_channel(const std::optional<std::string>& turn) {
        clear_active();
        std::optional<server::SteeringChannel> steering;
        if (turn) steering = server::SteeringChannel{*turn, platform::Sender<server::SteeringMessage>(channel)};
        EXPECT_TRUE(state.active_turn->begin(
            server::ActiveTurn::Registration{"running", session, {}, std::move(steering)}));
        state.active_turn->finish("running");
    }

    Answer steer(const std::string& queue_id, const std::string& turn = "running") {
        return call("queue/steer", R"({"queue_id":")" + queue_id + R"(","turn_id":")" + turn + R"("})", "s1");
    }

    std::size_t pending() {
        return state.queue->begin().steers().size();
    }
};

// The relay of the fixture's running turn, writing its lines to a file.
struct RunningTurnRelay {
    platform::UniqueFd out;
    server::ProtocolOutput output;
    server::TurnRelay relay;

    explicit RunningTurnRelay(SteerFixture& f)
        : out(::open((f.dir.path() / "relay.jsonl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)),
          output(out.get()),
          relay(server::TurnRelayInputs{
              .session_id = f.session,
              .turn_id = "running",
              .start = {.turn_settings = json::Value(json::Object{}),
                        .continuation = std::nullopt,
                        .attachments = {},
                        .attachment_processing = {}},
              .cancellation = {},
              .state = server::TurnRelayState::of(f.state),
              .output = &output,
          }) {}
};

TEST(QueueSteer, RefusalsBeforeAnyWriteLeaveThePromptInPlace) {
    SteerFixture f;
    const std::string moved = f.enqueue("t3", "elsewhere", f.other);
    const std::size_t journal = f.events(f.session).size();

    struct Case {
        std::string queue_id;
        std::string turn;
        std::function<void()> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"queue-none", "running", [] {}, "Queued prompt or active turn was not found"},
        {f.q2, "not-running", [] {}, "Queued prompt or active turn was not found"},
        {moved, "running", [] {}, "Steering requires the queued prompt and active turn to belong to the same session"},
        {f.q2, "running", [&] { f.register_channel("another"); }, "Turn is not active"},
        {f.q2, "running", [&] { f.register_channel(std::nullopt); },
         "Active turn cannot accept steering"},
    };
    for (const Case& c : cases) {
        c.arrange();
        Answer a = f.steer(c.queue_id, c.turn);
        EXPECT_EQ(a.code(), code::kInvalidParams) << c.message;
        EXPECT_EQ(a.message(), c.message);
        EXPECT_EQ(a.data(), "");
        EXPECT_EQ(a.out.find("queue/updated"), std::string::npos);
        EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1, f.q2, moved})) << c.message;
    }
    EXPECT_EQ(f.events(f.session).size(), journal);
}

TEST(QueueSteer, AcceptedOnceThenAnsweredAsARepeat) {
    SteerFixture f;
    Answer a = f.steer(f.q2);
    ASSERT_TRUE(a.response.result) << a.message();
    EXPECT_EQ(a.result(), R"({"application":"pending","queue_id":")" + f.q2 +
                              R"(","status":"accepted","steer_id":"queue:)" + f.q2 + R"(","turn_id":"running"})");
    EXPECT_NE(a.out.find(R"("status":"steering_pending")"), std::string::npos) << a.out;
    EXPECT_NE(a.err.find("[IPC] response s1 method=queue/steer status=ok"), std::string::npos);

    auto message = f.channel->receive_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->steer_id, "queue:" + f.q2);
    EXPECT_EQ(message->instruction, "please also test");
    EXPECT_EQ(f.queue_ids(), std::vector<std::string>{f.q1});
    EXPECT_EQ(f.pending(), 1u);
    const auto events = f.events(f.session);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].event_kind, "prompt_queue_steer_pending");
    EXPECT_EQ(events[events.size() - 2].turn_id, "t2");
    EXPECT_EQ(events.back().event_kind, "steer_accepted");
    EXPECT_EQ(events.back().turn_id, "running");

    a = f.steer(f.q2);
    EXPECT_EQ(a.result(), R"({"application":"pending","duplicate":true,"queue_id":")" + f.q2 +
                              R"(","status":"accepted","steer_id":"queue:)" + f.q2 + R"(","turn_id":"running"})");
    EXPECT_EQ(a.err.find("[IPC] response"), std::string::npos);  // answered without the trace line
    ASSERT_TRUE(f.state.session_store->append_durable_event(
        f.session, "steer_applied", "running", json::Value(json::Object{{"steer_id", "queue:" + f.q2}})));
    a = f.steer(f.q2);
    EXPECT_EQ(a.response.result->find("application")->as_string(), "applied");
    EXPECT_FALSE(f.channel->receive_for(std::chrono::milliseconds(0)));

    // Until the turn's removal is saved, a restart brings the prompt back
    // held for review, never to run by itself.
    f.restart();
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1, f.q2}));
    EXPECT_TRUE(f.record(f.q2).recovery_blocked);
}

TEST(QueueSteer, ATurnThatStoppedListeningGetsThePromptBackInPlace) {
    SteerFixture f;
    f.channel->close();
    Answer a = f.steer(f.q1);
    EXPECT_EQ(a.code(), code::kInternalError);
    EXPECT_EQ(a.message(), "Active turn did not accept queued steering; delivery state was preserved");
    EXPECT_EQ(a.data(), R"({"queue_restored":true,"reason":"channel_delivery_failed"})");
    EXPECT_EQ(a.out.find("queue/updated"), std::string::npos) << a.err;
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1, f.q2}));
    EXPECT_EQ(f.pending(), 0u);
    const auto kinds = f.kinds(f.session);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 4, kinds.end()),
              (std::vector<std::string>{"prompt_queue_steer_pending", "steer_accepted", "steer_delivery_failed",
                                        "prompt_queued"}));

    // Steered anew with a listening turn, not answered as a repeat.
    f.channel = std::make_shared<platform::Channel<server::SteeringMessage>>();
    f.register_channel("running");
    a = f.steer(f.q1);
    EXPECT_EQ(a.response.result->find("application")->as_string(), "pending") << a.message();
    EXPECT_EQ(a.response.result->find("duplicate"), nullptr);
    EXPECT_TRUE(f.channel->receive_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q2}));
}

TEST(QueueSteer, UnsavedStepsRestoreThePromptOrBlockTheQueue) {
    {
        SteerFixture f;
        f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({1}));
        Answer a = f.steer(f.q1);
        EXPECT_TRUE(a.message().starts_with("Failed to persist steering transition: ")) << a.message();
        EXPECT_EQ(a.data(), "");
        EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1, f.q2}));
    }
    {
        // "steer_accepted" fails, the restoration is saved.
        SteerFixture f;
        f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({2}));
        Answer a = f.steer(f.q2);
        EXPECT_TRUE(a.message().starts_with("Could not durably accept queued steering: ")) << a.message();
        EXPECT_EQ(a.data(), R"({"queue_restored":true,"reason":"persistence_failed"})");
        EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1, f.q2}));
        EXPECT_FALSE(f.state.queue->blocked());
    }
    {
        // Neither is saved: the prompt is in neither place and the queue stops.
        SteerFixture f;
        f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({2, 3}));
        Answer a = f.steer(f.q2);
        EXPECT_EQ(a.data(), R"({"queue_restored":false,"reason":"persistence_failed"})");
        EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1}));
        EXPECT_EQ(f.pending(), 0u);
        EXPECT_TRUE(f.state.queue->blocked());
    }
    {
        // The delivery failure itself is not saved: the entry stays pending.
        SteerFixture f;
        f.channel->close();
        f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({3}));
        Answer a = f.steer(f.q2);
        EXPECT_EQ(a.data(), R"({"queue_restored":false,"reason":"channel_delivery_failed"})");
        EXPECT_EQ(f.pending(), 1u);
        EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1}));
        EXPECT_TRUE(f.state.queue->blocked());
    }
}

// The running turn ends while a prompt is steered into it: a steer that
// comes before the turn's end has restored its unapplied steering goes back
// into the queue with it; one that comes after is refused as for a turn that
// is not running, and the prompt stays queued, in memory and in its journal.
TEST(QueueSteer, ASteerAfterTheTurnEndedIsRefusedAndThePromptStaysQueued) {
    SteerFixture f;
    ASSERT_TRUE(f.steer(f.q1).response.result);  // never applied by the turn

    RunningTurnRelay running(f);
    server::TurnRelay& relay = running.relay;
    std::optional<Answer> late;
    relay.set_after_steering_restore_hook([&] { late = f.steer(f.q2); });
    relay.handle(agent::event::TurnCompleted{});
    const std::size_t journal = f.events(f.session).size();
    relay.end_of_stream();

    ASSERT_TRUE(late);
    EXPECT_EQ(late->code(), code::kInvalidParams) << late->result();
    EXPECT_EQ(late->message(), "Queued prompt or active turn was not found");
    EXPECT_FALSE(f.state.active_turn->running());
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1, f.q2}));
    EXPECT_EQ(f.pending(), 0u);
    const auto kinds = f.kinds(f.session);
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + static_cast<std::ptrdiff_t>(journal), kinds.end()),
              (std::vector<std::string>{"steer_delivery_failed", "prompt_queued"}));

    // Both come back after a restart, free to run.
    f.restart();
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{f.q1, f.q2}));
    EXPECT_FALSE(f.record(f.q1).recovery_blocked);
    EXPECT_FALSE(f.record(f.q2).recovery_blocked);
}

}  // namespace

namespace {

std::string ids_json(const std::vector<std::string>& ids) {
    json::Array array;
    for (const auto& id : ids) array.emplace_back(id);
    return json::write_compact(json::Value(std::move(array)));
}

// The user reordered the session's prompts, then steered one of them into a
// turn that ended before taking it: it comes back in the place the user gave
// it, and a restart rebuilds that same order.
TEST(QueueSteer, AnUnappliedSteerComesBackInItsReorderedPlace) {
    SteerFixture f;
    const std::string q3 = f.enqueue("t3", "third", f.session);
    const std::string q4 = f.enqueue("t4", "fourth", f.other);
    const std::vector<std::string> order{q3, f.q2, f.q1};
    Answer a = f.call("queue/reorder", R"({"session_id":")" + f.session + R"(","expected_revision":")" +
                                           f.revision(f.session) + R"(","queue_ids":)" + ids_json(order) + "}");
    ASSERT_TRUE(a.response.result) << a.message();
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{q3, f.q2, f.q1, q4}));
    ASSERT_TRUE(f.steer(f.q2).response.result);  // never applied by the turn

    RunningTurnRelay running(f);
    server::TurnRelay& relay = running.relay;
    relay.handle(agent::event::TurnCompleted{});
    relay.end_of_stream();

    const std::vector<std::string> expected{q3, f.q2, f.q1, q4};
    EXPECT_EQ(f.queue_ids(), expected);
    f.restart();
    EXPECT_EQ(f.queue_ids(), expected);
}

}  // namespace
