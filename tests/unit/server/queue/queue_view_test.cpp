// The queue's shared vocabulary: new identities, the revision that guards
// concurrent edits, and the rows and view the front end sees.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "server/queue/queue_view.hpp"
#include "server/server_state.hpp"
#include "support/json_fixtures.hpp"
#include "tools/text_file.hpp"

namespace {

using server::QueueEntry;
using test_support::parse_json;

// The revision of the entries of `session` (every entry without a filter),
// worked out afresh: SHA-256 of the compact array of each entry's element.
std::string queue_revision(const server::QueueEntries& queue, std::optional<std::string_view> session) {
    // The array is joined as text from the elements themselves, so the hash rests on their exact
    // bytes. A size above 1 means an element already follows the bracket, so entries skipped by
    // the filter leave no stray comma, and a queue with no match gives "[]".
    std::string array = "[";
    for (const QueueEntry& e : queue) {
        if (!server::in_session(e, session)) continue;
        if (array.size() > 1) array += ',';
        // write_entry renders the entry from its record at this moment. A queue that kept an
        // outdated element after a change would therefore give a revision different from this one.
        array += server::write_entry(e).revision_element;
    }
    return tools::sha256_hex(array + "]");
}

// The plain entry the tests start from. Each one carries sequence 7, so entries are told apart by
// queue_id, and the custom provider keeps the row from waiting for a gateway key: unless a test
// changes something, the status is "queued".
QueueEntry entry(std::string queue_id, std::string session, std::string message) {
    QueueEntry e;
    e.record.queue_id = std::move(queue_id);
    e.record.sequence = 7;
    e.record.session_id = std::move(session);
    e.record.request.user_message = std::move(message);
    // Reads the id back from the record because the parameter has already been moved from. Entry
    // "q1" gets turn id "t-q1".
    e.record.request.turn_id = "t-" + e.record.queue_id;
    e.record.provider_config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    return e;
}

// Rows of every shape: attached context, metadata, labels to escape, a
// workspace; and no turn id, the largest sequence, turn settings.
QueueEntry attached_entry() {
    // The quotes have to be escaped in the written JSON. The marker matters because this entry has
    // no editable prefix: the row must cut the message there and offer only the text in front of
    // it for editing.
    QueueEntry attached =
        entry("q1", "s1", std::string("fix \"it\"") + std::string(server::kAttachedContextMarker) + "f");
    // The members are display message, editable prefix and attachment labels, in that order. The
    // empty prefix forces the fallback to the message, while the display message is taken as
    // given; the second label adds a character outside ASCII.
    attached.record.metadata = {"shown", "", {"a.png", "b \u00e9.txt"}};
    attached.record.request.workspace_root = "/w";
    return attached;
}

QueueEntry set_entry() {
    // The counterpart of attached_entry: here the display message is empty and the prefix is set,
    // so the row shows "edited" for both and never falls back to "two".
    QueueEntry set = entry("q2", "s2", "two");
    set.record.metadata = {"", "edited", {}};
    // Without a turn id the row must still have the member, written as null.
    set.record.request.turn_id.reset();
    // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so a writer
    // that went through either would change its digits.
    set.record.sequence = std::numeric_limits<std::uint64_t>::max();
    protocol::TurnSettings settings;
    settings.version = 1;
    settings.model_id = "m";
    settings.max_steps = 3;
    set.record.request.turn_settings = settings;
    return set;
}

TEST(QueueView, IdentityJoinsClockAndCounterAndSaturates) {
    const server::QueueIdentity id = server::queue_identity(1700000000123, 4);
    EXPECT_EQ(id.queue_id, "queue-1700000000123-4");
    // The sequence is the clock times 1,000,000 plus the counter: 1700000000123 and 4 give
    // 1700000000123000004. A later clock value thus outranks an earlier one as long as the counter
    // stays below a million.
    EXPECT_EQ(id.sequence, 1700000000123000004u);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Here the multiplication overflows: kMax / 1000 times 1,000,000 is about a thousand times too
    // large. The result must stop at the maximum, since a wrapped number would sort in front of
    // older prompts.
    EXPECT_EQ(server::queue_identity(kMax / 1000, 1).sequence, kMax);
    // Here the product still fits, at 18446744073709000000, and it is adding the counter that
    // overflows. The two steps need separate guards, hence the two cases.
    EXPECT_EQ(server::queue_identity(kMax / 1'000'000, kMax).sequence, kMax);
    // The counter lives outside the test and may have been advanced already, so only the step from
    // one call to the next is checked, not its starting value.
    const std::uint64_t first = server::take_queue_counter();
    EXPECT_EQ(server::take_queue_counter(), first + 1);
}

TEST(QueueView, RevisionCoversWhatTheUserCanChangeOnly) {
    server::QueueEntries queue{entry("q1", "s1", "one"), entry("q2", "s2", "two")};
    EXPECT_EQ(queue_revision({}, std::nullopt), tools::sha256_hex("[]"));
    // A filter that matches no entry must give the same revision as an empty queue: both hash
    // "[]".
    EXPECT_EQ(queue_revision(queue, "nobody"), tools::sha256_hex("[]"));

    const std::string all = queue_revision(queue, std::nullopt);
    const std::string s1 = queue_revision(queue, "s1");
    // Spells out the hashed text, so a renamed member, another member order or added whitespace
    // shows up here. The recovery flag appears under the name "blocked", and absent turn settings
    // are written as null.
    EXPECT_EQ(s1, tools::sha256_hex(
                      R"([{"blocked":false,"message":"one","metadata":{"attachment_labels":[],"display_message":"",)"
                      R"("editable_prefix":""},"queue_id":"q1","sequence":7,"session_id":"s1","settings":null}])"));
    EXPECT_NE(all, s1);

    // Not part of it: the turn id, a failed dispatch, the provider.
    queue[0].record.request.turn_id = "other";
    queue[0].record.dispatch_failed = true;
    queue[0].record.provider_config.active_provider = records::ProviderKind::MoradelGateway;
    // A failed dispatch changes the status in the row but not the revision, so the same revision
    // does not mean that the whole view is unchanged.
    EXPECT_EQ(queue_revision(queue, "s1"), s1);
    // Part of it: the text, the order, the recovery flag.
    queue[0].record.recovery_blocked = true;
    EXPECT_NE(queue_revision(queue, "s1"), s1);
    std::swap(queue[0], queue[1]);
    EXPECT_NE(queue_revision(queue, std::nullopt), all);
}

TEST(QueueView, RowFallsBackToTheMessageBeforeAttachedContext) {
    // Both metadata texts are empty here, so the display message and the editable prefix each fall
    // back to "fix it", the part before the marker. The message member keeps the full text, marker
    // and attached file included.
    QueueEntry e = entry("q1", "s1", std::string("fix it") + std::string(server::kAttachedContextMarker) + "file");
    json::Value row = server::queued_prompt_view(e, false, false);
    EXPECT_EQ(json::write_compact(row),
              R"({"attachment_labels":[],"display_message":"fix it","editable_prefix":"fix it",)"
              R"("message":"fix it\n\nAttached context (current snapshots):\n\nfile","queue_id":"q1","sequence":7,)"
              R"("session_id":"s1","status":"queued","turn_id":"t-q1","turn_settings":null,"workspace_root":null})");
    // Once the metadata has its own texts, they win over the text cut from the message, each for
    // its own member.
    e.record.metadata = {"shown", "edit", {"a.png"}};
    row = server::queued_prompt_view(e, false, false);
    EXPECT_EQ(row.find("display_message")->as_string(), "shown");
    EXPECT_EQ(row.find("editable_prefix")->as_string(), "edit");
}

TEST(QueueView, RowStatusFirstMatchWins) {
    struct Case {
        bool queue_blocked, recovery_blocked, dispatch_failed, awaiting;
        std::string_view status;
    };
    // Each case also sets flags that rank lower, so swapping two checks in the code would change a
    // result. The first case leaves recovery_blocked off to show that a blocked queue is enough by
    // itself.
    const Case cases[] = {
        {true, false, true, true, "blocked"},
        {false, true, true, true, "blocked"},
        {false, false, true, true, "dispatch_failed"},
        {false, false, false, true, "awaiting_configuration"},
        {false, false, false, false, "queued"},
    };
    for (const Case& c : cases) {
        QueueEntry e = entry("q", "s", "m");
        e.record.recovery_blocked = c.recovery_blocked;
        e.record.dispatch_failed = c.dispatch_failed;
        // Whether the prompt awaits configuration is handed in by the caller. That is why the
        // fourth case can report it although the entry uses the custom provider.
        EXPECT_EQ(server::queued_prompt_view(e, c.queue_blocked, c.awaiting).find("status")->as_string(), c.status);
    }
}

TEST(QueueView, GatewayPromptAwaitsAKeyOnlyWhenNeitherSideHasOne) {
    QueueEntry e = entry("q", "s", "m");
    const std::optional<protocol::ApiKey> none;
    // A key that is present but empty must count as no key, so it is tested apart from the absent
    // one.
    const std::optional<protocol::ApiKey> empty = protocol::ApiKey("");
    const std::optional<protocol::ApiKey> key = protocol::ApiKey("k");
    EXPECT_FALSE(server::awaits_configuration(e, none));  // custom endpoint
    e.record.provider_config.active_provider = records::ProviderKind::MoradelGateway;
    EXPECT_TRUE(server::awaits_configuration(e, none));
    EXPECT_TRUE(server::awaits_configuration(e, empty));
    EXPECT_FALSE(server::awaits_configuration(e, key));
    // A key held by the entry itself is enough, even when the server has none.
    e.moradel_key = protocol::ApiKey("captured");
    EXPECT_FALSE(server::awaits_configuration(e, none));
}

TEST(QueueView, MatchingEntryNeedsItsSessionToo) {
    const server::QueueEntries queue{entry("q1", "s1", "a"), entry("q1", "s2", "b"), entry("q1", "s2", "c")};
    // All three entries share the id "q1". Position 0 is passed over for its session, and of the
    // two matches in "s2" the first one, position 1, is returned.
    EXPECT_EQ(server::matching_queue_position(queue, "q1", "s2"), 1u);
    EXPECT_EQ(server::matching_queue_position(queue, "q1", "s3"), std::nullopt);
    const std::vector<std::string> ids{"b", "a", "b"};
    // Repeated ids collapse: "b", "a", "b" leaves two, so comparing this size with the length of
    // the list reveals a duplicate.
    EXPECT_EQ(server::collect_string_set(ids).size(), 2u);
}

TEST(QueueView, WholeViewReportsTheServerAndAppendsPendingSteers) {
    server::ServerState state;
    {
        // The braces end this transition before the view is taken from the queue object itself.
        // The tests further down that keep a transition open pass that transition to the view
        // instead.
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.enqueue(entry("q1", "s1", "one"));
        queue.enqueue(entry("q2", "s2", "two"));
        // The last member says that the turn has already applied the steer, which selects
        // "steering_applied_pending_cleanup" below; false would give "steering_pending".
        queue.add_steer("st", server::PendingQueueSteer{entry("q3", "s1", "three"), "st", "t", true});
    }

    json::Value view = server::queue_steering_view(*state.queue, *state.active_turn, state.api_keys.moradel, std::nullopt);
    EXPECT_EQ(view.find("recovery_state")->as_string(), "ready");
    EXPECT_TRUE(view.find("safe_to_dispatch")->as_bool());
    EXPECT_TRUE(view.find("blocked_reason")->is_null());
    const json::Array& rows = view.find("prompts")->as_array();
    // Two queued entries and one steer make three rows. Steers come after the entries, so the
    // steer is at index 2.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].find("status")->as_string(), "steering_applied_pending_cleanup");

    state.queue->block(server::QueueBlockReason("x", "s"));
    view = server::queue_steering_view(*state.queue, *state.active_turn, state.api_keys.moradel, std::string("s1"));
    EXPECT_EQ(view.find("recovery_state")->as_string(), "blocked");
    EXPECT_FALSE(view.find("safe_to_dispatch")->as_bool());
    EXPECT_EQ(json::write_compact(*view.find("blocked_reason")), R"({"kind":"x","state":"s"})");
    const json::Array& filtered = view.find("prompts")->as_array();
    // The filter covers steers as well: "q1" and the steered "q3" belong to "s1", while "q2" drops
    // out.
    ASSERT_EQ(filtered.size(), 2u);
    EXPECT_EQ(filtered[0].find("status")->as_string(), "blocked");
    EXPECT_EQ(view.find("revision")->as_string(),
              state.queue->begin().revision("s1"));

    // The queue is still blocked at this point, so the result shows that a running turn takes
    // precedence over the block in recovery_state.
    ASSERT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{"t", "s1", {}, std::nullopt}));
    EXPECT_EQ(server::queue_steering_view(*state.queue, *state.active_turn, state.api_keys.moradel, std::nullopt)
                  .find("recovery_state")
                  ->as_string(),
              "active_turn");
}

// The written view must be byte for byte the compact text of the generic
// view, for rows of every shape and with or without a session filter.
TEST(QueueView, WrittenViewMatchesTheGenericViewByteForByte) {
    server::ServerState state;
    {
        // The entries together reach the different row statuses: a failed dispatch, a gateway
        // prompt whose status depends on the server's key, one held for recovery, and steers both
        // pending and applied.
        server::PromptQueue::Transition queue = state.queue->begin();
        queue.enqueue(attached_entry());
        queue.enqueue(set_entry());
        QueueEntry failed = entry("q3", "s1", "three");
        failed.record.dispatch_failed = true;
        queue.enqueue(std::move(failed));
        QueueEntry gateway = entry("q4", "s1", "four");
        gateway.record.provider_config.active_provider = records::ProviderKind::MoradelGateway;
        queue.enqueue(std::move(gateway));
        QueueEntry recovering = entry("q5", "s2", "five");
        recovering.record.recovery_blocked = true;
        queue.enqueue(std::move(recovering));
        queue.add_steer("st1", server::PendingQueueSteer{entry("q6", "s1", "six"), "st1", "t", false});
        queue.add_steer("st2", server::PendingQueueSteer{entry("q7", "s2", "seven"), "st2", "t", true});
    }
    // Builds the view twice from the same state, once as text and once as a tree, and compares the
    // revision separately because the text form also hands it out beside the JSON.
    auto check = [&](const std::optional<std::string>& session) {
        const server::QueueViewText text =
            server::queue_steering_view_text(*state.queue, *state.active_turn, state.api_keys.moradel, session);
        const json::Value tree =
            server::queue_steering_view(*state.queue, *state.active_turn, state.api_keys.moradel, session);
        EXPECT_EQ(text.json, json::write_compact(tree));
        EXPECT_EQ(text.revision, tree.find("revision")->as_string());
    };
    // Each filter is checked with the queue open and then blocked. The unblock at the end of the
    // round lets the next filter start from an open queue again.
    for (const std::optional<std::string>& session : {std::optional<std::string>(), std::optional<std::string>("s1")}) {
        check(session);
        state.queue->block(server::QueueBlockReason("x", "s"));
        check(session);
        state.queue->begin().unblock();
    }
    // Covers the remaining recovery state, "active_turn", in which safe_to_dispatch is false
    // although the queue itself is not blocked.
    ASSERT_TRUE(state.active_turn->begin(server::ActiveTurn::Registration{"t", "s1", {}, std::nullopt}));
    check(std::nullopt);
}

}  // namespace

namespace {

// The view as the front end is promised it, built member by member as
// generic values from the records alone, apart from the written text.
json::Value expected_row(const QueueEntry& e, std::string_view status) {
    const session::QueuedPromptRecord& r = e.record;
    const std::string& message = r.request.user_message;
    // When the marker is missing, find returns npos and substr yields the whole message, so
    // "three" stays "three". With the marker, only the text in front of it remains.
    const std::string editable = r.metadata.editable_prefix.empty()
                                     ? message.substr(0, message.find(server::kAttachedContextMarker))
                                     : r.metadata.editable_prefix;
    json::Array labels;
    for (const std::string& label : r.metadata.attachment_labels) labels.emplace_back(label);
    // Keeps an absent value as an explicit null, so that the row has the same members whatever the
    // record holds.
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? json::Value(*text) : json::Value(nullptr);
    };
    // The display message falls back to the editable text rather than to the raw message, so a
    // prefix of "edited" without a display message is shown as "edited".
    return json::Value(json::Object{
        {"attachment_labels", json::Value(std::move(labels))},
        {"display_message", json::Value(r.metadata.display_message.empty() ? editable : r.metadata.display_message)},
        {"editable_prefix", json::Value(editable)},
        {"message", json::Value(message)},
        {"queue_id", json::Value(r.queue_id)},
        {"sequence", json::Value(r.sequence)},
        {"session_id", json::Value(r.session_id)},
        {"status", json::Value(status)},
        {"turn_id", text_or_null(r.request.turn_id)},
        {"turn_settings", r.request.turn_settings ? r.request.turn_settings->to_value() : json::Value(nullptr)},
        {"workspace_root", text_or_null(r.request.workspace_root)},
    });
}

// Works out the whole view from the records held by the transition. It shares awaits_configuration
// and blocked_reason with the server code, so those two are not checked independently here; the
// test of gateway prompts covers the key rule.
std::string expected_view(const server::PromptQueue::Transition& queue, bool turn_active,
                          std::optional<std::string_view> session,
                          const std::optional<protocol::ApiKey>& server_key = std::nullopt) {
    json::Array rows;
    // Collected beside the rows but from other members: the hash leaves out the status, the turn
    // id and the workspace, and it takes in the recovery flag, which the row shows only through
    // its status.
    json::Array hashed;
    for (const QueueEntry& e : queue.entries()) {
        const session::QueuedPromptRecord& r = e.record;
        if (session && r.session_id != *session) continue;
        std::string_view status = "queued";
        // The order of these branches is the rule itself: a block hides a failed dispatch, and a
        // failed dispatch hides a missing key.
        if (queue.blocked() || r.recovery_blocked) {
            status = "blocked";
        } else if (r.dispatch_failed) {
            status = "dispatch_failed";
        } else if (server::awaits_configuration(e, server_key)) {
            status = "awaiting_configuration";
        }
        rows.push_back(expected_row(e, status));
        hashed.emplace_back(json::Object{
            {"blocked", json::Value(r.recovery_blocked)},
            {"message", json::Value(r.request.user_message)},
            {"metadata", json::to_value(r.metadata)},
            {"queue_id", json::Value(r.queue_id)},
            {"sequence", json::Value(r.sequence)},
            {"session_id", json::Value(r.session_id)},
            {"settings", r.request.turn_settings ? r.request.turn_settings->to_value() : json::Value(nullptr)},
        });
    }
    // Steers add rows after the entries but nothing to the hashed array, so steering shows in the
    // revision only through the entry that left the queue. Their status ignores a blocked queue.
    for (const auto& [id, steer] : queue.steers()) {
        if (session && steer.entry.record.session_id != *session) continue;
        rows.push_back(
            expected_row(steer.entry, steer.applied ? "steering_applied_pending_cleanup" : "steering_pending"));
    }
    // A running turn is reported even when the queue is blocked; the block can still be read from
    // blocked_reason.
    std::string_view recovery = turn_active ? "active_turn" : queue.blocked() ? "blocked" : "ready";
    return json::write_compact(json::Value(json::Object{
        {"blocked_reason", queue.blocked_reason()},
        {"prompts", json::Value(std::move(rows))},
        {"recovery_state", json::Value(recovery)},
        {"revision", json::Value(tools::sha256_hex(json::write_compact(json::Value(std::move(hashed)))))},
        {"safe_to_dispatch", json::Value(!queue.blocked() && !turn_active)},
    }));
}

}  // namespace

// Each entry's part of the view and of the revision is written once, when
// it enters the queue or changes; after every kind of change the whole view
// must still be the one built afresh from the records.
TEST(QueueView, WrittenViewFollowsEveryChangeOfTheQueue) {
    server::ServerState state;
    // One transition stays open for the whole test, so the text kept for the entries lives through
    // every step and cannot be hidden by starting again.
    server::PromptQueue::Transition queue = state.queue->begin();
    const QueueEntry attached = attached_entry();
    const QueueEntry set = set_entry();
    QueueEntry gateway = entry("q4", "s1", "four");
    gateway.record.provider_config.active_provider = records::ProviderKind::MoradelGateway;
    // Captured by reference and changed by two of the steps without touching the queue. The row of
    // the gateway prompt must follow it all the same, so its status cannot be fixed at the time
    // the entry is written.
    std::optional<protocol::ApiKey> server_key;

    using Change = std::function<void(server::PromptQueue::Transition&)>;
    // The steps run in this order on the same queue and build on each other: ids, positions, open
    // claims and pending steers carry over. Moving or removing a step changes what the later ones
    // act on.
    const std::vector<std::pair<std::string, Change>> changes{
        {"enqueued", [&](auto& q) {
             q.enqueue(attached);
             q.enqueue(set);
             q.enqueue(entry("q3", "s1", "three"));
             q.enqueue(gateway);
             q.enqueue(entry("q5", "s2", "five"));
         }},
        {"text and metadata edited", [](auto& q) {
             // Changes inside the queue go through update, which hands the record to the callback.
             // Both the row and the revision element of "q3" have to be written again afterwards.
             q.update("q3", [](session::QueuedPromptRecord& r) {
                 r.request.user_message = "three \"edited\"";
                 r.metadata = {"d", "p", {"l"}};
             });
         }},
        {"flags changed", [](auto& q) {
             // The two flags differ in reach: the recovery flag alters the row and the revision,
             // the failed dispatch only the row.
             q.update("q5", [](session::QueuedPromptRecord& r) { r.recovery_blocked = true; });
             q.update("q2", [](session::QueuedPromptRecord& r) { r.dispatch_failed = true; });
         }},
        {"taken and put back elsewhere", [](auto& q) { q.put_back(3, q.take(0)); }},
        {"changed while out, put back", [](auto& q) {
             // The record is changed while the queue does not hold it, so no update call announces
             // the change. Text remembered from before the take would now be wrong, in the message
             // and in the turn id.
             QueueEntry out = q.take(1);
             out.record.request.user_message = "back again";
             out.record.request.turn_id = "t-new";
             q.put_back(1, std::move(out));
         }},
        {"a session reordered", [](auto& q) { q.reorder_session("s1", {"q4", "q1", "q3"}); }},
        {"the server given a gateway key", [&](auto&) { server_key = protocol::ApiKey("k"); }},
        {"the server's key emptied", [&](auto&) { server_key = protocol::ApiKey(""); }},
        {"claimed and finished", [](auto& q) {
             // A failed ASSERT inside a lambda returns from that lambda only; the loop below would
             // still compare the views and go on to the next step.
             ASSERT_TRUE(q.claim(q.entries().front().record.queue_id));
             q.finish_claim();
         }},
        {"claimed again", [](auto& q) { ASSERT_TRUE(q.claim(q.entries().front().record.queue_id)); }},
        {"added at the back, the next claimed", [](auto& q) {
             // The claim of the step before is still open until here, so the views were also
             // compared while a claim was outstanding.
             q.finish_claim();
             q.enqueue(entry("q11", "s2", "eleven"));
             ASSERT_TRUE(q.claim(q.entries().front().record.queue_id));
             q.finish_claim();
         }},
        {"steered and restored", [](auto& q) {
             QueueEntry steered = q.take(0);
             // The id is copied before the entry is moved into the steer, because restore_steer
             // needs it afterwards.
             const std::string id = steered.record.queue_id;
             q.add_steer(id, server::PendingQueueSteer{std::move(steered), "st", "t", false});
             // This steer is not restored by any step, so its row stays behind the entries from
             // here on, even when the queue is emptied.
             q.add_steer("q9", server::PendingQueueSteer{entry("q9", "s1", "nine"), "st9", "t", true});
             q.restore_steer(id);
         }},
        {"added at the back after a change", [](auto& q) {
             // The restore has just put an entry back in, so these additions check that text
             // appended at the end still joins correctly after such a change, for both sessions.
             q.enqueue(entry("q6", "s2", "six"));
             q.enqueue(entry("q7", "s1", "seven"));
         }},
        {"blocked", [](auto& q) { q.block(server::QueueBlockReason("x", "s", "m")); }},
        {"unblocked and emptied", [](auto& q) {
             // Empties the queue from the back, whereas the claims above took the front. The steps
             // that follow then check the separators when the first and the second entry arrive in
             // an empty queue.
             q.unblock();
             while (!q.entries().empty()) (void)q.take(q.entries().size() - 1);
         }},
        {"added to the empty queue", [](auto& q) { q.enqueue(entry("q8", "s1", "eight")); }},
        {"added again", [](auto& q) { q.enqueue(entry("q10", "s2", "ten")); }},
    };
    for (const auto& [name, change] : changes) {
        change(queue);
        // Each change is viewed unfiltered and for each session, as a filtered view must pick its
        // rows out of the same kept text without disturbing the next one.
        for (const std::optional<std::string_view> session :
             {std::optional<std::string_view>(), std::optional<std::string_view>("s1"),
              std::optional<std::string_view>("s2")}) {
            // The view takes an owned string as its filter, while the revision takes a string
            // view.
            const std::optional<std::string> filter = session ? std::optional<std::string>(*session) : std::nullopt;
            EXPECT_EQ(server::queue_steering_view_text(queue, *state.active_turn, server_key, filter).json,
                      expected_view(queue, false, session, server_key))
                << name << " " << filter.value_or("(all)");
            // Asks the queue for its revision directly as well, so that a difference can be traced
            // to the revision elements and not to the rows.
            EXPECT_EQ(queue.revision(session), queue_revision(queue.entries(), session)) << name;
        }
    }
}

// A long queue drained from its front, announced whole after every turn:
// what is kept of its rows and revision elements lets go of the front,
// past the point where the texts passed are dropped from memory.
TEST(QueueView, ViewOfALongQueueDrainedFromItsFrontIsTheOneBuiltAfresh) {
    server::ServerState state;
    server::PromptQueue::Transition queue = state.queue->begin();
    // Long messages make the kept text large: 120 entries of 1500 characters are 180,000
    // characters of message text alone, before any JSON around them.
    const std::string long_text(1500, 'x');
    // Every third entry belongs to "s1", which gives 40 entries there and 80 in "s2", mixed
    // throughout the queue.
    for (int i = 0; i < 120; ++i) queue.enqueue(entry("q" + std::to_string(i), i % 3 == 0 ? "s1" : "s2", long_text));
    int views = 0;
    while (!queue.entries().empty()) {
        // Building the expected view from scratch renders and hashes all that is left, so it is
        // done only every fourth round, starting with the full queue. The claims in between let
        // several entries go from the front before the next comparison.
        if (views % 4 == 0) {
            EXPECT_EQ(server::queue_steering_view_text(queue, *state.active_turn, std::nullopt, std::nullopt).json,
                      expected_view(queue, false, std::nullopt))
                << queue.entries().size() << " left";
        }
        ++views;
        ASSERT_TRUE(queue.claim(queue.entries().front().record.queue_id));
        queue.finish_claim();
        if (queue.entries().size() == 70) queue.enqueue(entry("late", "s1", "added while draining"));
    }
    EXPECT_EQ(server::queue_steering_view_text(queue, *state.active_turn, std::nullopt, std::nullopt).json,
              expected_view(queue, false, std::nullopt));
}
