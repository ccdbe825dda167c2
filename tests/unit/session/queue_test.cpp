// The rebuild of the pending prompt queue from the session journals, on
// its own and through the store (the record's JSON form is in
// queue_record_test.cpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "session/queue_rebuild.hpp"
#include "session/queue_records.hpp"
#include "session/store.hpp"
#include "unit/session/queue_test_support.hpp"
#include "unit/session/store_test_support.hpp"
#include "support/json_fixtures.hpp"

namespace {

using records::SessionEvent;
using session::QueuedPromptRecord;
using session::SessionJournal;

using session_test::sample_record;
using test_support::parse_json;

// ---------------------------------------------------------------- rebuild

// Builds one session's journal; sequence numbers count from 1.
class Journal {
public:
    // The id set here is copied by add() into each event, so journal and events agree on the
    // session.
    explicit Journal(std::string session_id) { journal_.session_id = std::move(session_id); }

    // The outer queue_id is taken from the record, so the two agree; a test that needs them to
    // differ has to build its payload by hand and call add(). No turn id is set on the event,
    // since the record inside names the turn.
    Journal& queue_event(std::string_view kind, const QueuedPromptRecord& record) {
        json::Object payload;
        payload.set("queue_id", json::Value(record.queue_id));
        payload.set("record", record.to_value());
        return add(kind, std::nullopt, json::Value(std::move(payload)));
    }
    // A queue event naming the entry only, with optional extra members.
    Journal& queue_event(std::string_view kind, std::string_view queue_id, json::Object extra = {}) {
        // With the default extra the payload holds nothing but the id, which is how the tests
        // express an event whose record and status are absent.
        extra.set("queue_id", json::Value(queue_id));
        return add(kind, std::nullopt, json::Value(std::move(extra)));
    }
    // The payload stays empty because the rebuild matches these events to entries by session and
    // turn id.
    Journal& turn_event(std::string_view kind, std::string_view turn_id) {
        return add(kind, std::string(turn_id), json::Value(json::Object{}));
    }
    Journal& add(std::string_view kind, std::optional<std::string> turn_id, json::Value payload) {
        // The size is read before the new element goes in, so the first event gets 0 + 1 = 1 and
        // the numbers run without gaps.
        journal_.events.push_back(SessionEvent{
            .seq_num = journal_.events.size() + 1,
            .format_version = 1,
            .event_kind = std::string(kind),
            .session_id = journal_.session_id,
            .turn_id = std::move(turn_id),
            .timestamp = 0,
            .payload = std::move(payload),
        });
        // Returns a reference so calls can be chained. On a temporary Journal the chain must end
        // in take() or a move within the same expression, or the reference dangles.
        return *this;
    }
    // Moves the journal out, so the builder is finished after this call.
    [[nodiscard]] SessionJournal take() { return std::move(journal_); }

private:
    SessionJournal journal_;
};

// What a test looks at in a rebuilt queue: id and the two flags.
struct Seen {
    std::string queue_id;
    bool recovery_blocked = false;
    bool dispatch_failed = false;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this function by argument-dependent lookup and prints entries as "q-a blocked
// failed" in failure messages, where it would otherwise dump raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.queue_id << (s.recovery_blocked ? " blocked" : "") << (s.dispatch_failed ? " failed" : "");
}

// The id comes from the record itself, not from the key the entry was filed under. Queue order is
// kept, so comparing two results compares order as well.
std::vector<Seen> seen(const std::vector<QueuedPromptRecord>& queue) {
    std::vector<Seen> out;
    for (const QueuedPromptRecord& r : queue) out.push_back({r.queue_id, r.recovery_blocked, r.dispatch_failed});
    return out;
}

// The rebuilt queue; the same journals cut down to the events the rebuild
// says it reads, without the payloads it says it does not read, must
// rebuild alike.
std::vector<Seen> rebuild(std::vector<SessionJournal> journals) {
    // A second copy is cut down while the first stays complete, so both variants can be rebuilt
    // and compared.
    std::vector<SessionJournal> kept = journals;
    for (SessionJournal& journal : kept) {
        // Remaining events keep their sequence numbers: dropping the second of three leaves 1 and
        // 3. The rebuild therefore has to cope with gaps.
        std::erase_if(journal.events,
                      [](const SessionEvent& e) { return !session::read_by_queue_rebuild(e.event_kind); });
        for (SessionEvent& e : journal.events) {
            // If the rebuild starts to use a payload that this predicate reports as unread, cases
            // depending on it differ between the two runs. Keep the predicates in step with the
            // rebuild.
            if (!session::payload_read_by_queue_rebuild(e.event_kind)) e.payload = json::Value();
        }
    }
    std::vector<Seen> out = seen(session::rebuild_prompt_queue(journals));
    // This check runs for each case that goes through the helper, so a lifecycle or ordering case
    // can fail here even when its own expectation holds.
    EXPECT_EQ(seen(session::rebuild_prompt_queue(kept)), out) << "from the events the rebuild reads";
    return out;
}

json::Object status(std::string_view text) {
    json::Object o;
    o.set("status", json::Value(text));
    return o;
}

TEST(SessionQueueRebuild, EntryLifecycle) {
    const QueuedPromptRecord a = sample_record("q-a", 1, "sess-a", "turn-a");
    // Same entry as a, but written with both flags set. It shows for each kind of event whether
    // the flags in the record are kept or overridden.
    QueuedPromptRecord flagged = a;
    flagged.dispatch_failed = true;
    flagged.recovery_blocked = true;

    struct Case {
        std::string_view name;
        std::vector<SessionJournal> journals;
        std::vector<Seen> expected;
    };
    std::vector<Case> cases;
    // Gives a fresh builder per call, so no events leak from one case into the next.
    auto journal = [] { return Journal("sess-a"); };
    cases.push_back({"no events", {journal().take()}, {}});
    cases.push_back({"queued", {journal().queue_event("prompt_queued", a).take()}, {{"q-a", false, false}}});
    // A plain insert takes both flags from the record as they are.
    cases.push_back({"queued keeps its written flags",
                     {journal().queue_event("prompt_queued", flagged).take()}, {{"q-a", true, true}}});
    // A claim alone does not show that the turn began, so the entry stays in the queue but is
    // blocked until a turn_started for its turn arrives.
    cases.push_back({"claimed, unconfirmed",
                     {journal().queue_event("prompt_queued", a).queue_event("prompt_queue_claimed", "q-a").take()},
                     {{"q-a", true, false}}});
    cases.push_back({"dispatch unknown counts as claimed",
                     {journal().queue_event("prompt_queued", a).queue_event("prompt_queue_dispatch_unknown", "q-a").take()},
                     {{"q-a", true, false}}});
    // The turn event carries no queue id; it reaches q-a because that entry's record names turn-a.
    cases.push_back({"claimed, then the turn started",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_started", "turn-a")
                          .take()},
                     {{"q-a", false, false}}});
    // An interruption is not one of the turn ends that drop an entry: completed, failed and
    // cancelled remove it, while this leaves it pending with the claim still confirmed.
    cases.push_back({"started, then interrupted: still pending, not blocked",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_started", "turn-a")
                          .turn_event("turn_interrupted", "turn-a")
                          .take()},
                     {{"q-a", false, false}}});
    // The dispatcher records its own start after the turn's turn_started;
    // the turn has confirmed the claim either way.
    cases.push_back({"claimed, the turn started, then the dispatcher's start record",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_started", "turn-a")
                          .queue_event("prompt_queue_started", "q-a", status("started"))
                          .take()},
                     {{"q-a", false, false}}});
    // The first claim blocks, turn_started clears the block, and the start record leaves it clear.
    // The second claim discards that confirmation, and a second start record with status "started"
    // does not replace it, so the entry ends up blocked.
    cases.push_back({"a new claim needs a new confirmation",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_started", "turn-a")
                          .queue_event("prompt_queue_started", "q-a", status("started"))
                          .queue_event("prompt_queue_claimed", "q-a")
                          .queue_event("prompt_queue_started", "q-a", status("started"))
                          .take()},
                     {{"q-a", true, false}}});
    // The flags were written with the record, not set by a claim, so turn_started has no claim to
    // confirm and must leave both as they are.
    cases.push_back({"turn_started before any claim changes nothing",
                     {journal().queue_event("prompt_queued", flagged).turn_event("turn_started", "turn-a").take()},
                     {{"q-a", true, true}}});
    // A rejection settles the claim the other way: the block is lifted and the entry is marked as
    // failed.
    cases.push_back({"claimed, then the start was rejected",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_start_rejected", "turn-a")
                          .take()},
                     {{"q-a", false, true}}});
    // Without a record the retry acts on the existing entry and clears the failure mark that the
    // rejection set.
    cases.push_back({"rejected, then retried without a record",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_start_rejected", "turn-a")
                          .queue_event("prompt_queue_retry_requested", "q-a")
                          .take()},
                     {{"q-a", false, false}}});
    // The record says true for both flags, yet the entry comes out with both false: a retry resets
    // them instead of trusting what was written.
    cases.push_back({"retry with a record inserts it clean",
                     {journal().queue_event("prompt_queue_retry_requested", flagged).take()}, {{"q-a", false, false}}});
    // The event decides the flags here as well. The record's recovery_blocked is true but comes
    // out false, while dispatch_failed is set.
    cases.push_back({"dispatch failed with a record inserts it",
                     {journal().queue_event("prompt_queue_dispatch_failed", flagged).take()}, {{"q-a", false, true}}});
    // The claim had blocked the entry; the failure report replaces that state, so it ends up
    // failed and not blocked.
    cases.push_back({"dispatch failed without a record marks the entry",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .queue_event("prompt_queue_dispatch_failed", "q-a")
                          .take()},
                     {{"q-a", false, true}}});
    cases.push_back({"an unreadable record changes nothing, even where an absent one would",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .queue_event("prompt_queue_dispatch_failed", "q-a", [] {
                              // A record member that is present but unreadable makes the rebuild
                              // skip the event. Had it been treated as absent, the entry would
                              // change from blocked to failed, as in the case above.
                              json::Object o;
                              o.set("record", json::Value("not a record"));
                              return o;
                          }())
                          .take()},
                     {{"q-a", true, false}}});
    cases.push_back({"turn completed", {journal().queue_event("prompt_queued", a).turn_event("turn_completed", "turn-a").take()}, {}});
    cases.push_back({"turn failed", {journal().queue_event("prompt_queued", a).turn_event("turn_failed", "turn-a").take()}, {}});
    cases.push_back({"turn cancelled", {journal().queue_event("prompt_queued", a).turn_event("turn_cancelled", "turn-a").take()}, {}});
    // Turn ids must match: ending turn-b leaves the entry of turn-a alone.
    cases.push_back({"turn end of another turn", {journal().queue_event("prompt_queued", a).turn_event("turn_completed", "turn-b").take()},
                     {{"q-a", false, false}}});
    // Turn ids are matched within one session, so an equal turn id in sess-b's journal does not
    // end sess-a's entry.
    cases.push_back({"turn end in another session's journal",
                     {journal().queue_event("prompt_queued", a).take(),
                      Journal("sess-b").turn_event("turn_completed", "turn-a").take()},
                     {{"q-a", false, false}}});
    cases.push_back({"removed", {journal().queue_event("prompt_queued", a).queue_event("prompt_queue_removed", "q-a").take()}, {}});
    // The status in the payload may differ from the usual "removed"; "cancelled" takes the entry
    // out as well.
    cases.push_back({"removed as cancelled",
                     {journal().queue_event("prompt_queued", a).queue_event("prompt_queue_removed", "q-a", status("cancelled")).take()},
                     {}});
    // The completed turn settles the entry first. The later removal and terminal event both carry
    // "queued", which would otherwise put it back, and the start would make it blocked; none of
    // the three has an effect.
    cases.push_back({"a final status ignores later starts and terminals",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .turn_event("turn_completed", "turn-a")
                          .queue_event("prompt_queue_removed", "q-a", status("queued"))
                          .queue_event("prompt_queue_started", "q-a")
                          .queue_event("prompt_queue_terminal", "q-a", status("queued"))
                          .take()},
                     {}});
    // The counterpart of the case above: with no final status reached before, "queued" in a
    // terminal event is honoured. A terminal event without a status, as in the next case, ends the
    // entry.
    cases.push_back({"a terminal event carrying queued makes it pending again",
                     {journal().queue_event("prompt_queued", a).queue_event("prompt_queue_terminal", "q-a", status("queued")).take()},
                     {{"q-a", false, false}}});
    cases.push_back({"terminal", {journal().queue_event("prompt_queued", a).queue_event("prompt_queue_terminal", "q-a").take()}, {}});
    // A start record blocks the entry even without a preceding claim, because it is the queue's
    // own note and not the turn's confirmation.
    cases.push_back({"started by the queue blocks until the turn confirms",
                     {journal().queue_event("prompt_queued", a).queue_event("prompt_queue_started", "q-a").take()},
                     {{"q-a", true, false}}});
    // An unrecognised status is not skipped like an unreadable record; it takes the entry out of
    // the pending set.
    cases.push_back({"started with an unknown status text is no longer pending",
                     {journal().queue_event("prompt_queued", a).queue_event("prompt_queue_started", "q-a", status("running")).take()},
                     {}});
    // The first event leaves the entry failed. The edit brings a record with both flags set:
    // recovery_blocked is taken over from it, while dispatch_failed is cleared although the record
    // says true.
    cases.push_back({"edited clears a failed dispatch",
                     {journal()
                          .queue_event("prompt_queue_dispatch_failed", a)
                          .queue_event("prompt_queue_edited", flagged)
                          .take()},
                     {{"q-a", true, false}}});
    // Turn events find an entry by the turn its latest record names.
    const QueuedPromptRecord moved = sample_record("q-a", 1, "sess-a", "turn-b");
    // The edit moves the entry from turn-a to turn-b, so a start of turn-a no longer finds it and
    // the claim remains unconfirmed.
    cases.push_back({"edited to another turn: the old turn's start confirms nothing",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_edited", moved)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_started", "turn-a")
                          .take()},
                     {{"q-a", true, false}}});
    // Same events except for the last turn id, which shows that the edit adds the new link as well
    // as dropping the old one.
    cases.push_back({"edited to another turn: the new turn's start confirms",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_edited", moved)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_started", "turn-b")
                          .take()},
                     {{"q-a", false, false}}});
    // Here the turn changes through a second insert, not an edit. The failure event sets
    // dispatch_failed, the claim then adds the block without clearing the failure, and the end of
    // turn-a finds no entry. Both flags are therefore set.
    cases.push_back({"inserted again under another turn: the old turn's end ends nothing",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_dispatch_failed", moved)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .turn_event("turn_completed", "turn-a")
                          .take()},
                     {{"q-a", true, true}}});
    // Several entries may name one turn, so a lookup that kept a single entry per turn would leave
    // one of these behind.
    cases.push_back({"two entries of one turn both end with it",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queued", sample_record("q-b", 2, "sess-a", "turn-a"))
                          .turn_event("turn_completed", "turn-a")
                          .take()},
                     {}});
    // An edit updates an existing entry but does not create one, even though it carries a complete
    // record, unlike a retry or a failed dispatch.
    cases.push_back({"edited without an entry inserts nothing", {journal().queue_event("prompt_queue_edited", a).take()}, {}});
    // This event inserts the entry from its record and sets the block itself; the record has the
    // flag off.
    cases.push_back({"steering pending is blocked", {journal().queue_event("prompt_queue_steer_pending", a).take()},
                     {{"q-a", true, false}}});
    cases.push_back({"steering applied",
                     {journal().queue_event("prompt_queue_steer_pending", a).queue_event("steer_applied", "q-a").take()}, {}});
    // One payload has a number as its queue_id, the other is a bare string and not an object. Both
    // removals are skipped without failing the rebuild.
    cases.push_back({"events without a string queue id change nothing",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .add("prompt_queue_removed", std::nullopt, parse_json(R"({"queue_id":7})"))
                          .add("prompt_queue_removed", std::nullopt, json::Value("q-a"))
                          .take()},
                     {{"q-a", false, false}}});

    // The assistant and tool events name the claimed turn, yet they do not confirm the claim;
    // turn_started is what does that. The entry stays blocked, also after the interruption.
    cases.push_back({"events the queue does not read change nothing",
                     {journal()
                          .queue_event("prompt_queued", a)
                          .queue_event("prompt_queue_claimed", "q-a")
                          .add("assistant_message", "turn-a", parse_json(R"({"text":"hello"})"))
                          .add("tool_invocation_started", "turn-a", parse_json(R"({"queue":"q-a"})"))
                          .turn_event("turn_interrupted", "turn-a")
                          .take()},
                     {{"q-a", true, false}}});

    // Moving the journals leaves name and expected intact, so both can still be used in the
    // comparison and its message.
    for (Case& c : cases) EXPECT_EQ(rebuild(std::move(c.journals)), c.expected) << c.name;
}

// Where each pending prompt stood decides what start-up tells the user.
TEST(SessionQueueRebuild, RecoveryStateOfEachPendingPrompt) {
    using State = session::PromptRecoveryState;
    const QueuedPromptRecord a = sample_record("q-a", 1, "sess-a", "turn-a");
    struct Case {
        std::string_view name;
        Journal journal;
        State expected;
    };
    // The chain yields a reference to a temporary. Moving from it makes the lambda return a
    // Journal by value, built before that temporary is gone.
    auto journal = [&] { return std::move(Journal("sess-a").queue_event("prompt_queued", a)); };
    std::vector<Case> cases;
    cases.push_back({"waiting", journal(), State::Waiting});
    // Unlike the other cases this does not start from the queued prompt: the steering event
    // inserts the entry itself.
    cases.push_back({"steering", std::move(Journal("sess-a").queue_event("prompt_queue_steer_pending", a)),
                     State::SteeringPending});
    // A claim with no turn_started leaves it open whether the prompt ever ran. The next case shows
    // that the queue's own start record does not settle this either.
    cases.push_back({"claimed only", std::move(journal().queue_event("prompt_queue_claimed", "q-a")),
                     State::StartUnconfirmed});
    cases.push_back({"started by the queue, never confirmed",
                     std::move(journal().queue_event("prompt_queue_claimed", "q-a").queue_event("prompt_queue_started", "q-a")),
                     State::StartUnconfirmed});
    // By its flags this entry looks like a waiting one, as both are false in the lifecycle case
    // for an interrupted turn. The separate state is what tells a prompt that had begun from one
    // that had not.
    cases.push_back({"its turn started and never ended",
                     std::move(journal()
                                   .queue_event("prompt_queue_claimed", "q-a")
                                   .turn_event("turn_started", "turn-a")
                                   .queue_event("prompt_queue_started", "q-a")
                                   .turn_event("turn_interrupted", "turn-a")),
                     State::TurnInterrupted});
    // The state goes back to Waiting; the rejection itself shows up in the dispatch_failed flag.
    cases.push_back({"rejected start is waiting again",
                     std::move(journal().queue_event("prompt_queue_claimed", "q-a").turn_event("turn_start_rejected", "turn-a")),
                     State::Waiting});
    for (Case& c : cases) {
        std::vector<SessionJournal> journals{c.journal.take()};
        const auto rebuilt = session::rebuild_prompt_queue_states(journals);
        // A fatal check, because the next line indexes the first element.
        ASSERT_EQ(rebuilt.size(), 1u) << c.name;
        EXPECT_EQ(rebuilt[0].state, c.expected) << c.name;
    }
}

TEST(SessionQueueRebuild, InsertIsKeyedByThePayloadsQueueId) {
    // The record names itself "q-inner"; the event files it under "q-outer",
    // and later events address it by that key.
    const QueuedPromptRecord inner = sample_record("q-inner", 1);
    // Written by hand because queue_event() would take the outer id from the record and the two
    // could not differ.
    json::Object payload;
    payload.set("queue_id", json::Value("q-outer"));
    payload.set("record", inner.to_value());
    Journal j("sess-a");
    j.add("prompt_queued", std::nullopt, json::Value(payload));
    j.queue_event("prompt_queue_claimed", "q-outer");
    // The block proves that the claim reached the entry by its key, q-outer, while the returned
    // record keeps its own id, q-inner.
    EXPECT_EQ(rebuild({j.take()}), (std::vector<Seen>{{"q-inner", true, false}}));
}

TEST(SessionQueueRebuild, OrderBySequenceThenReorderLists) {
    const QueuedPromptRecord a = sample_record("q-a", 1, "sess-a", "t-a");
    const QueuedPromptRecord b = sample_record("q-b", 2, "sess-a", "t-b");
    const QueuedPromptRecord c = sample_record("q-c", 4, "sess-a", "t-c");
    // Sequence 3 falls between b at 2 and c at 4, which lets the reorder cases show whether
    // another session's prompt stays in place.
    const QueuedPromptRecord x = sample_record("q-x", 3, "sess-x", "t-x");
    // Shares sequence 2 with q-b but lives in the other session, so the tie must be broken across
    // journals.
    const QueuedPromptRecord tie = sample_record("q-0", 2, "sess-x", "t-0");

    // Takes raw JSON text so that a case can pass mixed elements or something that is not a list.
    auto reorder = [](std::string_view ids) {
        json::Object o;
        o.set("queue_ids", parse_json(ids));
        return o;
    };
    auto ids = [](const std::vector<Seen>& seen) {
        std::vector<std::string> out;
        for (const Seen& s : seen) out.push_back(s.queue_id);
        return out;
    };
    using List = std::vector<std::string>;

    // Journal order does not matter; sequence does, and an equal sequence
    // falls back to queue-id order.
    {
        Journal ja("sess-a");
        // Written in the order 4, 2, 1, with 3 and 2 in the second journal. Sorted by sequence
        // this gives q-a, the two at 2, q-x, q-c, and q-0 goes before q-b by id.
        ja.queue_event("prompt_queued", c).queue_event("prompt_queued", b).queue_event("prompt_queued", a);
        Journal jx("sess-x");
        jx.queue_event("prompt_queued", x).queue_event("prompt_queued", tie);
        EXPECT_EQ(ids(rebuild({ja.take(), jx.take()})), (List{"q-a", "q-0", "q-b", "q-x", "q-c"}));
    }
    // The reorder list (C, A) moves sess-a's prompts within their own
    // positions: B, unnamed, goes last; sess-x's prompt keeps its place.
    // The last list replaces an earlier one; non-string elements are skipped.
    {
        Journal ja("sess-a");
        ja.queue_event("prompt_queued", a).queue_event("prompt_queued", b).queue_event("prompt_queued", c);
        // Alone, this list would give q-b, q-a, q-x, q-c; the next one has to replace it
        // completely.
        ja.add("prompt_queue_reordered", std::nullopt, json::Value(reorder(R"(["q-b","q-a"])")));
        ja.add("prompt_queue_reordered", std::nullopt, json::Value(reorder(R"(["q-c",5,null,"q-a"])")));
        // A queue_ids value that is not a list is skipped and leaves the previous list in force.
        // By sequence the order is A, B, X, C, so sess-a holds places 1, 2 and 4; C, A and B fill
        // them, and X stays third.
        ja.add("prompt_queue_reordered", std::nullopt, json::Value(reorder(R"("not a list")")));
        Journal jx("sess-x");
        jx.queue_event("prompt_queued", x);
        EXPECT_EQ(ids(rebuild({ja.take(), jx.take()})), (List{"q-c", "q-a", "q-x", "q-b"}));
    }
    // A list written while A ran (so not naming it) gives D, C, B the places
    // B, C, D held: C stays behind sess-x's prompt after D is removed, and
    // the place A held is nobody's.
    {
        const QueuedPromptRecord d = sample_record("q-d", 5, "sess-a", "t-d");
        Journal ja("sess-a");
        ja.queue_event("prompt_queued", a).queue_event("prompt_queued", b).queue_event("prompt_queued", c);
        ja.queue_event("prompt_queued", d).queue_event("prompt_queue_claimed", "q-a").turn_event("turn_started", "t-a");
        // This must come after A's turn_started, so that A is no longer among the prompts being
        // placed. D, C and B then get 2, 4 and 5. Were A still counted, the places would start at
        // 1, C would get 2 and end up ahead of q-x at 3.
        ja.add("prompt_queue_reordered", std::nullopt, json::Value(reorder(R"(["q-d","q-c","q-b"])")));
        // Removing D must not reassign places. If the list were applied to the survivors
        // afterwards, C and B would share 2 and 4, and C would come before q-x.
        ja.queue_event("prompt_queue_removed", "q-d", json::Object{{"status", json::Value("removed")}});
        ja.turn_event("turn_completed", "t-a");
        Journal jx("sess-x");
        jx.queue_event("prompt_queued", x);
        EXPECT_EQ(ids(rebuild({ja.take(), jx.take()})), (List{"q-x", "q-c", "q-b"}));
    }
}

// ---------------------------------------------------------------- through the store

class SessionQueueStoreTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference
    // store_ without checking it.
    void SetUp() override {
        auto opened = session::SessionStore::open(root_.path());
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        store_.emplace(std::move(*opened));
    }

    std::string new_session() {
        // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
        // an empty id is returned.
        auto meta = store_->create_session("queue");
        EXPECT_TRUE(meta.has_value());
        return meta ? meta->session_id : std::string();
    }

    // Appends to the journal of the session named by the record, so callers build the record with
    // an id from new_session(). A failed ASSERT leaves this helper, not the calling test.
    void queue(const QueuedPromptRecord& record) {
        json::Object payload;
        payload.set("queue_id", json::Value(record.queue_id));
        payload.set("record", record.to_value());
        auto appended =
            store_->append_durable_event(record.session_id, "prompt_queued", std::nullopt, json::Value(std::move(payload)));
        ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    }

    std::vector<std::string> pending_ids() {
        auto loaded = session::load_durable_prompt_queue(*store_);
        // The streamed text is evaluated only if the check fails, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
        std::vector<std::string> out;
        if (loaded) {
            for (const QueuedPromptRecord& r : *loaded) out.push_back(r.queue_id);
        }
        return out;
    }

    // Counts events through the verifying load. Creating a session adds none to the count: after
    // one queue() call it is 1.
    std::size_t journal_size(const std::string& id) {
        auto loaded = store_->load_events_verified(id);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? loaded->size() : 0;
    }

    // Declared before store_, so the store is destroyed while its root still exists.
    session_test::TempRoot root_;
    std::optional<session::SessionStore> store_;
};

TEST_F(SessionQueueStoreTest, RebuildsFromEveryJournalAndRefusesOneThatDoesNotVerify) {
    // A store without sessions gives an empty queue, not an error.
    EXPECT_TRUE(pending_ids().empty());
    const std::string a = new_session();
    const std::string b = new_session();
    // Sequence and write order differ on purpose, and the lowest sequence is in the second
    // session, so the result below depends on merging both journals before sorting.
    queue(sample_record("q-2", 2, a, "t-2"));
    queue(sample_record("q-1", 1, b, "t-1"));
    queue(sample_record("q-3", 3, a, "t-3"));
    auto removed = session::persist_prompt_queue_removed(&*store_, "q-3", a, "t-3");
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_EQ(removed->event_kind, "prompt_queue_removed");
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"q-1", "q-2"}));

    // A blank line makes one journal fail strict reading: the whole queue
    // is refused rather than rebuilt from the other journal alone.
    {
        // Opened in append mode and written behind the store's back. The inner scope closes the
        // stream, so the newline is in the file before the next load.
        std::ofstream out(session_test::journal_of(root_.path(), b), std::ios::app);
        out << "\n";
    }
    // The journal of session a is still intact and holds the pending q-2, but no partial queue is
    // returned.
    auto refused = session::load_durable_prompt_queue(*store_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, session::SessionStoreErrorKind::CorruptedEventLog);
}

TEST_F(SessionQueueStoreTest, DispatchFailureWritesOnlyAfterTheRejectionWasStored) {
    const std::string a = new_session();
    const QueuedPromptRecord record = sample_record("q-1", 1, a, "t-1");
    queue(record);

    // A hand-made failed append result, since the function under test takes the outcome of the
    // earlier write as its first argument.
    const session::StoreResult<SessionEvent> not_stored =
        std::unexpected(session::SessionStoreError::io_text("disk full"));
    // The earlier error is passed on with its text, and the journal size stays at 1: no failure
    // event may be written for a rejection that was not stored.
    auto skipped = session::persist_queue_dispatch_failure(not_stored, *store_, record);
    ASSERT_FALSE(skipped.has_value());
    EXPECT_EQ(skipped.error().to_string(), "I/O error: disk full");
    EXPECT_EQ(journal_size(a), 1u);

    // The real rejection becomes the second event in the journal, and its result is what permits
    // the write that follows.
    auto rejected = store_->append_durable_event(a, "turn_start_rejected", "t-1", json::Value(json::Object{}));
    ASSERT_TRUE(rejected.has_value());
    auto stored = session::persist_queue_dispatch_failure(rejected, *store_, record);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_EQ(stored->event_kind, "prompt_queue_dispatch_failed");
    EXPECT_EQ(stored->turn_id, std::optional<std::string>("t-1"));
    // One queued prompt, one rejection and one dispatch failure make three events.
    EXPECT_EQ(journal_size(a), 3u);

    auto rebuilt = session::load_durable_prompt_queue(*store_);
    ASSERT_TRUE(rebuilt.has_value());
    // The failure event carries a record for q-1 again; it must replace the entry under that id,
    // not add a second one.
    ASSERT_EQ(rebuilt->size(), 1u);
    EXPECT_TRUE(rebuilt->front().dispatch_failed);

    // The retry is appended, not written over the failure, so the load that follows shows that the
    // later event wins.
    ASSERT_TRUE(session::persist_prompt_queue_retry(&*store_, "t-1", record).has_value());
    rebuilt = session::load_durable_prompt_queue(*store_);
    ASSERT_TRUE(rebuilt.has_value());
    ASSERT_EQ(rebuilt->size(), 1u);
    EXPECT_FALSE(rebuilt->front().dispatch_failed);
}

TEST_F(SessionQueueStoreTest, WithoutAStoreNothingIsWritten) {
    // A null store is reported as an error value, so callers without a store need no check of
    // their own before the call.
    auto removed = session::persist_prompt_queue_removed(nullptr, "q-1", "sess-a", std::nullopt);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().to_string(), "SessionStore is not initialized");
    auto retried = session::persist_prompt_queue_retry(nullptr, std::nullopt, sample_record());
    ASSERT_FALSE(retried.has_value());
    EXPECT_EQ(retried.error().to_string(), "SessionStore is not initialized");

    // A store failure carries the store's own text.
    const std::string a = new_session();
    // Installed after new_session(), so creating the session is not affected and the failure hits
    // the append of the removal event.
    store_->set_sync_function_for_testing([](session::SyncTarget, int) { return EIO; });
    auto failed = session::persist_prompt_queue_removed(&*store_, "q-1", a, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    // The kind marks this as a failure inside the store, and the text check shows that the store's
    // message comes first, without a prefix from the queue layer.
    EXPECT_EQ(failed.error().kind, session::QueuePersistErrorKind::Store);
    EXPECT_TRUE(failed.error().to_string().starts_with("I/O error: ")) << failed.error().to_string();
}

}  // namespace
