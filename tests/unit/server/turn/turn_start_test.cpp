// "turn/start" admission: the gates, the identity checks and the durable
// queue. A turn that passes admission really starts; its provider points
// at a closed port, so it fails at its first model call and the fixture
// waits for its relay to finish before looking at the output.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/error_codes.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"
#include "server/turn/turn_start.hpp"
#include "support/json_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "unit/server/queue/queue_fixture.hpp"

namespace {

namespace code = protocol::error_code;
using test_support::parse_json;

using server_test::Answer;

records::NonSecretConfig custom_config() {
    records::NonSecretConfig config;
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = "http://127.0.0.1:9/v1";
    config.custom.model = "m1";
    return config;
}

// The directory is declared before the state and so is destroyed after it; the session store held
// by the state never outlives the files it works on.
struct Fixture {
    test_support::TempDir dir;
    server::ServerState state;
    std::string session;

    // Puts the state past the admission gates: journals recovered, server initialized, a provider
    // configured and one session present. Gate tests then undo a single condition at a time.
    Fixture() {
        state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(dir.path()));
        state.recovery_status = server::RecoveryStatus::Recovered;
        state.initialized = true;
        state.provider_config = custom_config();
        state.api_keys.custom = protocol::ApiKey("sk-secret-custom");
        session = state.session_store->create_session("first")->session_id;
    }

    // Sends one request and returns its response with the output written meanwhile. The wait comes
    // before the captures are collected, since the relay of a started turn still prints after
    // handle_request has returned; collecting earlier would lose lines such as "turn/failed".
    Answer start(std::string params_text) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto message = server::handle_request(state, protocol::ProtocolRequest{"r1", "turn/start", parse_json(params_text)});
        // The request id r1 above reappears in the trace lines that tests compare. A payload of
        // another kind would make std::get throw.
        Answer answer{std::get<protocol::ProtocolResponse>(message->payload), "", ""};
        wait_for_turn_end();
        answer.out = testing::internal::GetCapturedStdout();
        answer.err = testing::internal::GetCapturedStderr();
        return answer;
    }

    // Builds the params by joining text, without escaping, so turn and message must not contain
    // quotes or backslashes. The extra part goes in just before the closing brace and has to bring
    // its own leading comma, as in ,"max_context_tokens":8000.
    std::string params(std::string turn, std::string message = "hello", std::string extra = "") {
        return R"({"session_id":")" + session + R"(","turn_id":")" + turn + R"(","user_message":")" + message + "\"" +
               extra + "}";
    }

    // The relay clears the in-flight mark last, after its final line.
    void wait_for_turn_end() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (state.active_turn->in_flight()) {
            // On timeout this records a failure and leaves this helper alone; start still goes on
            // to collect the captured output, so no capture stays open for the next call.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the turn did not end";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // A registered turn without a relay: its execution never ends by itself.
    void set_active(std::string turn) {
        EXPECT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{turn, session, {}, std::nullopt}));
        // Ends the in-flight state that wait_for_turn_end polls, so start does not sit out its 30
        // seconds. The turn itself stays registered, and later prompts still find it active until
        // release is called.
        state.active_turn->finish(turn);
    }

    // The transition is a temporary that ends with this statement, so none is left open when the
    // next request needs the queue.
    std::size_t queued() { return state.queue->begin().entries().size(); }

    // A journal file that does not exist yields an empty string, which is how the
    // blocked-execution test shows that nothing was recorded.
    std::string journal() {
        std::ifstream in(dir.path() / "sessions" / session / "events.jsonl");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST(TurnAdmission, RefusedUntilInitializeRecovered) {
    Fixture f;
    f.state.recovery_status = server::RecoveryStatus::NotRecovered;
    Answer a = f.start(f.params("t1"));
    EXPECT_EQ(a.code(), code::kExecutionRecoveryRequired);
    EXPECT_EQ(a.data(), R"({"accepted":false,"blocked_reason":{"kind":"initialize_required","state":"not_recovered"},)"
                        R"("duplicate":false,"kind":"execution_recovery_required","session_id":")" +
                            f.session + R"(","turn_id":"t1"})");
    // Answered without the response trace line.
    EXPECT_EQ(a.err, "[IPC] request r1 method=turn/start\n");

    // Both states refuse work but with different codes: NotRecovered asks for initialize,
    // JournalsUnverified reports the journals and appends recovery_failure to its message.
    f.state.recovery_status = server::RecoveryStatus::JournalsUnverified;
    f.state.recovery_failure = "journal torn";
    a = f.start(f.params("t1"));
    EXPECT_EQ(a.code(), code::kIdempotencyJournalUnavailable);
    EXPECT_EQ(a.message(), "Could not safely verify the session journals; no work was admitted: journal torn");

    // The journals are still marked unverified at this point, yet the benchmark message is
    // returned, so that gate is checked before the recovery state.
    f.state.benchmark_mode = true;
    f.state.initialized = false;
    a = f.start(f.params("t1"));
    EXPECT_EQ(a.code(), code::kInternalError);
    EXPECT_EQ(a.message(), "Benchmark mode is not initialized with durable telemetry storage");

    // Unreadable params are refused first, with the trace line.
    a = f.start("[]");
    // The params are an array instead of an object. The benchmark and recovery conditions set
    // above still hold, so this code can appear only if parsing comes ahead of them.
    EXPECT_EQ(a.code(), code::kInvalidParams);
    EXPECT_NE(a.err.find("status=error"), std::string::npos);
}

TEST(TurnAdmission, ContextLimitBounds) {
    Fixture f;
    // Both bounds are inclusive: 8000 and 128000 start a turn, and one token less or more is
    // refused.
    for (const auto& [limit, accepted] : std::vector<std::pair<int, bool>>{{7999, false}, {8000, true}, {128000, true}, {128001, false}}) {
        // The limit is part of the turn id, giving t8000 and t128000, so no case is answered as a
        // repeat of an earlier one. An accepted turn has also ended before start returns, leaving
        // the next case free to run.
        Answer a = f.start(f.params("t" + std::to_string(limit), "hello", R"(,"max_context_tokens":)" + std::to_string(limit)));
        if (accepted) {
            EXPECT_TRUE(a.started()) << limit << a.message();
        } else {
            EXPECT_EQ(a.message(), "Context budget must be between 8000 and 128000 tokens") << limit;
        }
    }
}

TEST(TurnAdmission, SessionIsChosenOrCreated) {
    Fixture f;
    Answer a = f.start(R"({"user_message":"hi","_queue_submission":true})");
    EXPECT_EQ(a.message(), "Durable Queue admission requires a stable turn_id");
    EXPECT_EQ(a.data(), R"({"kind":"missing_submission_identity"})");
    // The refusal happens before a session is chosen or created, so a rejected submission leaves
    // no new current session behind.
    EXPECT_EQ(f.state.current_session_id, std::nullopt);

    // The string "true" is no flag.
    a = f.start(R"({"user_message":"hi","_queue_submission":"true"})");
    EXPECT_TRUE(a.started()) << a.message();
    const auto created = f.state.current_session_id;
    ASSERT_TRUE(created);
    // Leaving out session_id creates a session; the existing one is not picked up in its place.
    EXPECT_NE(*created, f.session);

    // A session id that is given but unknown is an error, and no session is created under that
    // name.
    a = f.start(R"({"session_id":"no-such","user_message":"hi"})");
    EXPECT_EQ(a.code(), code::kIdempotencyJournalUnavailable);
    EXPECT_EQ(a.data(), R"({"kind":"idempotency_journal_unavailable","session_id":"no-such"})");
}

TEST(TurnAdmission, WhileATurnRunsThePromptIsQueuedDurablyWithoutItsKeys) {
    Fixture f;
    platform::Channel<server::QueueWakeup> wakeups;
    // The channel lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // default one would try to delete a local variable.
    f.state.queue->install_wakeup(platform::Sender<server::QueueWakeup>(std::shared_ptr<platform::Channel<server::QueueWakeup>>(
        &wakeups, [](platform::Channel<server::QueueWakeup>*) {})));
    f.set_active("running");

    // The metadata is a string where an object belongs. The prompt is accepted all the same, and
    // the entry's display_message checked below falls back to the user message "next".
    Answer a = f.start(f.params("t1", "next", R"(,"_queue_metadata":"not metadata")"));
    ASSERT_TRUE(a.response.result) << a.message();
    // The queue id is generated, so it is read from the answer and placed into the expected text;
    // the rest is still compared exactly.
    const std::string queue_id = a.response.result->find("queue_id")->as_string();
    EXPECT_EQ(a.result(), R"({"accepted":true,"duplicate":false,"idempotency_digest_version":1,)"
                          R"("idempotency_outcome":"new_acceptance","idempotency_state":"queued","queue_id":")" +
                              queue_id + R"(","session_id":")" + f.session + R"(","status":"queued","turn_id":"t1"})");
    EXPECT_EQ(f.queued(), 1u);
    {
        // The inner block ends this transition before the next start, which needs the queue
        // itself.
        const server::PromptQueue::Transition queue = f.state.queue->begin();
        const server::QueueEntries& q = queue.entries();
        EXPECT_EQ(q[0].custom_key, protocol::ApiKey("sk-secret-custom"));
        EXPECT_EQ(q[0].record.metadata.display_message, "next");
        EXPECT_EQ(q[0].record.request.workspace_root, "");
    }
    const std::string journal = f.journal();
    EXPECT_NE(journal.find(R"("event_kind":"prompt_queued")"), std::string::npos);
    EXPECT_NE(journal.find(R"("submission_digest":"v1:)"), std::string::npos);
    // The key travels with the entry in memory, as checked above, but must not reach the journal,
    // which stays on disk after the process ends.
    EXPECT_EQ(journal.find("sk-secret"), std::string::npos);
    EXPECT_NE(a.out.find(R"("queue/updated")"), std::string::npos);
    EXPECT_NE(a.err.find("[Queue] enqueue attempt ipc_request_id=r1 client_turn_id=t1"), std::string::npos);
    EXPECT_NE(a.err.find("persistence=durable active_turn=true"), std::string::npos);
    EXPECT_EQ(a.err.find("[IPC] response"), std::string::npos);
    // A zero timeout polls without waiting. No wakeup is due while a turn is active, as the
    // dispatcher could not start the prompt yet.
    EXPECT_FALSE(wakeups.receive_for(std::chrono::milliseconds(0)));

    // The same submission again is the earlier one; another payload under
    // that identity is refused.
    a = f.start(f.params("t1", "next"));
    EXPECT_EQ(a.response.result->find("idempotency_outcome")->as_string(), "duplicate_queued");
    EXPECT_EQ(a.response.result->find("queue_id")->as_string(), queue_id);
    EXPECT_EQ(f.queued(), 1u);
    a = f.start(f.params("t1", "different"));
    EXPECT_EQ(a.code(), code::kIdempotencyCollision);

    // With no turn running and a prompt waiting, the next one queues behind
    // it and wakes the dispatcher.
    f.state.active_turn->release("running");
    a = f.start(f.params("t2"));
    EXPECT_EQ(a.response.result->find("status")->as_string(), "queued");
    EXPECT_TRUE(wakeups.receive_for(std::chrono::milliseconds(0)));
}

// Two prompts without a turn id in one millisecond (here, a clock that does
// not move) are two prompts: each gets an id of its own and is queued, the
// second neither refused nor answered as the first one's duplicate.
TEST(TurnAdmission, GeneratedTurnIdsDifferUnderAStoppedClock) {
    Fixture f;
    // The fixed value shows up as the prefix of both generated ids, so whatever follows it has to
    // make them differ.
    f.state.wall_clock_ms = [] { return std::uint64_t{1700000000000}; };
    f.set_active("running");
    // Session and text are the same for both prompts, which leaves the generated id as the one
    // thing that separates them.
    const std::string without_id = R"({"session_id":")" + f.session + R"(","user_message":"same text"})";
    Answer first = f.start(without_id);
    Answer second = f.start(without_id);
    ASSERT_TRUE(first.response.result) << first.message();
    ASSERT_TRUE(second.response.result) << second.message();
    const std::string first_id = first.response.result->find("turn_id")->as_string();
    const std::string second_id = second.response.result->find("turn_id")->as_string();
    EXPECT_TRUE(first_id.starts_with("turn-1700000000000-")) << first_id;
    EXPECT_TRUE(second_id.starts_with("turn-1700000000000-")) << second_id;
    EXPECT_NE(first_id, second_id);
    EXPECT_FALSE(second.response.result->find("duplicate")->as_bool());
    EXPECT_EQ(f.queued(), 2u);
}

TEST(TurnAdmission, QueueWriteThatMayHaveLandedIsReportedAsAmbiguous) {
    Fixture f;
    f.set_active("running");
    // Makes the syncs fail with EIO from here on. After a failed sync the caller cannot tell
    // whether the bytes reached the disk, hence accepted is null and not false in the answer
    // below.
    f.state.session_store->set_sync_function_for_testing([](session::SyncTarget, int) { return EIO; });
    Answer a = f.start(f.params("t1"));
    EXPECT_EQ(a.code(), code::kInternalError);
    EXPECT_TRUE(a.message().starts_with("Failed to persist queued prompt: ")) << a.message();
    EXPECT_EQ(a.data(), R"({"accepted":null,"admission_state":"unknown","duplicate":false,)"
                        R"("idempotency_digest_version":1,"idempotency_outcome":"persistence_ambiguous",)"
                        R"("idempotency_state":"unknown","kind":"idempotency_persistence_ambiguous",)"
                        R"("may_have_been_accepted":true,"session_id":")" +
                            f.session + R"(","turn_id":"t1"})");
    EXPECT_NE(a.err.find("persistence=failed"), std::string::npos);
    // Memory must not run ahead of the journal: with the write in doubt there is no queue entry,
    // and clients get no queue/updated notification.
    EXPECT_EQ(f.queued(), 0u);
    EXPECT_EQ(a.out, "");

    // The failed write left no record behind, so the retry queues the
    // prompt, where it waits to run.
    f.state.session_store->set_sync_function_for_testing(nullptr);
    a = f.start(f.params("t1"));
    ASSERT_TRUE(a.response.result) << a.message();
    // Had the first attempt left its record in the journal, the same turn id would be answered
    // here as duplicate_queued.
    EXPECT_EQ(a.response.result->find("idempotency_outcome")->as_string(), "new_acceptance");
    EXPECT_EQ(f.queued(), 1u);
}

// A start whose settings record could not be synchronised was refused and
// never ran: its retry must run it, not report the turn already active.
TEST(TurnAdmission, StartRefusedForAnUnsavedRecordRunsOnRetry) {
    Fixture f;
    // The start's syncs: its user message, then its settings.
    f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({2}));
    Answer a = f.start(f.params("t1"));
    EXPECT_EQ(a.code(), code::kInternalError);
    EXPECT_TRUE(a.message().starts_with("Could not durably save this turn's settings")) << a.message();
    // The journal must hold no turn_started record for the refused start, or the retry could be
    // taken for a repeat of a turn that had run.
    EXPECT_EQ(f.journal().find("turn_started"), std::string::npos) << f.journal();

    f.state.session_store->set_sync_function_for_testing(nullptr);
    a = f.start(f.params("t1"));
    ASSERT_TRUE(a.response.result) << a.message();
    EXPECT_EQ(a.response.result->find("status")->as_string(), "started");
    // The turn id and message are those of the refused attempt, so a leftover registration or
    // record would turn this into true.
    EXPECT_FALSE(a.response.result->find("duplicate")->as_bool()) << a.result();
    // It ran: its relay reported its end.
    EXPECT_NE(a.out.find(R"("turn/failed")"), std::string::npos) << a.out;
}

TEST(TurnAdmission, JournalAnswersARepeatAfterARestart) {
    Fixture f;
    f.set_active("running");
    // Queues t1 behind the running turn, which writes the journal record that the restarted server
    // has to find.
    ASSERT_TRUE(f.start(f.params("t1")).response.result);

    // Stands for a new process: it shares the session store and nothing else, so its queue and its
    // active turn start out empty.
    server::ServerState restarted;
    restarted.session_store = f.state.session_store;
    restarted.recovery_status = server::RecoveryStatus::Recovered;
    restarted.provider_config = custom_config();
    // The helpers work on f.state, so swapping makes start and queued act on the restarted server.
    // The old state stays alive in the other variable until the test ends.
    std::swap(f.state, restarted);
    Answer a = f.start(f.params("t1"));
    EXPECT_EQ(a.response.result->find("idempotency_outcome")->as_string(), "duplicate_queued");
    // Answering a repeat is a lookup only; it does not put the earlier prompt back into the new
    // queue.
    EXPECT_EQ(f.queued(), 0u);
}

TEST(TurnAdmission, RunningTurnIsRecognisedInMemory) {
    Fixture f;
    // set_active registers the turn in memory and writes no prompt to the journal, so
    // duplicate_active has to come from the registration.
    f.set_active("t1");
    Answer a = f.start(f.params("t1"));
    EXPECT_EQ(a.result(), R"({"accepted":true,"duplicate":true,"idempotency_digest_version":1,)"
                          R"("idempotency_outcome":"duplicate_active","idempotency_state":"active","session_id":")" +
                              f.session + R"(","status":"started","turn_id":"t1"})");
}

TEST(TurnAdmission, BlockedExecutionRefusesUnlessQueuedDurably) {
    Fixture f;
    f.state.queue->block(server::QueueBlockReason("interrupted_execution", "unknown_cleanup"));

    // A request line cannot pass itself off as the dispatcher's own start.
    Answer a = f.start(f.params("t1", "hello", R"(,"_queue_dispatch":true)"));
    EXPECT_EQ(a.code(), code::kExecutionRecoveryRequired);
    EXPECT_EQ(a.data(), R"({"accepted":false,"blocked_reason":{"kind":"interrupted_execution","state":"unknown_cleanup"},)"
                        R"("duplicate":false,)"
                        R"("kind":"execution_recovery_required","session_id":")" +
                            f.session + R"(","turn_id":"t1"})");
    // The refusal leaves no journal record, which is why the same turn id can be submitted again
    // below as a new prompt.
    EXPECT_EQ(f.journal(), "");

    // A durable submission only has to be stored, not run, so it is accepted while execution is
    // blocked and waits in the queue.
    a = f.start(f.params("t1", "hello", R"(,"_queue_submission":true)"));
    EXPECT_EQ(a.response.result->find("status")->as_string(), "queued") << a.message();
}

// The lookup reads the lines that name the turn: an unreadable one of them
// leaves it unknown whether the work was accepted.
TEST(TurnAdmission, UnreadableJournalBlocksExecution) {
    Fixture f;
    {
        // Appends a line that is not valid JSON but contains the turn id in quotes. The
        // surrounding block closes the file, and so flushes it, before the request reads the
        // journal.
        std::ofstream journal(f.dir.path() / "sessions" / f.session / "events.jsonl", std::ios::app);
        journal << "{broken \"t1\"\n";
    }
    Answer a = f.start(f.params("t1"));
    EXPECT_EQ(a.code(), code::kIdempotencyJournalUnavailable);
    EXPECT_TRUE(a.message().starts_with("Could not safely verify this submission identity; no work was admitted: "));
    // The refusal reaches beyond this request: the queue is now blocked as well, with a reason
    // that names the session whose journal could not be read.
    EXPECT_TRUE(f.state.queue->blocked());
    EXPECT_EQ(json::write_compact(f.state.queue->begin().blocked_reason()),
              R"({"kind":"idempotency_journal_unavailable","session_id":")" + f.session + R"(","state":"unknown"})");
}

TEST(TurnAdmission, DispatchedEntryStartsWithoutIdentityChecks) {
    Fixture f;
    // The queue is blocked, which makes an ordinary request fail, yet the dispatched entry below
    // starts. Admission through admit_queued_turn does not apply that gate.
    f.state.queue->block_keeping_reason();
    protocol::ProtocolRequest request{"queue-dispatch-q", "turn/start", parse_json(f.params("t1"))};
    // Reads the params through the method table, as for a request line, and yields a fresh object
    // per call, so the second dispatch does not depend on what the first did with its own.
    auto params = [&] {
        return std::get<protocol::TurnStartParams>(*server::find_method("turn/start")->read_params(request.params));
    };
    // These calls bypass Fixture::start, so stdout is captured by hand, and released only after
    // the relay has finished writing.
    testing::internal::CaptureStdout();
    // As the dispatcher does: within one queue transition.
    auto dispatch = [&] {
        // The transition is handed to the admission call, and it ends when the lambda returns,
        // before the wait for the turn.
        server::PromptQueue::Transition queue = f.state.queue->begin();
        return server::admit_queued_turn(f.state, request, params(), queue);
    };
    auto outcome = dispatch();
    f.wait_for_turn_end();
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome) << outcome.error().error.message;
    EXPECT_EQ(outcome->find("status")->as_string(), "started");
    // A dispatched entry carries no submission digest.
    EXPECT_NE(f.journal().find(R"("submission_digest":null,"submission_digest_version":1)"), std::string::npos);

    // Never while another turn is registered.
    f.set_active("other");
    // The params still name t1, which has already run. The refusal is nevertheless about the other
    // registered turn, in line with dispatched entries skipping the identity lookup.
    outcome = dispatch();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error.data->find("kind")->as_string(), "turn_already_active");
}

}  // namespace
