// The prompt queue's own rules: what a claim may take, where a prompt goes
// back, what changes the revision, and that a wake-up asked for while a
// transition is open is decided after it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "server/queue/prompt_queue.hpp"
#include "support/sha256_hex.hpp"

namespace {

using server::PromptQueue;
using server::QueueEntry;

QueueEntry entry(std::string queue_id, std::uint64_t sequence, std::string session = "s") {
    QueueEntry e;
    e.record.queue_id = std::move(queue_id);
    e.record.sequence = sequence;
    e.record.session_id = std::move(session);
    e.record.provider_config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    return e;
}

std::vector<std::string> ids(const PromptQueue::Transition& queue) {
    std::vector<std::string> out;
    for (const QueueEntry& e : queue.entries()) out.push_back(e.record.queue_id);
    return out;
}

TEST(PromptQueue, NothingIsClaimedWhileBlockedOrBehindAHeldFront) {
    PromptQueue q;
    auto t = q.begin();
    EXPECT_FALSE(t.front_may_start());
    t.enqueue(entry("a", 1));
    t.enqueue(entry("b", 2));
    t.block_keeping_reason();
    EXPECT_FALSE(t.claimable(std::nullopt));
    EXPECT_FALSE(t.front_may_start());
    EXPECT_FALSE(t.claim("a"));
    EXPECT_EQ(ids(t), (std::vector<std::string>{"a", "b"}));

    t.unblock();
    t.update("a", [](session::QueuedPromptRecord& r) { r.dispatch_failed = true; });
    EXPECT_FALSE(t.claimable(std::nullopt));  // the front holds back the one behind it
    EXPECT_FALSE(t.front_may_start());
    EXPECT_FALSE(t.claim("b"));               // only the front can be claimed
    t.update("a", [](session::QueuedPromptRecord& r) {
        r.dispatch_failed = false;
        r.recovery_blocked = true;
    });
    EXPECT_FALSE(t.front_may_start());

    // A front waiting for a gateway key may start once one comes.
    t.update("a", [](session::QueuedPromptRecord& r) {
        r.recovery_blocked = false;
        r.provider_config.active_provider = records::ProviderKind::MoradelGateway;
    });
    EXPECT_FALSE(t.claimable(std::nullopt));
    EXPECT_TRUE(t.front_may_start());
    EXPECT_TRUE(t.claimable(protocol::ApiKey("k")));

    t.update("a", [](session::QueuedPromptRecord& r) {
        r.provider_config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    });
    ASSERT_TRUE(t.claimable(std::nullopt));
    EXPECT_TRUE(t.front_may_start());
    ASSERT_TRUE(t.claim("a"));
    EXPECT_EQ(t.claimed(), "a");
    EXPECT_EQ(ids(t), (std::vector<std::string>{"b"}));
    EXPECT_EQ(t.finish_claim(), "a");
    EXPECT_FALSE(t.finish_claim());
}

// The id a claim is given may be the front prompt's own, which the claim
// takes out of the queue: the claimed id is still the one asked for, and
// the prompt behind it stays.
TEST(PromptQueue, AClaimByTheFrontPromptsOwnIdClaimsThatPrompt) {
    PromptQueue q;
    auto t = q.begin();
    t.enqueue(entry("a", 1));
    t.enqueue(entry("b", 2));
    ASSERT_TRUE(t.claim(t.entries().front().record.queue_id));
    EXPECT_EQ(t.claimed(), "a");
    EXPECT_EQ(t.finish_claim(), "a");
    EXPECT_EQ(ids(t), (std::vector<std::string>{"b"}));
}

TEST(PromptQueue, PromptsGoBackWhereTheyBelong) {
    PromptQueue q;
    auto t = q.begin();
    for (auto [id, seq] : {std::pair{"a", 1}, {"b", 3}, {"c", 5}}) t.enqueue(entry(id, seq));
    QueueEntry taken = t.take(1);
    t.put_back(7, std::move(taken));  // the queue is shorter now: last
    EXPECT_EQ(ids(t), (std::vector<std::string>{"a", "c", "b"}));

    // A steered prompt comes back after those of lower or equal sequence.
    t.add_steer("x", server::PendingQueueSteer{entry("x", 3), "st", "turn", false});
    t.add_steer("y", server::PendingQueueSteer{entry("y", 0), "sy", "turn", true});
    ASSERT_EQ(t.unapplied_steers("turn").size(), 1u);
    t.restore_steer("x");
    EXPECT_EQ(ids(t), (std::vector<std::string>{"a", "x", "c", "b"}));
    EXPECT_EQ(t.steers().size(), 1u);
}

// The session's places take, in queue order, the first prompt of each id
// the order names that the session holds; the other session's prompts keep
// theirs. Orders the methods refuse follow the same rule: a place beyond
// the ids found keeps its prompt, one named twice fills two places.
TEST(PromptQueue, AReorderGivesTheSessionsPlacesThePromptsTheOrderNames) {
    struct Case {
        std::string name;
        std::vector<std::string> order;
        std::vector<std::string> after;  // messages, in queue order
    };
    const std::vector<Case> cases = {
        {"a permutation", {"c", "a", "b"}, {"c", "x", "a", "b", "y"}},
        {"the same order", {"a", "b", "c"}, {"a", "x", "b", "c", "y"}},
        {"fewer ids", {"c"}, {"c", "x", "b", "c", "y"}},
        {"an id twice", {"b", "b", "a"}, {"b", "x", "b", "a", "y"}},
        {"an unknown id and another session's", {"q9", "x", "a"}, {"a", "x", "b", "c", "y"}},
        {"more ids than places", {"c", "b", "a", "c"}, {"c", "x", "b", "a", "y"}},
        {"none", {}, {"a", "x", "b", "c", "y"}},
    };
    for (const Case& c : cases) {
        PromptQueue q;
        auto t = q.begin();
        for (const std::string id : {"a", "x", "b", "c", "y"}) {
            QueueEntry e = entry(id, 1, id == "x" || id == "y" ? "other" : "s");
            e.record.request.user_message = id;
            t.enqueue(std::move(e));
        }
        t.reorder_session("s", c.order);
        std::vector<std::string> messages;
        for (const QueueEntry& e : t.entries()) messages.push_back(e.record.request.user_message);
        EXPECT_EQ(messages, c.after) << c.name;
    }

    // A queue holding an id twice: the first of the two is the one named.
    PromptQueue q;
    auto t = q.begin();
    for (const auto& [id, message] : std::vector<std::pair<std::string, std::string>>{
             {"a", "first a"}, {"x", "x"}, {"a", "second a"}, {"b", "b"}}) {
        QueueEntry e = entry(id, 1, id == "x" ? "other" : "s");
        e.record.request.user_message = message;
        t.enqueue(std::move(e));
    }
    t.reorder_session("s", {"b", "a"});
    std::vector<std::string> messages;
    for (const QueueEntry& e : t.entries()) messages.push_back(e.record.request.user_message);
    EXPECT_EQ(messages, (std::vector<std::string>{"b", "x", "first a", "b"}));
}

TEST(PromptQueue, RevisionFollowsTheContentOfItsSession) {
    PromptQueue q;
    auto t = q.begin();
    t.enqueue(entry("a", 1, "s1"));
    t.enqueue(entry("b", 2, "s2"));
    const std::string s1 = t.revision("s1");
    const std::string all = t.revision(std::nullopt);

    t.update("b", [](session::QueuedPromptRecord& r) { r.request.user_message = "edited"; });
    EXPECT_EQ(t.revision("s1"), s1);  // another session's edit
    EXPECT_NE(t.revision(std::nullopt), all);

    t.update("a", [](session::QueuedPromptRecord& r) { r.recovery_blocked = true; });
    EXPECT_NE(t.revision("s1"), s1);
    t.update("a", [](session::QueuedPromptRecord& r) { r.recovery_blocked = false; });
    QueueEntry taken = t.take(0);
    EXPECT_NE(t.revision("s1"), s1);
    t.put_back(0, std::move(taken));
    EXPECT_EQ(t.revision("s1"), s1);
}

// The revision is the SHA-256 of this exact text: a front end compares it
// across restarts and versions.
TEST(PromptQueue, RevisionHashesTheRowsCompactText) {
    PromptQueue q;
    auto t = q.begin();
    t.enqueue(entry("a", 1, "s1"));
    t.enqueue(entry("b", 18446744073709551615u, "s2"));
    t.update("a", [](session::QueuedPromptRecord& r) {
        r.request.user_message = "say \"hi\"\n";
        r.metadata = session::QueuedPromptMetadata{.display_message = "d", .editable_prefix = "p",
                                                   .attachment_labels = {"l1", "l2"}};
    });
    t.update("b", [](session::QueuedPromptRecord& r) { r.recovery_blocked = true; });
    const std::string a =
        R"({"blocked":false,"message":"say \"hi\"\n","metadata":{"attachment_labels":["l1","l2"],)"
        R"("display_message":"d","editable_prefix":"p"},"queue_id":"a","sequence":1,"session_id":"s1",)"
        R"("settings":null})";
    const std::string b =
        R"({"blocked":true,"message":"","metadata":{"attachment_labels":[],"display_message":"",)"
        R"("editable_prefix":""},"queue_id":"b","sequence":18446744073709551615,"session_id":"s2",)"
        R"("settings":null})";
    EXPECT_EQ(t.revision(std::nullopt), test_support::sha256_hex("[" + a + "," + b + "]"));
    EXPECT_EQ(t.revision("s2"), test_support::sha256_hex("[" + b + "]"));
    EXPECT_EQ(t.revision("none"), test_support::sha256_hex("[]"));
}

TEST(PromptQueue, BlockKeepingTheReasonKeepsTheEarlierOne) {
    PromptQueue q;
    q.block_keeping_reason();
    EXPECT_TRUE(q.blocked());
    EXPECT_TRUE(q.begin().blocked_reason().is_null());  // none to keep

    q.block(server::QueueBlockReason("first", "s"));
    q.block_keeping_reason();
    auto t = q.begin();
    EXPECT_TRUE(t.blocked());
    EXPECT_EQ(json::write_compact(t.blocked_reason()), R"({"kind":"first","state":"s"})");
    t.unblock();
    EXPECT_FALSE(t.blocked());
    EXPECT_TRUE(t.blocked_reason().is_null());
}

// The queue views show a reason's members in key order, each only when
// set; a turn that is named but has no id shows as null.
TEST(PromptQueue, ABlockReasonShowsOnlyTheMembersItHas) {
    using server::QueueBlockReason;
    auto with = [](QueueBlockReason reason, auto&& change) {
        change(reason);
        return reason;
    };
    const struct {
        QueueBlockReason reason;
        std::string_view shown;
    } cases[] = {
        {QueueBlockReason("k", "s"), R"({"kind":"k","state":"s"})"},
        {with(QueueBlockReason("k", "s", "m"), [](QueueBlockReason& r) { r.turn_id = std::optional<std::string>(); }),
         R"({"kind":"k","message":"m","state":"s","turn_id":null})"},
        {with(QueueBlockReason("k", "s"), [](QueueBlockReason& r) { r.session_id = "sess"; }),
         R"({"kind":"k","session_id":"sess","state":"s"})"},
        {with(QueueBlockReason("k", "s", "m"),
              [](QueueBlockReason& r) {
                  r.steer_id = "st";
                  r.turn_id = std::optional<std::string>("t");
              }),
         R"({"kind":"k","message":"m","state":"s","steer_id":"st","turn_id":"t"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.reason.to_value()), c.shown);
}

// A turn that ends while a request is between its look at the queue and the
// prompt it adds must still wake the dispatcher for that prompt.
TEST(PromptQueue, AWakeUpAskedForDuringATransitionSeesWhatItAdds) {
    PromptQueue q;
    auto wakeups = std::make_shared<platform::Channel<server::QueueWakeup>>();
    q.install_wakeup(platform::Sender<server::QueueWakeup>(wakeups));
    std::future<bool> woken;
    {
        auto t = q.begin();
        woken = std::async(std::launch::async, [&] { return q.wake_if_waiting(); });
        EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        t.enqueue(entry("a", 1));
    }
    EXPECT_TRUE(woken.get());
    EXPECT_TRUE(wakeups->receive_for(std::chrono::milliseconds(0)));
}

}  // namespace
