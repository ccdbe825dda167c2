// Requests that reach the running turn from outside: approvals and answers
// to its questions, cancellation and steering.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "json/writer.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"
#include "server/turn/steer_and_cancel.hpp"
#include "server/frontend/approvals_and_user_input.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using agent::ApprovalDecision;

// Puts a server state over a session store in a temporary directory, with one session already
// created, and sends requests through the dispatcher as a client would. Handlers and turns are set
// up directly on the state, so a test can hold the waiting end while call() plays the outside
// caller. dir stands before state because members are destroyed in reverse order, which keeps the
// directory in place until the state has let go of its store.
struct Fixture {
    test_support::TempDir dir;
    server::ServerState state;
    std::string session_id;

    Fixture() {
        state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(dir.path()));
        session_id = state.session_store->create_session("s")->session_id;
    }

    protocol::ProtocolResponse call(std::string method, json::Value params, std::string id = "r") {
        // GoogleTest allows one capture per stream at a time, so call() must not run inside
        // another stderr capture or on two threads at once.
        testing::internal::CaptureStderr();
        auto answer = server::handle_request(state, protocol::ProtocolRequest{std::move(id), std::move(method), std::move(params)});
        (void)testing::internal::GetCapturedStderr();
        // Expects a plain response; std::get throws if the dispatcher answered with another kind
        // of payload.
        return std::get<protocol::ProtocolResponse>(answer->payload);
    }

    // Registers a turn without a relay.
    void run_turn(const std::string& turn_id, std::stop_source cancellation = {},
                  std::optional<server::SteeringChannel> steering = std::nullopt) {
        EXPECT_TRUE(state.active_turn->begin(
            server::ActiveTurn::Registration{turn_id, session_id, std::move(cancellation), std::move(steering)}));
        // finish does not free the place: the cancel and steering tests still reach this turn as
        // the active one afterwards. Registering t1 a second time takes a release first, as the
        // delivery failure test does.
        state.active_turn->finish(turn_id);
    }

    // Reads the kinds back in journal order, so a comparison checks both which events were written
    // and which came first.
    std::vector<std::string> journal_kinds() {
        std::vector<std::string> kinds;
        const auto loaded = state.session_store->load_events(session_id);
        for (const auto& event : loaded->events) kinds.push_back(event.event_kind);
        return kinds;
    }
};

json::Value object(json::Object o) { return json::Value(std::move(o)); }

json::Value respond(const std::string& turn, const std::string& call, const std::string& decision) {
    return object({{"call_id", call}, {"decision", decision}, {"turn_id", turn}});
}

// Turn and call are the parts a test varies, because approval/respond names a waiting request by
// those two ids. The tool name and arguments stay fixed.
agent::ApprovalRequest approval_request(std::string turn, std::string call) {
    return agent::ApprovalRequest{std::move(turn), std::move(call), "write_file", json::Value()};
}

// Starts an approval wait on another thread once the entry is registered.
std::future<ApprovalDecision> wait_for_approval(server::IpcApprovalHandler& handler, server::ServerState& state,
                                                agent::ApprovalRequest request, std::stop_token stop = {}) {
    // Taken before the thread starts. Read later, the count could already include the new entry,
    // and the loop below would wait for a change that had already happened.
    const std::size_t before = state.pending_approvals->size();
    // The request and stop token are copied because they are locals here, while the handler is
    // held by reference and must outlive the future. A future from std::async also blocks in its
    // destructor until the task ends, so a test has to answer or cancel each wait it starts.
    auto future = std::async(std::launch::async, [&handler, request, stop] { return handler.request_approval(request, stop); });
    // The second condition covers a request that returns without registering, which would
    // otherwise keep the loop going for good. Its 1 ms wait also paces the polling.
    while (state.pending_approvals->size() == before &&
           future.wait_for(1ms) != std::future_status::ready) {
    }
    return future;
}

TEST(Approvals, OnlyTheWordApproveInAnyLetterCaseApproves) {
    // The word is compared whole: a space on either side or one extra letter is enough to refuse.
    // Anything that is not an approval counts as a refusal, not as a bad request.
    const std::vector<std::pair<std::string, ApprovalDecision>> cases = {
        {"approve", ApprovalDecision::Approved},   {"APPROVE", ApprovalDecision::Approved},
        {"ApPrOvE", ApprovalDecision::Approved},   {" approve", ApprovalDecision::NotApproved},
        {"approve ", ApprovalDecision::NotApproved}, {"approved", ApprovalDecision::NotApproved},
        {"", ApprovalDecision::NotApproved},       {"reject", ApprovalDecision::NotApproved},
    };
    for (const auto& [decision, expected] : cases) {
        Fixture f;
        server::IpcApprovalHandler handler(f.state.pending_approvals, false);
        EXPECT_TRUE(handler.requires_approval());
        auto waiting = wait_for_approval(handler, f.state, approval_request("t", "c"));
        auto answer = f.call("approval/respond", respond("t", "c", decision));
        // Refusals are acknowledged in the same way as approvals. The reply tells the client that
        // its answer reached a waiting request, not what was decided.
        ASSERT_TRUE(answer.result) << decision;
        EXPECT_EQ(json::write_compact(*answer.result), R"({"call_id":"c","status":"acknowledged","turn_id":"t"})");
        EXPECT_EQ(waiting.get(), expected) << decision;
    }
}

TEST(Approvals, AnswersFindOnlyTheirOwnWaitingRequest) {
    Fixture f;
    server::IpcApprovalHandler handler(f.state.pending_approvals, false);
    auto waiting = wait_for_approval(handler, f.state, approval_request("t", "c"));
    // The right call under another turn is not found.
    auto wrong = f.call("approval/respond", respond("other", "c", "approve"));
    // The failed lookup must leave the real entry in place, which the approval three lines further
    // down proves by still ending the wait.
    ASSERT_TRUE(wrong.error);
    EXPECT_EQ(wrong.error->code, -32602);
    EXPECT_EQ(wrong.error->message, "No pending approval found for turn 'other' and call 'c'");
    ASSERT_TRUE(f.call("approval/respond", respond("t", "c", "approve")).result);
    EXPECT_EQ(waiting.get(), ApprovalDecision::Approved);
    // A second answer finds nothing.
    EXPECT_EQ(f.call("approval/respond", respond("t", "c", "approve")).error->message,
              "No pending approval found for turn 't' and call 'c'");
    // With call_id and decision left out, the params fail to parse before any lookup. rfind with
    // position 0 is a prefix test, so the parser's own wording after the colon stays free to
    // change.
    EXPECT_EQ(f.call("approval/respond", object({{"turn_id", "t"}})).error->message.rfind("Invalid approval respond params: ", 0), 0u);
}

TEST(Approvals, AllowAllRegistersNothing) {
    Fixture f;
    server::IpcApprovalHandler handler(f.state.pending_approvals, true);
    EXPECT_FALSE(handler.requires_approval());
    // Runs on the test's own thread, where nobody could answer it: if the handler registered a
    // wait here, the test would hang.
    EXPECT_EQ(handler.request_approval(approval_request("t", "c"), {}), ApprovalDecision::Approved);
    EXPECT_TRUE(f.call("approval/respond", respond("t", "c", "approve")).error);
}

TEST(Approvals, ASecondRequestOfTheSameCallEndsTheFirstRejected) {
    Fixture f;
    server::IpcApprovalHandler handler(f.state.pending_approvals, false);
    auto first = wait_for_approval(handler, f.state, approval_request("t", "c"));
    // Started without the helper, which waits for the number of entries to change. A request with
    // the same turn and call can take over the first one's slot and leave the count at 1.
    auto second = std::async(std::launch::async, [&] { return handler.request_approval(approval_request("t", "c"), {}); });
    EXPECT_EQ(first.get(), ApprovalDecision::NotApproved);
    while (f.state.pending_approvals->size() == 0) std::this_thread::yield();
    // The first wait, on its way out, must not remove the entry that now belongs to the second
    // under the same ids. If it did, this answer would find nothing and the second would stay
    // blocked.
    ASSERT_TRUE(f.call("approval/respond", respond("t", "c", "approve")).result);
    EXPECT_EQ(second.get(), ApprovalDecision::Approved);
}

TEST(Approvals, CancellingTheTurnEndsTheWaitAndForgetsIt) {
    Fixture f;
    server::IpcApprovalHandler handler(f.state.pending_approvals, false);
    std::stop_source cancel;
    auto waiting = wait_for_approval(handler, f.state, approval_request("t", "c"), cancel.get_token());
    // The helper has returned, so the entry is registered and the stop hits a wait in progress
    // rather than one about to begin.
    cancel.request_stop();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), ApprovalDecision::NotApproved);
    // A late approval gets an error, so the client is not told that a cancelled request went
    // through.
    EXPECT_TRUE(f.call("approval/respond", respond("t", "c", "approve")).error);
}

TEST(Approvals, ASlotParkedForAWaitThatNeverCameIsGoneWithTheTurn) {
    // A turn cancelled between announcing the request and waiting on it
    // never waits; its end must not leave the slot answerable.
    Fixture f;
    {
        // The inner block stands for the turn's lifetime: both handlers are destroyed at its end,
        // and the checks after it look at what they left in the shared state.
        server::IpcApprovalHandler approvals(f.state.pending_approvals, false);
        server::IpcUserInputHandler questions(std::nullopt, f.state.pending_user_inputs, nullptr);
        // Announces the request without waiting on it. From here until the handler goes, an answer
        // could find the slot.
        approvals.expect_approval(approval_request("t", "c"));
        questions.expect_user_input(agent::UserInputRequest{"t", "q", "Which?", {}});
    }
    EXPECT_TRUE(f.call("approval/respond", respond("t", "c", "approve")).error);
    EXPECT_EQ(f.state.pending_user_inputs->size(), 0u);
}

TEST(UserQuestions, AnAnswerIsDeliveredAsSentAndJournaled) {
    // An empty answer is a real answer: it ends the wait with an empty string and is journaled,
    // unlike the error that a dropped question gives.
    for (const std::string answer_text : {"use the second option", ""}) {
        Fixture f;
        server::IpcUserInputHandler handler(f.session_id, f.state.pending_user_inputs, f.state.session_store);
        auto waiting = std::async(std::launch::async, [&] {
            return handler.request_user_input(agent::UserInputRequest{"t", "c", "Which one?", {"a", "b"}}, {});
        });
        while (f.state.pending_user_inputs->size() == 0) std::this_thread::yield();
        // A wrong call id is refused and leaves the question waiting for the right one. Nor is it
        // journaled, since the count below stays at two events.
        EXPECT_EQ(f.call("user/input/respond", object({{"answer", answer_text}, {"call_id", "x"}, {"turn_id", "t"}})).error->message,
                  "No pending user question matches this answer");
        auto answered = f.call("user/input/respond", object({{"answer", answer_text}, {"call_id", "c"}, {"turn_id", "t"}}));
        ASSERT_TRUE(answered.result);
        EXPECT_EQ(waiting.get(), answer_text);
        // Loaded after get() has returned, when both the request and the waiting thread are done,
        // so neither can still be writing.
        const auto events = f.state.session_store->load_events(f.session_id)->events;
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].event_kind, "user_question");
        EXPECT_EQ(json::write_compact(events[0].payload), R"({"call_id":"c","options":["a","b"],"question":"Which one?"})");
        // The answer is pasted into the JSON unescaped, which works because neither text holds a
        // quote, backslash or control character.
        EXPECT_EQ(json::write_compact(events[1].payload), R"({"answer":")" + answer_text + R"(","call_id":"c"})");
    }
}

TEST(UserQuestions, TheTurnsEndLeavesTheQuestionUnanswered) {
    Fixture f;
    // Without a store the question still flows; nothing is journaled.
    server::IpcUserInputHandler handler(std::nullopt, f.state.pending_user_inputs, nullptr);
    auto waiting = std::async(std::launch::async, [&] {
        return handler.request_user_input(agent::UserInputRequest{"t", "c", "Why?", {}}, {});
    });
    while (f.state.pending_user_inputs->size() == 0) std::this_thread::yield();
    // Ends the questions of one turn from outside, with no answer sent and no stop requested
    // through a token.
    f.state.pending_user_inputs->drop_turn("t");
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // The caller gets an error rather than an empty string, which would look like an answer the
    // user really gave.
    EXPECT_EQ(waiting.get(), std::unexpected(std::string("User input was cancelled")));
    EXPECT_TRUE(f.journal_kinds().empty());
}

TEST(TurnCancel, AnswersEveryCaseAndSignalsOnce) {
    Fixture f;
    // With nothing running, cancelling is no error. The reply repeats the turn id that was asked
    // for, or null when none was given.
    EXPECT_EQ(json::write_compact(*f.call("turn/cancel", json::Value()).result), R"({"status":"no_active_turn","turn_id":null})");
    EXPECT_EQ(json::write_compact(*f.call("turn/cancel", object({{"turn_id", "old"}})).result),
              R"({"status":"no_active_turn","turn_id":"old"})");

    std::stop_source cancel;
    // Copies of a std::stop_source share one stop state, so the test's own cancel shows whether
    // the registered copy was signalled.
    f.run_turn("t1", cancel);
    auto mismatch = f.call("turn/cancel", object({{"turn_id", "old"}}));
    ASSERT_TRUE(mismatch.error);
    EXPECT_EQ(mismatch.error->message, "Cancellation target is not the active turn");
    // The error names the turn that is running, so a client with an outdated id can correct
    // itself. The running turn must not be stopped by such a request, as the next check confirms.
    EXPECT_EQ(json::write_compact(*mismatch.error->data), R"({"active_turn_id":"t1"})");
    EXPECT_FALSE(cancel.stop_requested());

    // A number is no turn id: the running turn is cancelled; the first
    // cancellation alone is announced.
    for (int round = 0; round < 2; ++round) {
        // This capture can enclose call() because that one captures standard error, a different
        // stream.
        testing::internal::CaptureStdout();
        auto answer = f.call("turn/cancel", object({{"turn_id", 7}}));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(json::write_compact(*answer.result), R"({"status":"cancellation_requested","turn_id":"t1"})");
        // Round 0 must print the notification and round 1 must not, though the reply is the same
        // in both.
        EXPECT_EQ(out.find("turn/cancellation_requested") != std::string::npos, round == 0) << out;
        EXPECT_TRUE(cancel.stop_requested());
    }
}

// Registers t1 with a steering channel and keeps the channel itself, so a test can take out what
// was delivered or close it to make delivery fail.
struct SteerFixture : Fixture {
    std::shared_ptr<platform::Channel<server::SteeringMessage>> channel =
        std::make_shared<platform::Channel<server::SteeringMessage>>();

    SteerFixture() {
        // The channel carries its own turn id beside the registration's. The two must agree for
        // delivery to work; the delivery failure test sets them apart on purpose.
        run_turn("t1", {}, server::SteeringChannel{"t1", platform::Sender<server::SteeringMessage>(channel)});
    }

    // The request's id becomes the steer_id, so sending the same id again is what makes a request
    // a repeat.
    protocol::ProtocolResponse steer(std::string id, std::string turn, std::string instruction) {
        return call("turn/steer", object({{"instruction", std::move(instruction)}, {"turn_id", std::move(turn)}}), std::move(id));
    }
};

TEST(TurnSteer, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        std::string turn;
        std::string instruction;
        std::string reason;
    };
    // The second row breaks both rules and fixes their order: the blank instruction is reported
    // before the turn is looked at.
    for (const Case& c : std::vector<Case>{{"t1", " \n\t ", "empty_instruction"},
                                           {"other", " \n", "empty_instruction"},
                                           {"other", "do it", "no_eligible_active_turn"}}) {
        SteerFixture f;
        auto refused = f.steer("s1", c.turn, c.instruction);
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->code, -32602);
        EXPECT_EQ(json::write_compact(*refused.error->data), R"({"reason":")" + c.reason + R"(","status":"rejected"})");
        EXPECT_TRUE(f.journal_kinds().empty());
    }
    SteerFixture f;
    // Turn and instruction are both valid here, so the missing store alone causes the refusal.
    // Without a journal the acceptance could not be recorded.
    f.state.session_store.reset();
    EXPECT_EQ(f.steer("s1", "t1", "x").error->message,
              "Steering was rejected because durable session storage is unavailable");
}

TEST(TurnSteer, AcceptsOnceAndRecognisesARepeat) {
    SteerFixture f;
    auto accepted = f.steer("s1", "t1", "  keep the spaces ");
    ASSERT_TRUE(accepted.result);
    EXPECT_EQ(json::write_compact(*accepted.result), R"({"application":"pending","status":"accepted","steer_id":"s1","turn_id":"t1"})");
    // Zero wait: the message must already be in the channel when the accepted reply comes back.
    auto message = f.channel->receive_for(0ms);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->steer_id, "s1");
    EXPECT_EQ(message->instruction, "  keep the spaces ");

    auto repeat = f.steer("s1", "t1", "  keep the spaces ");
    EXPECT_EQ(json::write_compact(*repeat.result),
              R"({"application":"pending","duplicate":true,"status":"accepted","steer_id":"s1","turn_id":"t1"})");
    // The repeat was answered from the record and not delivered again, so the turn does not get
    // the instruction twice.
    EXPECT_FALSE(f.channel->receive_for(0ms));
    // Once the turn reports it applied, the repeat says so.
    (void)f.state.session_store->append_durable_event(f.session_id, "steer_applied", "t1",
                                                      object({{"steer_id", "s1"}}));
    EXPECT_EQ(f.steer("s1", "t1", "  keep the spaces ").result->find("application")->as_string(), "applied");
    // One trailing space fewer makes it different content under a used id. Text is compared
    // exactly, just as it was delivered exactly.
    auto conflict = f.steer("s1", "t1", "  keep the spaces");
    EXPECT_EQ(conflict.error->message, "Steering request ID was already used for different content");
    // Neither the repeats nor the conflict left a trace: the journal holds one acceptance and the
    // event this test appended itself.
    EXPECT_EQ(f.journal_kinds(), (std::vector<std::string>{"steer_accepted", "steer_applied"}));
}

TEST(TurnSteer, DeliveryFailuresAreRecordedAfterTheAcceptance) {
    {
        SteerFixture f;
        // The channel no longer belongs to the turn asked for.
        f.state.active_turn->release("t1");
        f.run_turn("t1", {}, server::SteeringChannel{"t0", platform::Sender<server::SteeringMessage>(f.channel)});
        auto refused = f.steer("s1", "t1", "x");
        EXPECT_EQ(refused.error->message, "Steering was rejected because the active turn has no delivery channel");
        EXPECT_EQ(json::write_compact(*refused.error->data), R"({"reason":"channel_unavailable","status":"rejected"})");
        // The acceptance is journaled before delivery is tried, so a failed delivery adds a second
        // event rather than replacing the first.
        EXPECT_EQ(f.journal_kinds(), (std::vector<std::string>{"steer_accepted", "steer_delivery_failed"}));
    }
    SteerFixture f;
    // The channel fits the turn but takes nothing more, so the send itself fails. That gives a
    // different reason from the mismatched channel above.
    f.channel->close();
    auto refused = f.steer("s1", "t1", "x");
    EXPECT_EQ(refused.error->message, "Steering was rejected because the active turn stopped accepting instructions");
    EXPECT_EQ(json::write_compact(f.state.session_store->load_events(f.session_id)->events.back().payload),
              R"({"reason":"channel_delivery_failed","steer_id":"s1"})");
    // The same request again is refused without writing anything new.
    auto again = f.steer("s1", "t1", "x");
    EXPECT_EQ(again.error->message, "This steering request was previously rejected because channel delivery failed");
    EXPECT_EQ(f.journal_kinds().size(), 2u);
}

}  // namespace
