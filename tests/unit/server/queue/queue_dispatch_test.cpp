// The queue dispatcher: what holds the queue back, the three outcomes of a
// start and what each leaves in the journal, and storage failures that
// block the queue without ending the server.
#include <gtest/gtest.h>

#include "protocol/error_codes.hpp"
#include "server/queue/queue_dispatch.hpp"
#include "server/server_state.hpp"
#include "unit/server/queue/queue_fixture.hpp"
#include "unit/server/test_pipe.hpp"

namespace {

namespace code = protocol::error_code;

// What the fake start saw of the internal request and the lent state.
struct SeenStart {
    std::string id;
    std::string method;
    std::string params;
    std::optional<std::string> turn_id;
    // Starts as the gateway, so a test that expects the custom provider passes only if the fake
    // start really copied it.
    records::ProviderKind provider = records::ProviderKind::MoradelGateway;
    // Both keys are copied during the call, because the dispatcher puts the server's own keys back
    // once the start returns.
    std::optional<protocol::ApiKey> moradel_key;
    std::optional<protocol::ApiKey> custom_key;
};

// Runs the real dispatcher against the queue fixture's state, with a fake start in place of a turn
// and a pipe in place of the front end. Tests queue prompts, call dispatch() once per wake-up,
// then look at seen, the queue, the journal and last_err.
struct DispatchFixture : server_test::QueueFixture {
    server_test::TestPipe pipe;
    // Has to stay declared after pipe: members are initialised in declaration order, and this one
    // takes the pipe's descriptor.
    server::ProtocolOutput out{pipe.write_end.get()};
    std::vector<SeenStart> seen;

    // A start that answers with `answer` and records what it saw.
    server::QueuedTurnStarter answering(server::MethodOutcome answer) {
        // The answer is copied into the lambda but the fixture is captured by pointer, so the
        // starter must not outlive the fixture whose seen list it fills.
        return [this, answer](server::ServerState& s, const protocol::ProtocolRequest& request,
                              const protocol::TurnStartParams& params,
                              server::PromptQueue::Transition& /*queue*/) -> server::MethodOutcome {
            SeenStart start;
            start.id = request.id;
            start.method = request.method;
            start.params = json::write_compact(request.params);
            start.turn_id = params.turn_id;
            start.provider = s.provider_config.active_provider;
            start.moradel_key = s.api_keys.moradel;
            start.custom_key = s.api_keys.custom;
            seen.push_back(std::move(start));
            return answer;
        };
    }

    static server::MethodOutcome started() { return json::Value(json::Object{{"status", "started"}}); }
    // An error outcome is what the dispatcher treats as an explicit refusal, as opposed to a
    // success whose status it cannot place.
    static server::MethodOutcome refused() {
        return server::method_error(code::kInvalidParams, "Invalid workspace root: gone");
    }

    // One wake-up; the notification written, if any.
    std::optional<std::string> dispatch(const server::QueuedTurnStarter& start) {
        testing::internal::CaptureStderr();
        auto done = server::dispatch_persistent_queue(state, out, start);
        last_err = testing::internal::GetCapturedStderr();
        // An error here would mean the notification could not be written; storage failures must
        // still come back as success, so each test using this helper checks that too.
        EXPECT_TRUE(done) << done.error().to_string();
        return written();
    }

    // What the dispatcher wrote: it writes before it returns, so nothing
    // is waited for.
    std::optional<std::string> written() {
        pollfd ready{pipe.read_end.get(), POLLIN, 0};
        // Zero means nothing was written and a negative value means poll failed; both count as no
        // notification. Without this check the read would block on an empty pipe.
        if (::poll(&ready, 1, 0) <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::read(pipe.read_end.get(), chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        return std::string(chunk, static_cast<std::size_t>(n));
    }

    bool blocked() { return state.queue->blocked(); }
    std::string reason() {
        // The temporary transition ends with this statement, so the queue is free again for the
        // next call. With no reason set the text is "null".
        return json::write_compact(state.queue->begin().blocked_reason());
    }
    std::optional<std::string> claimed() {
        return state.queue->begin().claimed();
    }

    std::string last_err;
};

TEST(QueueDispatch, NothingStartsWhileSomethingStandsInTheWay) {
    DispatchFixture f;
    EXPECT_EQ(f.dispatch(f.answering(f.started())), std::nullopt);  // empty queue

    const std::string q1 = f.enqueue("t1", "one", f.session);
    f.enqueue("t2", "two", f.session);
    // Taken after both prompts are queued, so the final comparison counts only events the
    // dispatcher itself might add.
    const std::size_t journal = f.events(f.session).size();

    f.set_active("running", f.session);
    EXPECT_EQ(f.dispatch(f.answering(f.started())), std::nullopt);
    f.clear_active();

    f.state.queue->block_keeping_reason();
    EXPECT_EQ(f.dispatch(f.answering(f.started())), std::nullopt);
    // The block has to be lifted before the loop below, or it would hide whether each hold stops
    // the queue on its own.
    f.state.queue->begin().unblock();

    // A front prompt that failed, awaits review or awaits a key holds back
    // the startable one behind it.
    const std::vector<std::function<void(session::QueuedPromptRecord&)>> holds = {
        [](session::QueuedPromptRecord& r) { r.dispatch_failed = true; },
        [](session::QueuedPromptRecord& r) { r.recovery_blocked = true; },
        [](session::QueuedPromptRecord& r) { r.provider_config.active_provider = records::ProviderKind::MoradelGateway; },
    };
    for (const auto& hold : holds) {
        // A full copy, put back after each round, so that every hold is tested alone. The second
        // prompt stays startable throughout, which shows the dispatcher does not skip past a held
        // front.
        const session::QueuedPromptRecord original = f.record(q1);
        f.state.queue->begin().update(q1, [&](session::QueuedPromptRecord& record) { hold(record); });
        EXPECT_EQ(f.dispatch(f.answering(f.started())), std::nullopt);
        f.state.queue->begin().update(q1, [&](session::QueuedPromptRecord& record) { record = original; });
    }
    EXPECT_TRUE(f.seen.empty());
    // An unchanged count shows that a held queue is left alone before any claim reaches the
    // journal.
    EXPECT_EQ(f.events(f.session).size(), journal);
}

TEST(QueueDispatch, StartedPromptRunsWithTheConfigurationItWasQueuedUnder) {
    DispatchFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    const std::string q2 = f.enqueue("t2", "two", f.session);
    // The server's configuration changed since: the prompt keeps its own.
    f.state.provider_config.active_provider = records::ProviderKind::MoradelGateway;
    // The custom key is removed from the server, so the "sk-custom" seen by the start can only
    // come from the queue entry.
    f.state.api_keys = server::ApiKeys{protocol::ApiKey("sk-gateway-now"), std::nullopt};

    const auto notification = f.dispatch(f.answering(f.started()));
    ASSERT_EQ(f.seen.size(), 1u);
    const SeenStart& start = f.seen.front();
    EXPECT_EQ(start.id, "queue-dispatch-" + q1);
    EXPECT_EQ(start.method, "turn/start");
    EXPECT_EQ(start.params.find("_queue"), std::string::npos);  // marked out of band only
    EXPECT_EQ(start.turn_id, "t1");
    EXPECT_EQ(start.provider, records::ProviderKind::CustomOpenAiCompatible);
    EXPECT_EQ(start.custom_key, protocol::ApiKey("sk-custom"));
    EXPECT_EQ(start.moradel_key, std::nullopt);  // a key the entry lacks is absent
    EXPECT_NE(f.last_err.find("[IPC] request queue-dispatch-" + q1 + " method=turn/start"), std::string::npos);

    // The server's own configuration is back.
    EXPECT_EQ(f.state.provider_config.active_provider, records::ProviderKind::MoradelGateway);
    EXPECT_EQ(f.state.api_keys.moradel, protocol::ApiKey("sk-gateway-now"));
    EXPECT_EQ(f.state.api_keys.custom, std::nullopt);

    EXPECT_EQ(f.queue_ids(), std::vector<std::string>{q2});
    // A successful start leaves the claim in place after the dispatch returns, though the prompt
    // itself has left the queue.
    EXPECT_EQ(f.claimed(), q1);
    const auto kinds = f.kinds(f.session);
    // The last two events in order: the claim is on record before the start, and the start's
    // success after it.
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
              (std::vector<std::string>{"prompt_queue_claimed", "prompt_queue_started"}));
    ASSERT_TRUE(notification);
    EXPECT_NE(notification->find(R"("event":"queue/updated")"), std::string::npos);
    EXPECT_FALSE(f.blocked());
}

TEST(QueueDispatch, RefusedStartHoldsThePromptAtTheFrontUntilRetried) {
    DispatchFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    const std::string q2 = f.enqueue("t2", "two", f.session);

    ASSERT_TRUE(f.dispatch(f.answering(f.refused())));
    EXPECT_NE(f.last_err.find("status=error error=Invalid workspace root: gone"), std::string::npos);
    // The refused prompt goes back ahead of q2, not to the end, so the queue order survives a
    // failed start.
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{q1, q2}));
    EXPECT_TRUE(f.record(q1).dispatch_failed);
    EXPECT_EQ(f.claimed(), std::nullopt);
    EXPECT_FALSE(f.blocked());
    const auto events = f.events(f.session);
    ASSERT_GE(events.size(), 3u);
    // Two events follow a refusal: the rejection of the turn comes first, then the failed dispatch
    // of the prompt, which is the last one.
    EXPECT_EQ(events[events.size() - 2].event_kind, "turn_start_rejected");
    EXPECT_EQ(json::write_compact(events[events.size() - 2].payload),
              R"({"queue_id":")" + q1 + R"(","reason":"turn/start returned an explicit rejection before execution"})");
    EXPECT_EQ(events.back().event_kind, "prompt_queue_dispatch_failed");

    // The failed front prompt holds back the rest.
    EXPECT_EQ(f.dispatch(f.answering(f.started())), std::nullopt);
    // Still one: the second wake-up never reached the fake start.
    EXPECT_EQ(f.seen.size(), 1u);

    // Retried, it runs under its new turn id.
    server_test::Answer a =
        f.call("queue/retry", R"({"queue_id":")" + q1 + R"(","session_id":")" + f.session + R"("})");
    ASSERT_TRUE(a.response.result) << a.message();
    ASSERT_TRUE(f.dispatch(f.answering(f.started())));
    ASSERT_EQ(f.seen.size(), 2u);
    // The retry gave the prompt a fresh turn id, and the next line checks that the journal's
    // latest event carries the same one, so the rejected "t1" is not used again.
    EXPECT_NE(f.seen.back().turn_id, "t1");
    EXPECT_EQ(f.seen.back().turn_id, f.events(f.session).back().turn_id);

    // A restart while that turn has no end on record holds it for review.
    f.restart();
    // The prompt had left the queue when it started. After the restart it is back at the front,
    // ahead of q2.
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{q1, q2}));
    EXPECT_TRUE(f.record(q1).recovery_blocked);
    EXPECT_EQ(f.record(q1).request.turn_id, f.seen.back().turn_id);
}

TEST(QueueDispatch, RealAdmissionRefusalCountsAsRejected) {
    DispatchFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    f.state.recovery_status = server::RecoveryStatus::NotRecovered;
    // Uses the server's real starter here, so the refusal comes from its own admission check on
    // the recovery status and not from the fake.
    ASSERT_TRUE(f.dispatch(server::start_queued_turn));
    EXPECT_TRUE(f.record(q1).dispatch_failed);
    EXPECT_EQ(f.kinds(f.session).back(), "prompt_queue_dispatch_failed");
}

TEST(QueueDispatch, UnclearAnswerBlocksTheQueueAndKeepsTheClaim) {
    DispatchFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    const std::string revision = f.revision(f.session);
    // A success whose status is "queued" is neither "started" nor an error, so the dispatcher
    // cannot tell whether the turn runs.
    ASSERT_TRUE(f.dispatch(f.answering(json::Value(json::Object{{"status", "queued"}}))));
    EXPECT_EQ(f.queue_ids(), std::vector<std::string>{q1});
    // The prompt went back with its content unchanged and no failure flag, so the revision a
    // client holds is still valid.
    EXPECT_EQ(f.revision(f.session), revision);
    // Unlike after a refusal, the claim is kept even though the prompt is listed again, since its
    // turn may be running.
    EXPECT_EQ(f.claimed(), q1);
    EXPECT_TRUE(f.blocked());
    EXPECT_EQ(f.reason(), R"({"kind":"dispatch_outcome_unknown","message":"The queue start result was unclear. The )"
                          R"(prompt is preserved and automatic dispatch is paused to prevent duplicate work.",)"
                          R"("state":"pending_reconciliation"})");
    EXPECT_EQ(f.kinds(f.session).back(), "prompt_queue_dispatch_unknown");
    EXPECT_EQ(f.dispatch(f.answering(f.started())), std::nullopt);
    EXPECT_EQ(f.seen.size(), 1u);
}

// Storage failures pause the queue for review; the server keeps serving.
TEST(QueueDispatch, UnsavedClaimBlocksTheQueueWithoutEndingTheServer) {
    DispatchFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    // Installed after the prompt is queued, so the first sync to fail is the one for the claim.
    f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({1}));

    const auto notification = f.dispatch(f.answering(f.started()));
    // The start is not called unless its claim was saved; otherwise a restart could find no trace
    // of a turn that ran.
    EXPECT_TRUE(f.seen.empty());
    EXPECT_EQ(f.queue_ids(), std::vector<std::string>{q1});
    // Nothing was started, so the claim is dropped and the prompt returns to the queue.
    EXPECT_EQ(f.claimed(), std::nullopt);
    EXPECT_TRUE(f.blocked());
    EXPECT_NE(f.reason().find(R"("kind":"persistence_failure")"), std::string::npos) << f.reason();
    EXPECT_NE(f.reason().find(R"("state":"pending_reconciliation","turn_id":"t1")"), std::string::npos);
    EXPECT_NE(f.last_err.find("[vedidur-eriza-vadir] Could not persist queue claim: "), std::string::npos);
    ASSERT_TRUE(notification);
    EXPECT_NE(notification->find(R"("recovery_state":"blocked")"), std::string::npos);

    // Later requests are still answered; the queue waits for recovery.
    server_test::Answer a = f.call("queue/list", "{}");
    EXPECT_EQ(a.response.result->find("prompts")->as_array()[0].find("status")->as_string(), "blocked");
    EXPECT_EQ(f.dispatch(f.answering(f.started())), std::nullopt);
}

TEST(QueueDispatch, UnsavedOutcomesBlockTheQueue) {
    {
        DispatchFixture f;
        const std::string q1 = f.enqueue("t1", "one", f.session);
        // The first sync saves the claim and the second, for the accepted start, fails. The turn
        // is already running by then.
        f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({2}));
        ASSERT_TRUE(f.dispatch(f.answering(f.started())));
        EXPECT_TRUE(f.blocked());
        EXPECT_EQ(f.reason(), R"({"kind":"persistence_failure","message":"The queue dispatch started, but its claim )"
                              R"(could not be synchronized. Pending work is paused for review.",)"
                              R"("state":"unknown_cleanup","turn_id":"t1"})");
        // The running turn still owns its claim, so only further dispatching is paused.
        EXPECT_EQ(f.claimed(), q1);
        EXPECT_NE(f.last_err.find("Could not persist accepted queue dispatch: "), std::string::npos);
    }
    {
        DispatchFixture f;
        const std::string q1 = f.enqueue("t1", "one", f.session);
        // The same second sync now belongs to the refusal, so the failure is known in memory but
        // not on disk.
        f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({2}));
        ASSERT_TRUE(f.dispatch(f.answering(f.refused())));
        EXPECT_TRUE(f.blocked());
        EXPECT_NE(f.reason().find(R"("kind":"persistence_failure")"), std::string::npos);
        EXPECT_NE(f.reason().find(R"("state":"pending_reconciliation")"), std::string::npos);
        const session::QueuedPromptRecord record = f.record(q1);
        EXPECT_TRUE(record.dispatch_failed);
        // Both flags are set: the start was refused, and the journal may not say so, which calls
        // for a review. With no turn running, the claim is released.
        EXPECT_TRUE(record.recovery_blocked);
        EXPECT_EQ(f.claimed(), std::nullopt);
        EXPECT_NE(f.last_err.find("Could not persist failed queue dispatch: "), std::string::npos);
    }
}

// Only a write to the front end that fails ends the main loop.
TEST(QueueDispatch, FailedNotificationIsTheOnlyError) {
    DispatchFixture f;
    f.enqueue("t1", "one", f.session);
    // A write to descriptor -1 fails, which stands for a front end that has gone away.
    server::ProtocolOutput closed(-1);
    testing::internal::CaptureStderr();
    auto done = server::dispatch_persistent_queue(f.state, closed, f.answering(f.started()));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_FALSE(done);
    // The prompt was started before the notification failed, so the error does not mean that
    // nothing ran.
    EXPECT_EQ(f.seen.size(), 1u);
}

}  // namespace
