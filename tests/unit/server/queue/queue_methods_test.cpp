// The queue methods: revision guards, validation, durable changes that
// survive a restart, and refusals that leave the queue as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "protocol/error_codes.hpp"
#include "server/queue/queue_methods.hpp"
#include "server/server_state.hpp"
#include "server/turn/submission_state.hpp"
#include "tools/text_file.hpp"
#include "unit/server/queue/queue_fixture.hpp"

namespace {

namespace code = protocol::error_code;
using server_test::Answer;
using server_test::QueueFixture;

// The hash of an empty JSON array: the revision of an empty queue, and also of a session that has
// no prompts in a queue that is not empty.
const std::string kEmptyRevision = tools::sha256_hex("[]");

// Display text and prefix are JSON-escaped, so tests may pass quotes, tabs and line breaks. The
// ids and the revision go in as they are and must need no escaping.
std::string edit_params(const std::string& queue_id, const std::string& session, const std::string& revision,
                        const std::string& display, const std::string& prefix) {
    return R"({"queue_id":")" + queue_id + R"(","session_id":")" + session + R"(","expected_revision":")" + revision +
           R"(","display_message":)" + json::write_compact(json::Value(display)) +
           R"(,"editable_prefix":)" + json::write_compact(json::Value(prefix)) + "}";
}

std::string ids_json(const std::vector<std::string>& ids) {
    json::Array array;
    for (const auto& id : ids) array.emplace_back(id);
    return json::write_compact(json::Value(std::move(array)));
}

// The "queue/updated" line among what a call wrote to standard output
// (where a slow journal write may also have been logged), or "".
std::string queue_updated_line(const std::string& out) {
    const std::string start = R"({"version":"0.1","event":"queue/updated")";
    // A later match must follow a line break, so the same text in the middle of a logged line does
    // not count. For "log\n{..." the match is at 3 and the line starts at 4.
    const std::size_t at = out.starts_with(start) ? 0 : out.find("\n" + start);
    if (at == std::string::npos) return "";
    const std::size_t from = at == 0 ? 0 : at + 1;
    // If no line break follows, the count is still far larger than the text and substr simply runs
    // to the end.
    return out.substr(from, out.find('\n', from) - from);
}

// "queue/reorder" of the fixture's own session.
Answer reorder_session(QueueFixture& f, const std::vector<std::string>& ids, const std::string& revision) {
    return f.call("queue/reorder", R"({"session_id":")" + f.session + R"(","expected_revision":")" + revision +
                                       R"(","queue_ids":)" + ids_json(ids) + "}");
}

TEST(QueueMethods, ListShowsTheQueueOfASessionOrOfAll) {
    // A default state, neither initialized nor given a store. The swap parks the fixture's ready
    // state here, and the second swap puts it back before prompts are queued, which needs the
    // store and the provider.
    server::ServerState fresh;
    QueueFixture f;
    std::swap(f.state, fresh);
    // Before `initialize`: an empty, ready view.
    Answer a = f.call("queue/list", "{}");
    EXPECT_EQ(a.result(), R"({"blocked_reason":null,"prompts":[],"recovery_state":"ready","revision":")" +
                              kEmptyRevision + R"(","safe_to_dispatch":true})");
    std::swap(f.state, fresh);

    const std::string q1 = f.enqueue("t1", "one", f.session);
    const std::string q2 = f.enqueue("t2", "two", f.other);
    a = f.call("queue/list", R"({"session_id":")" + f.session + R"("})");
    ASSERT_EQ(a.response.result->find("prompts")->as_array().size(), 1u);
    // The revision matches the scope of the list: the session's own here, the whole queue's for
    // the unfiltered list below. An edit or a reorder must be given the session's one.
    EXPECT_EQ(a.member("revision"), f.revision(f.session));
    a = f.call("queue/list", "{}");
    EXPECT_EQ(a.response.result->find("prompts")->as_array().size(), 2u);
    EXPECT_EQ(a.member("revision"), f.revision(std::nullopt));
    // Parameters may also come as an array, with the session first. An unknown session is not an
    // error: it gets an empty list and the empty revision.
    a = f.call("queue/list", R"(["nobody"])");
    EXPECT_EQ(a.member("revision"), kEmptyRevision);
    EXPECT_EQ(a.response.result->find("prompts")->as_array().size(), 0u);

    // An empty object means every session, but null is refused as malformed.
    a = f.call("queue/list", "null");
    EXPECT_EQ(a.code(), code::kInvalidParams);
    EXPECT_TRUE(a.message().starts_with("Invalid queue list params: ")) << a.message();
    (void)q1;
    (void)q2;
}

// The list is answered with the view's written text as it is: byte for
// byte the line its generic value makes.
TEST(QueueMethods, ListAnswersTheLineOfTheGenericView) {
    QueueFixture f;
    // The quotes make escaping part of the comparison, and the block below gives the view a reason
    // to write where the other list test has null.
    f.enqueue("t1", "one \"quoted\"", f.session);
    f.enqueue("t2", "two", f.other);
    f.state.queue->block(server::QueueBlockReason("x", "s", "m"));
    // Once for the whole queue and once for a single session, since the two take different
    // parameters and give different views.
    for (const std::optional<std::string>& session : {std::optional<std::string>(), std::optional(f.other)}) {
        const std::string params = session ? R"({"session_id":")" + *session + R"("})" : "{}";
        const Answer a = f.call("queue/list", params, "r7");
        const json::Value view =
            server::queue_steering_view(*f.state.queue, *f.state.active_turn, f.state.api_keys.moradel, session);
        // The whole line is compared, response id included, so a difference in member order,
        // spacing or escaping fails even when both texts parse to the same value.
        EXPECT_EQ(a.line, protocol::make_protocol_response("r7", view, std::nullopt).serialize()) << params;
    }
}

TEST(QueueMethods, EditIsGuardedByTheRevisionAndValidated) {
    QueueFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    const std::string current = f.revision(f.session);
    // Kept to show that refusals write no event at all, not merely that the queue in memory is
    // unchanged.
    const std::vector<std::string> before = f.kinds(f.session);

    struct Case {
        std::string params;
        std::int32_t code;
        std::string message;
        std::string data;
    };
    // The checks run in the order of the cases: revision, blank text, then whether the prompt is
    // pending. The last case passes the empty revision, which is the right one for the other
    // session as it has no prompts, so the revision check lets it through and the refusal comes
    // from the prompt belonging elsewhere.
    const std::vector<Case> cases = {
        // A stale revision wins over blank text.
        {edit_params(q1, f.session, "stale", " ", "x"), code::kQueueConflict,
         "Queue changed since it was displayed. Refresh and retry your edit.",
         R"({"reason":"stale_queue_revision","revision":")" + current + R"("})"},
        {edit_params(q1, f.session, current, "shown", "\n\t "), code::kInvalidParams,
         "Queued prompt text cannot be empty.", ""},
        {edit_params("queue-none", f.session, current, "a", "b"), code::kQueueConflict,
         "This prompt is no longer pending; claimed prompts cannot be edited.", R"({"reason":"not_pending"})"},
        // Another session's revision and prompt: not this session's pending prompt.
        {edit_params(q1, f.other, kEmptyRevision, "a", "b"), code::kQueueConflict,
         "This prompt is no longer pending; claimed prompts cannot be edited.", R"({"reason":"not_pending"})"},
    };
    // One revision serves all cases because no refusal changes it; a case that got through would
    // turn the following ones stale.
    for (const Case& c : cases) {
        Answer a = f.call("queue/edit", c.params);
        EXPECT_EQ(a.code(), c.code) << c.params;
        EXPECT_EQ(a.message(), c.message) << c.params;
        EXPECT_EQ(a.data(), c.data) << c.params;
        // Only the absence of the announcement is checked, as other output may have been written
        // during the call.
        EXPECT_EQ(a.out.find("queue/updated"), std::string::npos) << c.params;
    }
    EXPECT_EQ(f.revision(f.session), current);
    EXPECT_EQ(f.kinds(f.session), before);
    EXPECT_EQ(f.record(q1).request.user_message, "one");
}

TEST(QueueMethods, EditKeepsAttachedContextAndSurvivesARestart) {
    QueueFixture f;
    // The typed text is "fix it"; everything from the blank line on is the attached block, which
    // an edit has to carry over unchanged.
    const std::string attached = "fix it\n\nAttached context (current snapshots):\n\nfile body";
    // Metadata recorded without a prefix: the attached block is what stays.
    const std::string q1 = f.enqueue("t1", attached, f.session, R"(,"_queue_metadata":{"display_message":"fix it"})");
    // A second prompt behind the edited one shows after the restart that editing does not move a
    // prompt to the end.
    const std::string q2 = f.enqueue("t2", "second", f.session);
    const std::string before = f.revision(f.session);

    // The edit swaps the front of the message: "fix it" becomes "fix it well" and the block
    // follows as before. Display text and prefix are separate values, here told apart by the
    // capital letter.
    Answer a = f.call("queue/edit", edit_params(q1, f.session, before, "Fix it well", "fix it well"));
    ASSERT_EQ(a.result(), R"({"queue_id":")" + q1 + R"(","status":"edited"})") << a.message();
    EXPECT_NE(a.out.find(R"("event":"queue/updated")"), std::string::npos);
    const session::QueuedPromptRecord edited = f.record(q1);
    EXPECT_EQ(edited.request.user_message, "fix it well\n\nAttached context (current snapshots):\n\nfile body");
    EXPECT_EQ(edited.metadata.editable_prefix, "fix it well");
    EXPECT_EQ(edited.metadata.display_message, "Fix it well");
    // A prompt that never failed to start keeps its turn id through an edit; only a failed one is
    // given a new id.
    EXPECT_EQ(edited.request.turn_id, "t1");
    EXPECT_EQ(f.kinds(f.session).back(), "prompt_queue_edited");
    const std::string after = f.revision(f.session);
    EXPECT_NE(after, before);

    // The recorded prefix now begins the message; a second edit replaces
    // exactly it.
    a = f.call("queue/edit", edit_params(q1, f.session, after, "Short", "short"));
    ASSERT_TRUE(a.response.result) << a.message();
    EXPECT_EQ(f.record(q1).request.user_message, "short\n\nAttached context (current snapshots):\n\nfile body");
    const std::string final_revision = f.revision(f.session);

    f.restart();
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{q1, q2}));
    // The revision is the same when worked out from the rebuilt queue, so a client that read it
    // before the restart can still use it.
    EXPECT_EQ(f.revision(f.session), final_revision);
    EXPECT_EQ(f.record(q1).request.user_message, "short\n\nAttached context (current snapshots):\n\nfile body");
}

TEST(QueueMethods, EditRefusesAPromptWhoseTextNoLongerStartsWithItsPrefix) {
    // The suffix is what an edit keeps behind the new prefix. An empty suffix is a valid answer
    // and differs from no value: for "hello" with prefix "hello" nothing is left to keep.
    EXPECT_EQ(server::queued_message_suffix("hello world", "hello"), std::optional<std::string_view>(" world"));
    EXPECT_EQ(server::queued_message_suffix("hello", "hello"), std::optional<std::string_view>(""));
    // With no recorded prefix and no attached block the suffix is empty, so the edit replaces the
    // whole of "plain".
    EXPECT_EQ(server::queued_message_suffix("plain", ""), std::optional<std::string_view>(""));

    QueueFixture f;
    // The recorded prefix "original" does not begin "changed text", so there is no telling which
    // part of the message the user typed.
    const std::string q1 =
        f.enqueue("t1", "changed text", f.session, R"(,"_queue_metadata":{"editable_prefix":"original"})");
    // The revision is current, so it is the mismatch of text and prefix that refuses the edit. The
    // code is the same as for a stale revision; the reason in the data tells them apart.
    Answer a = f.call("queue/edit", edit_params(q1, f.session, f.revision(f.session), "x", "x"));
    EXPECT_EQ(a.code(), code::kQueueConflict);
    EXPECT_EQ(a.message(), "Queued prompt changed while it was being edited. Refresh and try again.");
    EXPECT_EQ(a.data(), R"({"reason":"stale_queue_item"})");
}

TEST(QueueMethods, FailedWritesLeaveTheQueueAsItWas) {
    QueueFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    const std::string q2 = f.enqueue("t2", "two", f.session);
    const std::string revision = f.revision(f.session);
    // Installed after the prompts are queued: the index counts from here, so their own writes are
    // not among the failing ones.
    f.state.session_store->set_sync_function_for_testing(server_test::failing_journal_syncs({1, 2, 3, 4}));

    Answer a = f.call("queue/edit", edit_params(q1, f.session, revision, "new", "new"));
    EXPECT_EQ(a.code(), code::kInternalError);
    EXPECT_TRUE(a.message().starts_with("Could not save queued prompt; the original remains unchanged: ")) << a.message();
    a = f.call("queue/remove", R"({"queue_id":")" + q1 + R"("})");
    EXPECT_TRUE(a.message().starts_with("Failed to persist queue removal: ")) << a.message();
    // The revision read at the start still passes, since neither the failed edit nor the failed
    // removal changed the queue. Otherwise this would be refused as stale and never reach the
    // write.
    a = reorder_session(f, {q2, q1}, revision);
    EXPECT_TRUE(a.message().starts_with("Could not save queue order; the committed order is unchanged: "))
        << a.message();
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{q1, q2}));
    EXPECT_EQ(f.revision(f.session), revision);
    EXPECT_EQ(f.record(q1).request.user_message, "one");
    // And so it stays after a restart: none of the refused changes is in
    // the journals.
    f.restart();
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{q1, q2}));
    EXPECT_EQ(f.record(q1).request.user_message, "one");
    EXPECT_EQ(f.revision(f.session), revision);

    // Without a store at all.
    f.state.session_store.reset();
    // A removal puts its own words before the store's error, while the edit below passes the
    // missing store's message on bare.
    a = f.call("queue/remove", R"({"queue_id":")" + q2 + R"("})");
    EXPECT_EQ(a.message(), "Failed to persist queue removal: SessionStore is not initialized");
    a = f.call("queue/edit", edit_params(q1, f.session, revision, "new", "new"));
    EXPECT_EQ(a.message(), "SessionStore is not initialized");
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{q1, q2}));
}

TEST(QueueMethods, RemoveFindsAPromptOfAnySession) {
    QueueFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    const std::string q2 = f.enqueue("t2", "two", f.other);
    platform::Channel<server::QueueWakeup> wakeups;
    // The channel is a local variable, so the shared pointer gets a deleter that does nothing; the
    // default one would try to delete an object on the stack.
    f.state.queue->install_wakeup(platform::Sender<server::QueueWakeup>(
        std::shared_ptr<platform::Channel<server::QueueWakeup>>(&wakeups, [](platform::Channel<server::QueueWakeup>*) {})));

    // An unknown id is an invalid parameter here, without a reason in the data, whereas an edit of
    // an unknown prompt is a conflict.
    Answer a = f.call("queue/remove", R"({"queue_id":"queue-none"})");
    EXPECT_EQ(a.code(), code::kInvalidParams);
    EXPECT_EQ(a.message(), "Queued prompt was not found");
    EXPECT_EQ(a.data(), "");

    // No session is given: the queue id alone finds the prompt, though it belongs to the second
    // session.
    a = f.call("queue/remove", R"({"queue_id":")" + q2 + R"("})");
    EXPECT_EQ(a.result(), R"({"queue_id":")" + q2 + R"(","status":"removed"})");
    EXPECT_NE(a.out.find("queue/updated"), std::string::npos);
    // A zero wait is enough because the wake-up is sent before the call returns. Receiving also
    // takes it out of the channel, so the check further down does not see this one.
    EXPECT_TRUE(wakeups.receive_for(std::chrono::milliseconds(0)));
    // The event goes to the journal of the session that owns the prompt and carries the prompt's
    // turn id.
    const auto last = f.events(f.other).back();
    EXPECT_EQ(last.event_kind, "prompt_queue_removed");
    EXPECT_EQ(last.turn_id, "t2");
    EXPECT_EQ(json::write_compact(last.payload), R"({"queue_id":")" + q2 + R"(","status":"removed"})");

    // No wake-up while a turn runs.
    f.set_active("running", f.session);
    a = f.call("queue/remove", R"({"queue_id":")" + q1 + R"("})");
    // The removal itself goes through while a turn runs; only the wake-up is held back.
    ASSERT_TRUE(a.response.result);
    EXPECT_FALSE(wakeups.receive_for(std::chrono::milliseconds(0)));

    f.restart();
    EXPECT_TRUE(f.queue_ids().empty());
}

// Every verdict of a reorder, in the order its checks run: the revision,
// then the order (one refusal for an unknown, repeated or missing id, and
// for the prompt the dispatcher claimed or one steered into the running
// turn, which are no longer queued), then the store. A refusal changes
// nothing and announces nothing; an order taken puts the session's prompts
// into the places they held, among the other session's.
TEST(QueueMethods, ReorderVerdicts) {
    const std::string stale_error = "Queue changed since it was displayed. Refresh and retry the reorder.";
    const std::string order_error = "Reorder must include every pending prompt exactly once.";
    const std::string order_data = R"({"reason":"invalid_queue_order"})";
    enum class Revision : std::uint8_t { Current, Stale };
    // Prompts a1 to a5 of the session with b1 of the other after a1; a1 is
    // then claimed and a5 steered, leaving b1 a2 a3 a4 queued. Names stand
    // for the queue ids.
    struct Case {
        std::string name;
        std::vector<std::string> order;
        Revision revision = Revision::Current;
        bool store = true;
        std::int32_t code = 0;  // 0: taken
        std::string message = {};
        // The default is the queue as set up, so refused cases and the reorder to the same order
        // need not spell it out.
        std::vector<std::string> queue_after = {"b1", "a2", "a3", "a4"};
    };
    // The session's prompts hold places 2 to 4 behind b1. The order a3, a2, a4 fills these from
    // the front and gives b1 a3 a2 a4, with b1 unmoved. The cases that break two rules at once
    // show which check comes first.
    const std::vector<Case> cases = {
        {"a permutation", {"a3", "a2", "a4"}, Revision::Current, true, 0, "", {"b1", "a3", "a2", "a4"}},
        {"the reversal", {"a4", "a3", "a2"}, Revision::Current, true, 0, "", {"b1", "a4", "a3", "a2"}},
        {"the same order", {"a2", "a3", "a4"}},
        {"an unknown id", {"a2", "a3", "queue-none"}, Revision::Current, true, code::kInvalidParams, order_error},
        {"the other session's id", {"a2", "a3", "b1"}, Revision::Current, true, code::kInvalidParams, order_error},
        {"an id twice", {"a2", "a2", "a3"}, Revision::Current, true, code::kInvalidParams, order_error},
        {"an id twice besides all", {"a2", "a3", "a4", "a4"}, Revision::Current, true, code::kInvalidParams,
         order_error},
        {"an id missing", {"a3", "a2"}, Revision::Current, true, code::kInvalidParams, order_error},
        {"no ids", {}, Revision::Current, true, code::kInvalidParams, order_error},
        {"the claimed prompt's id in place of one", {"a1", "a3", "a4"}, Revision::Current, true,
         code::kInvalidParams, order_error},
        {"the claimed prompt's id besides all", {"a1", "a2", "a3", "a4"}, Revision::Current, true,
         code::kInvalidParams, order_error},
        {"the steered prompt's id in place of one", {"a5", "a3", "a2"}, Revision::Current, true,
         code::kInvalidParams, order_error},
        {"a stale revision", {"a4", "a3", "a2"}, Revision::Stale, true, code::kQueueConflict, stale_error},
        {"a stale revision before a bad order", {"a2", "a2"}, Revision::Stale, true, code::kQueueConflict,
         stale_error},
        {"a bad order before no store", {"a2"}, Revision::Current, false, code::kInvalidParams, order_error},
        {"no store", {"a4", "a3", "a2"}, Revision::Current, false, code::kInternalError,
         "SessionStore is not initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, since an accepted order or a dropped store would
        // otherwise carry over into the next case.
        QueueFixture f;
        std::map<std::string, std::string> id_of;
        for (const std::string& name : std::vector<std::string>{"a1", "b1", "a2", "a3", "a4", "a5"}) {
            // The first letter of the name picks the session, and the name doubles as the turn id.
            id_of[name] = f.enqueue(name, "prompt " + name, name[0] == 'a' ? f.session : f.other);
        }
        // Maps to itself, so the unknown id goes through the same lookup as the real ones and
        // reaches the server unchanged.
        id_of["queue-none"] = "queue-none";
        {
            // Claim and steer are done in one transition, which the braces end before the queue is
            // read again below.
            server::PromptQueue::Transition queue = f.state.queue->begin();
            ASSERT_TRUE(queue.claim(id_of["a1"]));
            // The entry is taken out of the queue and moved into the pending steer, so a5 exists
            // in one place only.
            server::QueueEntry steered = queue.take(*server::queue_position(queue.entries(), id_of["a5"]));
            queue.add_steer(id_of["a5"], server::PendingQueueSteer{std::move(steered), "steer-1", "running", false});
        }
        // Uses `at`, so a misspelt name in a case throws and does not quietly become an empty id.
        const auto ids = [&](const std::vector<std::string>& names) {
            std::vector<std::string> out;
            for (const std::string& name : names) out.push_back(id_of.at(name));
            return out;
        };
        // Read after the claim and the steer, so it is the revision of the queue the request will
        // meet.
        const std::string revision = f.revision(f.session);
        const std::vector<std::string> before = f.kinds(f.session);
        // Dropped only now, because enqueuing and reading the journal above need the store.
        if (!c.store) f.state.session_store.reset();

        Answer a = reorder_session(f, ids(c.order), c.revision == Revision::Current ? revision : "stale");
        EXPECT_EQ(a.code(), c.code);
        EXPECT_EQ(a.message(), c.message);
        EXPECT_EQ(f.queue_ids(), ids(c.queue_after));
        if (c.code != 0) {
            // A conflict carries the current revision for the retry, a bad order only its reason,
            // and a missing store no data at all.
            EXPECT_EQ(a.data(), c.code == code::kQueueConflict
                                    ? R"({"reason":"stale_queue_revision","revision":")" + revision + R"("})"
                                : c.code == code::kInvalidParams ? order_data
                                                                 : "");
            EXPECT_EQ(queue_updated_line(a.out), "");
            EXPECT_EQ(f.revision(f.session), revision);
            // Without a store there is no journal left to read.
            if (c.store) {
                EXPECT_EQ(f.kinds(f.session), before);
            }
            continue;
        }
        EXPECT_EQ(a.result(), R"({"queue_ids":)" + ids_json(ids(c.order)) + R"(,"status":"reordered"})");
        // The announcement carries the view of the queue as it now is.
        const server::QueueViewText view = server::queue_steering_view_text(
            *f.state.queue, *f.state.active_turn, f.state.api_keys.moradel, std::nullopt);
        EXPECT_EQ(queue_updated_line(a.out), R"({"version":"0.1","event":"queue/updated","data":)" + view.json + "}");
        const records::SessionEvent last = f.events(f.session).back();
        EXPECT_EQ(last.event_kind, "prompt_queue_reordered");
        EXPECT_EQ(json::write_compact(last.payload),
                  R"({"queue_ids":)" + ids_json(ids(c.order)) + R"(,"session_id":")" + f.session + R"("})");
    }
}

TEST(QueueMethods, ReorderPermutesOnlyTheSessionsOwnPositions) {
    QueueFixture f;
    const std::string a1 = f.enqueue("a1", "a one", f.session);
    const std::string b1 = f.enqueue("b1", "b one", f.other);
    const std::string a2 = f.enqueue("a2", "a two", f.session);
    const std::string a3 = f.enqueue("a3", "a three", f.session);
    const std::string revision = f.revision(f.session);
    auto reorder = [&](const std::vector<std::string>& ids, const std::string& rev) {
        return reorder_session(f, ids, rev);
    };

    // The queue is a1 b1 a2 a3, so the session holds places 1, 3 and 4. Filled with a3, a1, a2
    // they give a3 b1 a1 a2.
    Answer a = reorder({a3, a1, a2}, revision);
    EXPECT_EQ(a.result(), R"({"queue_ids":)" + ids_json({a3, a1, a2}) + R"(,"status":"reordered"})");
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{a3, b1, a1, a2}));
    const auto last = f.events(f.session).back();
    EXPECT_EQ(last.event_kind, "prompt_queue_reordered");
    // A reorder concerns several prompts, so its event names no turn; events of a single prompt
    // carry that prompt's turn id.
    EXPECT_EQ(last.turn_id, std::nullopt);
    // Taken over the whole queue, so it also covers how the two sessions' prompts lie among each
    // other.
    const std::string after = f.revision(std::nullopt);

    f.restart();
    EXPECT_EQ(f.queue_ids(), (std::vector<std::string>{a3, b1, a1, a2}));
    EXPECT_EQ(f.revision(std::nullopt), after);
}

// A long queue of two sessions' prompts, one session's shuffled: each of
// its places takes, in queue order, the next prompt of the order given, the
// other session's prompts keep theirs, and the revision and view are those
// of the same queue rebuilt from the journals.
TEST(QueueMethods, ReorderOfALongQueueGivesEachOfTheSessionsPlacesItsPrompt) {
    QueueFixture f;
    std::vector<std::string> mine;
    for (int i = 0; i < 240; ++i) {
        // Every third prompt, from the second on, goes to the other session: 80 of the 240, which
        // leaves 160 to reorder with foreign prompts scattered between them.
        const bool other = i % 3 == 1;
        const std::string id =
            f.enqueue("t" + std::to_string(i), "prompt " + std::to_string(i), other ? f.other : f.session);
        if (!other) mine.push_back(id);
    }
    std::vector<std::string> order = mine;
    // A fixed seed, so that a failing run can be repeated with the same order.
    std::mt19937 random(7);
    std::shuffle(order.begin(), order.end(), random);
    const std::set<std::string> session_ids(mine.begin(), mine.end());
    std::vector<std::string> expected = f.queue_ids();
    std::size_t next = 0;
    // Works out the expected queue independently of the server: walking the old queue, each place
    // held by the session takes the next id of the new order, and other places are left alone.
    for (std::string& id : expected) {
        if (session_ids.contains(id)) id = order[next++];
    }

    Answer a = reorder_session(f, order, f.revision(f.session));
    ASSERT_TRUE(a.response.result) << a.message();
    EXPECT_EQ(f.queue_ids(), expected);
    // Reads `f.state` anew on each call, so the same lambda shows the rebuilt queue after the
    // restart.
    const auto view = [&] {
        return server::queue_steering_view_text(*f.state.queue, *f.state.active_turn, f.state.api_keys.moradel,
                                                std::nullopt);
    };
    const server::QueueViewText after = view();
    EXPECT_EQ(queue_updated_line(a.out), R"({"version":"0.1","event":"queue/updated","data":)" + after.json + "}");
    const std::string session_revision = f.revision(f.session);

    f.restart();
    EXPECT_EQ(f.queue_ids(), expected);
    // The text is compared, not only the revision, so everything the view shows must come back
    // from the journals as it was.
    EXPECT_EQ(view().json, after.json);
    EXPECT_EQ(view().revision, after.revision);
    EXPECT_EQ(f.revision(f.session), session_revision);
}

// A reorder puts the session's prompts into the places its prompts held
// among the other sessions' at that moment. Those places stay theirs when a
// prompt later leaves the queue, and a restart must bring back the same
// order, not one worked out from the prompts that are left.
TEST(QueueMethods, ReorderedPlacesAmongOtherSessionsSurviveLaterRemovalsAndRestarts) {
    QueueFixture f;
    const std::string a1 = f.enqueue("a1", "a one", f.session);
    const std::string b1 = f.enqueue("b1", "b one", f.other);
    const std::string a2 = f.enqueue("a2", "a two", f.session);
    const std::string b2 = f.enqueue("b2", "b two", f.other);
    const std::string a3 = f.enqueue("a3", "a three", f.session);
    // Reads the revision for each call, since the reorders and removals before it have changed it.
    // A failed ASSERT leaves only the lambda, not the test.
    auto reorder = [&](const std::vector<std::string>& ids) {
        Answer a = reorder_session(f, ids, f.revision(f.session));
        ASSERT_TRUE(a.response.result) << a.message();
    };
    auto remove = [&](const std::string& id) {
        ASSERT_TRUE(f.call("queue/remove", R"({"queue_id":")" + id + R"("})").response.result);
    };
    // Checks the queue both before and after the restart, which separates a wrong reorder from a
    // wrong rebuild. The test goes on with the rebuilt server, so later steps build on an already
    // replayed journal.
    auto holds_after_restart = [&](const std::vector<std::string>& expected) {
        EXPECT_EQ(f.queue_ids(), expected);
        const std::string revision = f.revision(std::nullopt);
        f.restart();
        EXPECT_EQ(f.queue_ids(), expected);
        EXPECT_EQ(f.revision(std::nullopt), revision);
    };

    // From a1 b1 a2 b2 a3 the session holds places 1, 3 and 5, and a3, a1, a2 go there in turn.
    reorder({a3, a1, a2});
    holds_after_restart({a3, b1, a1, b2, a2});
    // Applying the order to only the prompts left, a1 b1 a2 b2, would give just that again, with
    // a1 in front. The right result keeps b1 first, because a3 held the place before it when the
    // reorder was made.
    remove(a3);
    holds_after_restart({b1, a1, b2, a2});
    // The session now holds places 2 and 4, so a2 and a1 change places around b2.
    reorder({a2, a1});
    holds_after_restart({b1, a2, b2, a1});
    // A prompt added after the reorders goes to the end. Removing b1, from the other session, then
    // closes the gap in front without changing the order of the rest.
    const std::string a4 = f.enqueue("a4", "a four", f.session);
    remove(b1);
    holds_after_restart({a2, b2, a1, a4});
}

// A refused start marks the prompt failed; only a retry or an edit gets it
// moving again, and either gives it a new turn id, so the refused one is
// never reused for a turn that runs.
TEST(QueueMethods, RetryAndEditOfAFailedPromptGiveItANewTurnId) {
    QueueFixture f;
    const std::string q1 = f.enqueue("t1", "one", f.session);
    const std::string q2 = f.enqueue("t2", "two", f.session);

    // The prompt is merely waiting, so there is no failure to retry and the request is a conflict.
    Answer a = f.call("queue/retry", R"({"queue_id":")" + q1 + R"(","session_id":")" + f.session + R"("})");
    EXPECT_EQ(a.code(), code::kQueueConflict);
    EXPECT_EQ(a.message(),
              "This queued prompt has no confirmed start failure to retry. Refresh the queue before trying again.");
    EXPECT_EQ(a.data(), R"({"reason":"not_retryable"})");

    // Both fail to start, as the dispatcher records it.
    for (const std::string& id : {q1, q2}) {
        server::PromptQueue::Transition queue = f.state.queue->begin();
        // The flag changes the queued record, and the event puts the refusal of the old turn id in
        // the journal, where the submission state below is looked up.
        queue.update(id, [&](session::QueuedPromptRecord& record) {
            record.dispatch_failed = true;
            ASSERT_TRUE(f.state.session_store->append_durable_event(
                f.session, "turn_start_rejected", record.request.turn_id,
                json::Value(json::Object{{"queue_id", id}, {"reason", "refused"}})));
        });
    }

    const std::string revision = f.revision(f.session);
    a = f.call("queue/retry", R"({"queue_id":")" + q1 + R"(","session_id":")" + f.session + R"("})");
    EXPECT_EQ(a.result(), R"({"queue_id":")" + q1 + R"(","status":"retry_scheduled"})");
    // A copy, kept to compare its turn id with the edited prompt's and with the one found after
    // the restart.
    const session::QueuedPromptRecord retried = f.record(q1);
    EXPECT_FALSE(retried.dispatch_failed);
    ASSERT_TRUE(retried.request.turn_id);
    EXPECT_TRUE(retried.request.turn_id->starts_with("turn-")) << *retried.request.turn_id;
    EXPECT_EQ(f.events(f.session).back().event_kind, "prompt_queue_retry_requested");
    // The event is filed under the refused turn id, not the new one, and so is the edit of the
    // second prompt further down.
    EXPECT_EQ(f.events(f.session).back().turn_id, "t1");
    EXPECT_EQ(f.revision(f.session), revision);  // the turn id is not part of it

    // The revision read before the retry is still accepted, because the retry changed only the
    // turn id and the failure flag, and neither counts towards it.
    a = f.call("queue/edit", edit_params(q2, f.session, revision, "two, better", "two, better"));
    ASSERT_TRUE(a.response.result) << a.message();
    const session::QueuedPromptRecord edited = f.record(q2);
    EXPECT_FALSE(edited.dispatch_failed);
    ASSERT_TRUE(edited.request.turn_id);
    EXPECT_NE(edited.request.turn_id, "t2");
    // Each failed prompt gets an id of its own; two prompts sharing one could not be told apart as
    // turns.
    EXPECT_NE(edited.request.turn_id, retried.request.turn_id);
    EXPECT_EQ(f.events(f.session).back().turn_id, "t2");

    // The refused ids stay refused; the new ones are simply waiting.
    for (const char* old_turn : {"t1", "t2"}) {
        auto state = server::find_submission_state(*f.state.session_store, f.session, old_turn);
        // Two checks: that the journal could be read, and that it holds a state for this turn.
        ASSERT_TRUE(state && *state);
        EXPECT_EQ((*state)->status, "rejected_before_start") << old_turn;
    }
    f.restart();
    // The new ids must come from the journals. If the rebuild made fresh ones, the turn id a
    // client was already shown would no longer match its prompt.
    EXPECT_EQ(f.record(q1).request.turn_id, retried.request.turn_id);
    EXPECT_EQ(f.record(q2).request.turn_id, edited.request.turn_id);
    EXPECT_FALSE(f.record(q2).dispatch_failed);
}

}  // namespace
