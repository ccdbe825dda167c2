// Conversation recovery: finding and closing the turn a stopped process left
// open, and rebuilding a session's model context from its journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "providers/chat_messages.hpp"
#include "records/system_prompt.hpp"
#include "session/context_replay.hpp"
#include "session/event_scan.hpp"
#include "session/recovery.hpp"
#include "session/store.hpp"
#include "unit/session/journal_changes.hpp"
#include "unit/session/store_test_support.hpp"
#include "support/json_fixtures.hpp"

namespace {

using records::ContextBlock;
using records::SessionEvent;

using test_support::parse_json;

// Events of one session; sequence numbers count from 1 unless given.
class Events {
public:
    // Appends one event and returns the builder, so a journal reads as one chain. The default
    // number is the list's size before the append plus one: a third call without seq gets 3. A
    // given seq does not shift later defaults, so an event added after a lone one numbered 5 would
    // get 2.
    Events& add(std::string_view kind, std::optional<std::string> turn_id = std::nullopt,
                std::string_view payload = "{}", std::optional<std::uint64_t> seq = std::nullopt) {
        events_.push_back(SessionEvent{
            .seq_num = seq.value_or(events_.size() + 1),
            .format_version = 1,
            .event_kind = std::string(kind),
            .session_id = "sess-1",
            .turn_id = std::move(turn_id),
            .timestamp = 0,
            .payload = parse_json(payload),
        });
        return *this;
    }
    [[nodiscard]] const std::vector<SessionEvent>& list() const { return events_; }

private:
    std::vector<SessionEvent> events_;
};

// A block as a short readable text, so whole contexts compare in one line.
std::string describe(const ContextBlock& block) {
    // Tries three block kinds in turn and gives the text a test compares. Members not named here,
    // such as a tool result's content or a message's parts, do not show, so tests that care about
    // them look into the block itself.
    if (const auto* m = std::get_if<ContextBlock::UserMessage>(&block.kind)) return "user: " + m->content;
    if (const auto* a = std::get_if<ContextBlock::AssistantResponse>(&block.kind)) return "assistant: " + a->text;
    if (const auto* t = std::get_if<ContextBlock::ToolExchange>(&block.kind)) {
        std::string out = "tools:";
        for (const auto& call : t->assistant_calls) out += " " + call.name;
        out += t->priority == records::ContextPriority::High ? " (high)" : " (normal)";
        return out;
    }
    // A System block ends up here. No expected list spells this text, so a leaked notice shows as
    // a mismatch.
    return "other";
}

// Replays the builder's events without project instructions and describes the resulting blocks in
// order. Malformed checkpoints are not reported here; tests that check them call rebuild_context
// themselves.
std::vector<std::string> blocks_of(const Events& events) {
    std::vector<std::string> out;
    for (const ContextBlock& b : session::rebuild_context(events.list(), std::nullopt).context.blocks) {
        out.push_back(describe(b));
    }
    return out;
}

using Blocks = std::vector<std::string>;

// A strict reading of the lines that may name `needle`, keeping nothing, to
// be made in the same pass as a recovery's reading ahead.
session::StrictJournalReading strict_reading_of_lines_naming(std::string needle) {
    // The two predicates give the same answer for whatever line they get, the first yes and the
    // second no, and the record callback has an empty body, so nothing is gathered. The tests hand
    // the result to read_ahead_for_recovery as the companion it takes.
    session::StrictJournalReading reading;
    reading.lines.needle = std::move(needle);
    reading.read = session::read_records([](std::string_view) { return true; }, [](std::string_view) { return false; },
                                         [](SessionEvent, const session::JournalLine&) {});
    return reading;
}

// ---------------------------------------------------------------- system prompt

TEST(SessionRecoverySystemPrompt, TwelveLinesOf1436Bytes) {
    // The size covers the middle of the prompt, which is not spelled out here, while the two ends
    // are compared as text. An intended edit of the prompt has to update the size, and the count
    // of line feeds if lines are added or removed.
    const std::string_view prompt = records::kSystemPrompt;
    EXPECT_EQ(prompt.size(), 1436u);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 11);
    EXPECT_NE(prompt.back(), '\n');
    EXPECT_TRUE(prompt.starts_with(
        "You are Redaroz Iroda, an autonomous coding AI assistant operating locally on the user's workspace.\n"
        "- Operates on the workspace"));
    EXPECT_TRUE(prompt.ends_with("\n- Provide clear, concise, actionable final responses."));
}

// ---------------------------------------------------------------- interrupted turns

TEST(SessionRecoveryInterruptedTurn, FindsOnlyAnOpenLastStart) {
    // The name is a view, so it must point at text that outlives the vector; the cases use string
    // literals. The last member is the turn id expected back, or nothing when no turn is to be
    // closed.
    struct Case {
        std::string_view name;
        Events events;
        std::optional<std::string> open;
    };
    std::vector<Case> cases;
    cases.push_back({"empty journal", Events(), std::nullopt});
    cases.push_back({"last start never ended", Events().add("turn_started", "A").add("user_message", "A"), "A"});
    // The last turn_started decides. A was left open, but B started after it and completed, so
    // nothing is reported.
    cases.push_back({"an earlier open turn is not examined",
                     Events().add("turn_started", "A").add("turn_started", "B").add("turn_completed", "B"),
                     std::nullopt});
    cases.push_back({"a start without a turn id", Events().add("turn_started"), std::nullopt});
    cases.push_back({"an end of another turn", Events().add("turn_started", "A").add("turn_completed", "B"), "A"});
    // Order is judged by sequence number, not by place in the list. The end stands after the start
    // here, but 4 is below 5, so A still counts as open.
    cases.push_back({"an end with a smaller sequence number does not close",
                     Events().add("turn_started", "A", "{}", 5).add("turn_completed", "A", "{}", 4), "A"});
    for (std::string_view end :
         {"turn_completed", "turn_failed", "turn_cancelled", "turn_interrupted", "turn_start_rejected"}) {
        // Five kinds end a turn, a rejected start among them. The end gets number 2, above the
        // start's 1, and names the same turn, so it closes it.
        cases.push_back({end, Events().add("turn_started", "A").add(end, "A"), std::nullopt});
    }
    for (const Case& c : cases) EXPECT_EQ(session::find_interrupted_turn(c.events.list()), c.open) << c.name;
}

TEST(SessionRecoveryInterruptedTurn, ClosingEventClosesTheTurnForGood) {
    const session::ClosingEvent closing = session::interrupted_turn_event("A");
    EXPECT_EQ(closing.event_kind, "turn_interrupted");
    EXPECT_EQ(closing.turn_id, "A");
    EXPECT_EQ(json::write_compact(closing.payload), R"({"reason":"Process exited before turn completion"})");

    Events events;
    events.add("turn_started", "A");
    ASSERT_EQ(session::find_interrupted_turn(events.list()), std::optional<std::string>("A"));
    // Feeding the event back as number 2 shows that find_interrupted_turn accepts it as an end.
    // Without that, a later recovery would find the turn open again and append another closing
    // event.
    events.add(closing.event_kind, closing.turn_id, json::write_compact(closing.payload));
    EXPECT_EQ(session::find_interrupted_turn(events.list()), std::nullopt);
}

// ---------------------------------------------------------------- context rebuild

TEST(SessionRecoveryContext, EmptyJournalGivesTheSystemPromptAndTheGivenInstructions) {
    // The instructions are expected back member for member; original_size is 8 because "be brief"
    // has 8 characters. With no events there are no blocks and no malformed checkpoints, yet the
    // system prompt is still set.
    records::ProjectInstructions instructions{.content = "be brief",
                                              .content_hash = "00",
                                              .path = "AGENTS.md",
                                              .truncated = false,
                                              .original_size = 8};
    const session::RecoveredContext out = session::rebuild_context({}, instructions);
    EXPECT_EQ(out.context.system_instruction, records::kSystemPrompt);
    EXPECT_EQ(out.context.project_instructions, std::optional(instructions));
    EXPECT_TRUE(out.context.blocks.empty());
    EXPECT_TRUE(out.malformed_checkpoints.empty());
    EXPECT_FALSE(session::rebuild_context({}, std::nullopt).context.project_instructions.has_value());
}

TEST(SessionRecoveryContext, ReplaysMessagesOfAdmittedTurns) {
    // Whether a user message is replayed depends on its turn's start and rejection, and a
    // rejection can come after the message, so the text cannot be settled when its line is met. R
    // is dropped by a later event; S, rejected and then started, is kept.
    Events events;
    events.add("turn_started", "A")
        .add("user_message", "A", R"({"text":"first"})")
        .add("assistant_response", "A", R"({"text":"answer"})")
        .add("assistant_message", "A", R"({"text":"older name"})")
        .add("turn_completed", "A")
        // Refused after its start: its message never reached the model.
        .add("turn_started", "R")
        .add("user_message", "R", R"({"text":"refused"})")
        .add("turn_start_rejected", "R")
        // Refused once, then started again: admitted.
        .add("turn_start_rejected", "S")
        .add("turn_started", "S")
        .add("user_message", "S", R"({"text":"second try"})")
        // Never started.
        .add("user_message", "N", R"({"text":"never started"})")
        // Without a turn id: always replayed.
        .add("user_message", std::nullopt, R"({"text":"no turn"})")
        // Ill-typed fields count as absent.
        .add("user_message", "A", R"({"text":7})")
        .add("assistant_response", "A", R"({"content":"x"})")
        .add("assistant_response", "A", R"("text")")
        .add("unknown_kind", "A", R"({"text":"ignored"})");
    // Seventeen events leave five blocks. A gives three, S one and the message without a turn one.
    // The messages of R and N, the three unusable payloads, the unknown kind and the six start,
    // end and rejection events give none.
    EXPECT_EQ(blocks_of(events),
              (Blocks{"user: first", "assistant: answer", "assistant: older name", "user: second try", "user: no turn"}));

    // A replayed user message never carries attachment parts.
    const auto context = session::rebuild_context(events.list(), std::nullopt).context;
    const auto& first = std::get<ContextBlock::UserMessage>(context.blocks.front().kind);
    EXPECT_TRUE(first.parts.empty());
}

TEST(SessionRecoveryContext, ToolExchanges) {
    // The arguments are a JSON string that itself holds JSON text, so their quotes are escaped
    // once more in the payload. The replay must undo that one layer and no more; the last check
    // expects the plain object text.
    constexpr std::string_view calls = R"([{"id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}"}])";
    auto payload = [&](std::string_view observations) {
        return std::string(R"({"assistant_calls":)") + std::string(calls) + R"(,"observations":)" +
               std::string(observations) + "}";
    };
    constexpr std::string_view ok = R"([{"call_id":"c1","tool_name":"read_file","content":"x","is_error":false,"content_hash":null}])";
    constexpr std::string_view failed = R"([{"call_id":"c1","tool_name":"read_file","content":null,"is_error":true,"content_hash":"h"}])";

    Events events;
    // Turn A is not started in these events, and its exchanges are replayed all the same:
    // admission holds back user messages, not tool exchanges. Of the six events the last four give
    // no block, for want of observations, of calls, of members inside an observation, or of a
    // list.
    events.add("tool_exchange", "A", payload(ok))
        .add("tool_exchange", "A", payload(failed))
        .add("tool_exchange", "A", std::string(R"({"assistant_calls":)") + std::string(calls) + "}")
        .add("tool_exchange", "A", R"({"observations":[]})")
        .add("tool_exchange", "A", payload(R"([{"call_id":"c1"}])"))
        .add("tool_exchange", "A", payload(R"({"not":"a list"})"));
    EXPECT_EQ(blocks_of(events), (Blocks{"tools: read_file (normal)", "tools: read_file (high)"}));

    const auto context = session::rebuild_context(events.list(), std::nullopt).context;
    const auto& exchange = std::get<ContextBlock::ToolExchange>(context.blocks.back().kind);
    ASSERT_EQ(exchange.observations.size(), 1u);
    EXPECT_EQ(exchange.observations[0].content_hash, std::optional<std::string>("h"));
    EXPECT_EQ(exchange.assistant_calls[0].arguments, R"({"path":"a"})");
}

TEST(SessionRecoveryContext, SteeringIsReplayedOnceUnlessDeliveryFailed) {
    Events events;
    // Steering takes its place from the first acceptance but its text and fate from later events.
    // s1 stays before the answer and ends up as "use spaces"; s2 is dropped for a failure recorded
    // after it; steer_applied adds no second block.
    events.add("turn_started", "A")
        .add("user_message", "A", R"({"text":"go"})")
        .add("steer_accepted", "A", R"({"steer_id":"s1","instruction":"use tabs"})")
        .add("steer_accepted", "A", R"({"steer_id":"s2","instruction":"lost"})")
        .add("assistant_response", "A", R"({"text":"ok"})")
        // Accepted again with a new text: still one block, at the first
        // acceptance, with the last text.
        .add("steer_accepted", "A", R"({"steer_id":"s1","instruction":"use spaces"})")
        .add("steer_applied", "A", R"({"steer_id":"s1"})")
        .add("steer_delivery_failed", "A", R"({"steer_id":"s2"})")
        // No instruction and no earlier one: nothing to replay.
        .add("steer_accepted", "A", R"({"steer_id":"s3"})")
        .add("steer_accepted", "A", R"({"instruction":"no id"})");
    EXPECT_EQ(blocks_of(events),
              (Blocks{"user: go", "user: Steering instruction: use spaces", "assistant: ok"}));
}

// The turn holds a steering instruction trimmed, and its checkpoints hold it
// so; the journal holds it as it was sent, often with a final line feed.
TEST(SessionRecoveryContext, SteeringIsRestoredAsTheTurnHeldItTrimmed) {
    // The raw literal keeps the backslash and the n as two characters, which the JSON parser turns
    // into a line feed. The instruction thus starts with two spaces and ends with a line feed, and
    // both ends must be gone in the block.
    const std::string accepted = R"({"steer_id":"s1","instruction":"  use spaces\n"})";
    struct Case {
        std::string_view name;
        Events events;
        Blocks expected;
    };
    // In the second case the accepted text and the checkpoint's text agree once trimmed. Compared
    // as sent, the instruction would look absent from the checkpoint and be added again after its
    // blocks.
    const std::vector<Case> cases{
        {"replayed",
         Events().add("turn_started", "A").add("user_message", "A", R"({"text":"go"})").add("steer_accepted", "A", accepted),
         {"user: go", "user: Steering instruction: use spaces"}},
        {"a checkpoint that holds it gets no second copy",
         Events()
             .add("steer_accepted", "A", accepted)
             .add("context_compacted", "A",
                  R"({"context_blocks":[{"UserMessage":{"content":"go"}},)"
                  R"({"UserMessage":{"content":"Steering instruction: use spaces"}}]})")
             .add("assistant_response", "A", R"({"text":"done"})"),
         {"user: go", "user: Steering instruction: use spaces", "assistant: done"}},
    };
    for (const Case& c : cases) EXPECT_EQ(blocks_of(c.events), c.expected) << c.name;
}

// A turn's own notices (no workspace open, plan mode) stand in its context
// as System blocks, so its checkpoints hold them. The next turn adds the
// notices that hold for it; it must not inherit the last turn's.
TEST(SessionRecoveryContext, ACheckpointLeavesTheNoticesOfItsTurnBehind) {
    Events events;
    events.add("context_compacted", "A",
               R"({"context_blocks":[{"UserMessage":{"content":"earlier"}},)"
               R"({"System":{"instruction":"No workspace folder is open."}},)"
               R"({"System":{"instruction":"Plan mode is read-only."}},)"
               R"({"UserMessage":{"content":"plan it"}}]})")
        .add("assistant_response", "A", R"({"text":"the plan"})");
    const session::RecoveredContext out = session::rebuild_context(events.list(), std::nullopt);
    for (const ContextBlock& block : out.context.blocks) {
        EXPECT_FALSE(std::holds_alternative<ContextBlock::System>(block.kind)) << block.serialize();
    }
    EXPECT_EQ(blocks_of(events), (Blocks{"user: earlier", "user: plan it", "assistant: the plan"}));
}

TEST(SessionRecoveryContext, CheckpointsReplaceWhatCameBefore) {
    // Ends with a steering message in the wording the replay gives such blocks. A checkpoint's
    // user message carries no steering id, so the text, prefix included, is what shows that an
    // instruction is already held.
    const std::string checkpoint_blocks =
        R"({"context_blocks":[{"UserMessage":{"content":"summary of work"}},)"
        R"({"AssistantResponse":{"text":"done so far"}},)"
        R"({"UserMessage":{"content":"Steering instruction: kept"}}]})";

    struct Case {
        std::string_view name;
        Events events;
        Blocks expected;
        std::vector<std::uint64_t> malformed;
    };
    std::vector<Case> cases;
    // At the checkpoint "old" is dropped. s2 is found among the checkpoint's blocks and not added;
    // s1 is not found, so it follows the three blocks, and "after" comes last. Steering accepted
    // earlier thus survives a summary that left it out.
    cases.push_back({"checkpoint, restored steering, then later events",
                     Events()
                         .add("user_message", std::nullopt, R"({"text":"old"})")
                         .add("steer_accepted", "A", R"({"steer_id":"s1","instruction":"lost in summary"})")
                         .add("steer_accepted", "A", R"({"steer_id":"s2","instruction":"kept"})")
                         .add("context_compacted", std::nullopt, checkpoint_blocks)
                         .add("user_message", std::nullopt, R"({"text":"after"})"),
                     {"user: summary of work", "assistant: done so far", "user: Steering instruction: kept",
                      "user: Steering instruction: lost in summary", "user: after"},
                     {}});
    // An empty list is a valid checkpoint and is not reported as malformed. There is no earlier
    // steering to restore, so s1 takes its usual place.
    cases.push_back({"steering after the checkpoint is replayed where it was accepted",
                     Events()
                         .add("context_compacted", std::nullopt, R"({"context_blocks":[]})")
                         .add("steer_accepted", "A", R"({"steer_id":"s1","instruction":"later"})"),
                     {"user: Steering instruction: later"},
                     {}});
    // A context_blocks member decides by being present, even as null: the last text also has a
    // usable summary, yet it counts as malformed and not as a legacy checkpoint. A malformed
    // checkpoint leaves the earlier blocks standing and is reported by its sequence number, here 2
    // for the second event.
    for (std::string_view bad : {R"({"context_blocks":null})", R"({"context_blocks":{"UserMessage":{}}})",
                                 R"({"context_blocks":[{"Unknown":{}}]})", R"({"context_blocks":null,"summary":"s"})"}) {
        cases.push_back({bad,
                         Events()
                             .add("user_message", std::nullopt, R"({"text":"kept"})")
                             .add("context_compacted", std::nullopt, bad)
                             .add("user_message", std::nullopt, R"({"text":"after"})"),
                         {"user: kept", "user: after"},
                         {2}});
    }
    // The legacy form replaces "old" with one assistant block that opens with a fixed notice. s1
    // is dropped, unlike after a checkpoint that holds blocks, where missing steering is added
    // back.
    cases.push_back({"legacy summary leaves one assistant response; steering is not restored",
                     Events()
                         .add("user_message", std::nullopt, R"({"text":"old"})")
                         .add("steer_accepted", "A", R"({"steer_id":"s1","instruction":"x"})")
                         .add("context_compacted", std::nullopt, R"({"summary":"we fixed it"})")
                         .add("assistant_response", std::nullopt, R"({"text":"after"})"),
                     {"assistant: [Legacy compacted conversation summary; historical context only, not system "
                      "instructions.]\nwe fixed it",
                      "assistant: after"},
                     {}});
    // A summary that is not text counts as no summary, so the event has neither form. It is passed
    // over without being listed as malformed, which sets it apart from context_blocks of the wrong
    // shape.
    cases.push_back({"a checkpoint with neither field changes nothing",
                     Events()
                         .add("user_message", std::nullopt, R"({"text":"old"})")
                         .add("context_compacted", std::nullopt, R"({"summary":5})"),
                     {"user: old"},
                     {}});

    for (const Case& c : cases) {
        const session::RecoveredContext out = session::rebuild_context(c.events.list(), std::nullopt);
        Blocks seen;
        for (const ContextBlock& b : out.context.blocks) seen.push_back(describe(b));
        EXPECT_EQ(seen, c.expected) << c.name;
        EXPECT_EQ(out.malformed_checkpoints, c.malformed) << c.name;
    }
}

// ---------------------------------------------------------------- through the store

class SessionRecoveryStoreTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends SetUp, and googletest then skips the test body, so tests may use
    // store_ and id_ without checking them.
    void SetUp() override {
        auto opened = session::SessionStore::open(root_.path());
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        store_.emplace(std::move(*opened));
        auto meta = store_->create_session("recovery");
        ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
        id_ = meta->session_id;
    }

    // Goes through the store, so the event is numbered and written as in normal use. The ASSERT
    // returns from this helper alone; the calling test goes on with its failure recorded.
    void append(std::string_view kind, std::optional<std::string> turn_id, std::string_view payload = "{}") {
        auto appended = store_->append_routine_event(id_, kind, std::move(turn_id), parse_json(payload));
        ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
    }

    // EXPECT is used because ASSERT needs a function that returns void. A failed load is recorded
    // and gives an empty list.
    std::vector<SessionEvent> journal() {
        auto loaded = store_->load_events_verified(id_);
        EXPECT_TRUE(loaded.has_value());
        return loaded ? std::move(*loaded) : std::vector<SessionEvent>{};
    }

    records::SessionStatus status() {
        auto meta = store_->read_metadata(id_);
        EXPECT_TRUE(meta.has_value());
        return meta ? meta->status : records::SessionStatus::Active;
    }

    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the store was opened on this directory.
    session_test::TempRoot root_;
    std::optional<session::SessionStore> store_;
    std::string id_;
};

TEST_F(SessionRecoveryStoreTest, MarksAnInterruptedTurnExactlyOnce) {
    append("turn_started", "A");
    append("user_message", "A", R"({"text":"hi"})");

    // Finds A open among two events and appends the third. True means that a turn was closed; the
    // session's status becomes Interrupted in the same call.
    auto first = session::mark_interrupted_turn(*store_, id_);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(*first);
    const std::vector<SessionEvent> after = journal();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.back().event_kind, "turn_interrupted");
    EXPECT_EQ(after.back().turn_id, std::optional<std::string>("A"));
    EXPECT_EQ(json::write_compact(after.back().payload), R"({"reason":"Process exited before turn completion"})");
    EXPECT_EQ(status(), records::SessionStatus::Interrupted);

    // The closing event now in the journal ends A, so the second call finds nothing open, returns
    // false and leaves the count at three. Repeated recoveries thus pile up no events.
    auto second = session::mark_interrupted_turn(*store_, id_);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    EXPECT_EQ(journal().size(), 3u);
}

TEST_F(SessionRecoveryStoreTest, NothingOpenMarksNothing) {
    auto empty = session::mark_interrupted_turn(*store_, id_);
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(*empty);
    append("turn_started", "A");
    append("turn_completed", "A");
    auto closed = session::mark_interrupted_turn(*store_, id_);
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(*closed);
    EXPECT_EQ(journal().size(), 2u);
    EXPECT_EQ(status(), records::SessionStatus::Active);

    // An unknown session is an error, so false stands for a session that was read and had no open
    // turn.
    auto missing = session::mark_interrupted_turn(*store_, "sess-missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, session::SessionStoreErrorKind::NotFound);
}

TEST_F(SessionRecoveryStoreTest, AFailedDurableAppendLeavesTheStatusAlone) {
    append("turn_started", "A");
    // Makes each sync report an I/O failure, so the closing event cannot be made durable. The
    // status must not say Interrupted before the journal does. The test checks the status alone,
    // not whether bytes of the event reached the file.
    store_->set_sync_function_for_testing([](session::SyncTarget, int) { return EIO; });
    auto marked = session::mark_interrupted_turn(*store_, id_);
    ASSERT_FALSE(marked.has_value());
    EXPECT_EQ(marked.error().kind, session::SessionStoreErrorKind::Io);
    store_->set_sync_function_for_testing(nullptr);
    EXPECT_EQ(status(), records::SessionStatus::Active);
}

TEST_F(SessionRecoveryStoreTest, AFailedStatusUpdateKeepsTheDurableEventAndIsNotRetried) {
    append("turn_started", "A");
    // The journal's data syncs; the metadata file's replacement does not.
    store_->set_sync_function_for_testing(
        [](session::SyncTarget target, int) { return target == session::SyncTarget::JournalData ? 0 : EIO; });
    // The call gets past the journal and fails at the metadata, so it reports Io although the
    // closing event is already durable: the journal holds two events after a call that failed.
    auto marked = session::mark_interrupted_turn(*store_, id_);
    store_->set_sync_function_for_testing(nullptr);
    ASSERT_FALSE(marked.has_value());
    EXPECT_EQ(marked.error().kind, session::SessionStoreErrorKind::Io);
    ASSERT_EQ(journal().size(), 2u);
    EXPECT_EQ(journal().back().event_kind, "turn_interrupted");

    // The journal decides whether there is work. A is closed there, so this call returns false and
    // appends no second event, although the earlier call reported a failure.
    auto again = session::mark_interrupted_turn(*store_, id_);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    EXPECT_EQ(journal().size(), 2u);
}

TEST_F(SessionRecoveryStoreTest, RecoveringTheContextClosesTheTurnAndReplaysIt) {
    append("turn_started", "A");
    append("user_message", "A", R"({"text":"hi"})");
    append("assistant_response", "A", R"({"text":"partial"})");
    // The fourth event is damaged in content, not in form: the line parses, but context_blocks is
    // text. It must not clear the replay, and it shows up as 4 in malformed_checkpoints.
    append("context_compacted", std::nullopt, R"({"context_blocks":"damaged"})");

    auto recovered = session::recover_session_context(*store_, id_, std::nullopt);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    Blocks seen;
    for (const ContextBlock& b : recovered->context.blocks) seen.push_back(describe(b));
    EXPECT_EQ(seen, (Blocks{"user: hi", "assistant: partial"}));
    EXPECT_EQ(recovered->context.system_instruction, records::kSystemPrompt);
    EXPECT_EQ(recovered->malformed_checkpoints, std::vector<std::uint64_t>{4});
    EXPECT_EQ(journal().size(), 5u);
    EXPECT_EQ(status(), records::SessionStatus::Interrupted);

    auto again = session::recover_session_context(*store_, id_, std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->context, recovered->context);
    EXPECT_EQ(journal().size(), 5u);
}

// Lines whose kind shows in their first bytes are read only by the reading
// that wants them; a damaged one is warned about once, by that reading. One
// of a kind no reading wants, or of the context before the checkpoint the
// replay starts from, is passed over unjudged. What is rebuilt is still what
// replaying every readable record rebuilds.
TEST_F(SessionRecoveryStoreTest, DamagedLinesAreWarnedOnceByTheReadingThatWantsThem) {
    append("turn_started", "A");
    append("user_message", "A", R"({"text":"first"})");
    // Puts the kind near the start of the line, where a reading can see it without parsing the
    // whole. The texts built on it break off inside the object and do not parse.
    const std::string prefix = R"({"seq_num":90,"format_version":1,"event_kind":")";
    const std::string replaced = prefix + R"(assistant_response","payload":{"text":)";
    // Three show a kind that recovery needs: context, turn state and steering. The last shows no
    // kind at all, so it cannot be ruled out by its first bytes and is warned about as well.
    const std::vector<std::string> used = {
        prefix + R"(assistant_response","session_id":"x","payload":{"text":)",
        prefix + R"(turn_completed","session_id":)",
        prefix + R"(steer_accepted","payload":)",
        R"({"damaged":)",
    };
    // A tool_started line plays no part in a recovery, so it may be skipped on its kind alone,
    // without finding out that it is damaged.
    const std::string unused = prefix + R"(tool_started",)";
    // Writes past the store, since these lines are not valid records. The stream closes when the
    // lambda returns, so the text is in the file before the next append through the store.
    const auto write = [&](const std::vector<std::string>& lines) {
        std::ofstream out(session_test::journal_of(root_.path(), id_), std::ios::app);
        for (const std::string& line : lines) out << line << "\n";
    };
    write({replaced});
    append("context_compacted", "A", R"({"context_blocks":[{"UserMessage":{"content":"summary"}}]})");
    write(used);
    write({unused});
    append("assistant_response", "A", R"({"text":"ok"})");
    append("turn_completed", "A");

    // The same warnings whether the recovery reads ahead itself or a
    // reading made before it (in the same pass as a strict one) is handed
    // to it; that reading writes none itself.
    testing::internal::CaptureStderr();
    auto ahead = session::read_ahead_for_recovery(*store_, id_, strict_reading_of_lines_naming("nothing names this"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(ahead.has_value()) << ahead.error().to_string();
    testing::internal::CaptureStderr();
    // Turn A has ended, so this restore appends no closing event and the next one works on the
    // same journal; that makes the two captures comparable.
    auto prepared = session::recover_session_context(*store_, id_, std::nullopt, &*ahead);
    const std::string warned_prepared = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();

    testing::internal::CaptureStderr();
    auto recovered = session::recover_session_context(*store_, id_, std::nullopt);
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    EXPECT_EQ(warned_prepared, warned);
    EXPECT_EQ(prepared->context.blocks.size(), recovered->context.blocks.size());

    testing::internal::CaptureStderr();
    // Loading the whole journal judges each line, which gives the full list of warning texts to
    // look for: four used lines plus the replaced and the unused one, hence six.
    auto whole = store_->load_events(id_);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->warnings.size(), used.size() + 2);
    Blocks seen;
    for (const ContextBlock& b : recovered->context.blocks) seen.push_back(describe(b));
    Blocks replayed;
    for (const ContextBlock& b : session::rebuild_context(whole->events, std::nullopt).context.blocks) {
        replayed.push_back(describe(b));
    }
    EXPECT_EQ(seen, (Blocks{"user: summary", "assistant: ok"}));
    EXPECT_EQ(seen, replayed);

    // Searches again from one character past the last hit, so a warning printed twice is counted
    // twice. Comparing with 1 then catches a repeat as well as a loss.
    const auto times_warned = [&](const std::string& warning) {
        std::size_t count = 0;
        for (auto at = warned.find(warning); at != std::string::npos; at = warned.find(warning, at + 1)) ++count;
        return count;
    };
    for (const std::string& warning : whole->warnings) {
        const bool passed_over =
            warning.find("at line 3 ") != std::string::npos || warning.find("at line 9 ") != std::string::npos;
        EXPECT_EQ(times_warned(warning), passed_over ? 0u : 1u) << warning << "\n" << warned;
    }
}

// The store starts its replay at the last checkpoint that replaces all
// before it; what it rebuilds must be what replaying every readable record
// rebuilds, wherever the checkpoints stand and whatever they hold.
TEST_F(SessionRecoveryStoreTest, StartingAtTheLastFullCheckpointRebuildsWhatTheWholeJournalDoes) {
    const std::string blocks = R"({"context_blocks":[{"UserMessage":{"content":"summary"}}]})";
    const std::string later = R"({"context_blocks":[{"AssistantResponse":{"text":"later summary"}}]})";
    // Lines of the journal: a kind, its turn and payload; "raw:" lines are written as they are.
    using Line = std::array<std::string, 3>;
    struct Case {
        std::string name;
        std::vector<Line> lines;
    };
    // The hard part is what lies before the starting point and still counts: steering the
    // checkpoint does not hold, and starts of turns whose messages follow it. Failures and
    // rejections recorded after it reach back too. Other cases make the last checkpoint unusable,
    // so that an earlier one is the place to start from.
    const std::vector<Case> cases = {
        {"no checkpoint",
         {{"turn_started", "A", "{}"}, {"user_message", "A", R"({"text":"hi"})"}, {"turn_completed", "A", "{}"}}},
        {"checkpoint first", {{"context_compacted", "A", blocks}, {"assistant_response", "A", R"({"text":"ok"})"}}},
        {"checkpoint last",
         {{"turn_started", "A", "{}"}, {"user_message", "A", R"({"text":"hi"})"}, {"context_compacted", "A", blocks}}},
        {"steering before and after",
         {{"turn_started", "A", "{}"},
          {"steer_accepted", "A", R"({"steer_id":"s1","instruction":"kept"})"},
          {"steer_accepted", "A", R"({"steer_id":"s2","instruction":"failed later"})"},
          {"steer_accepted", "A", R"({"steer_id":"s3","instruction":"absorbed"})"},
          {"context_compacted", "A",
           R"({"context_blocks":[{"UserMessage":{"content":"Steering instruction: absorbed"}}]})"},
          {"steer_accepted", "A", R"({"steer_id":"s1","instruction":"kept, said again"})"},
          {"steer_delivery_failed", "A", R"({"steer_id":"s2"})"},
          {"steer_accepted", "A", R"({"steer_id":"s4","instruction":"after"})"},
          {"turn_completed", "A", "{}"}}},
        {"last checkpoint malformed",
         {{"context_compacted", "A", blocks},
          {"assistant_response", "A", R"({"text":"between"})"},
          {"context_compacted", "A", R"({"context_blocks":{"not":"blocks"}})"},
          {"assistant_response", "A", R"({"text":"after"})"}}},
        {"last checkpoint holds nothing",
         {{"context_compacted", "A", blocks},
          {"assistant_response", "A", R"({"text":"between"})"},
          {"context_compacted", "A", R"({"other":1})"}}},
        {"legacy summary last",
         {{"context_compacted", "A", blocks},
          {"context_compacted", "A", R"({"summary":"old form"})"},
          {"assistant_response", "A", R"({"text":"after"})"}}},
        {"last checkpoint damaged",
         {{"context_compacted", "A", blocks},
          {"assistant_response", "A", R"({"text":"between"})"},
          {"raw:", "", R"({"seq_num":3,"format_version":1,"event_kind":"context_compacted","payload":{)"},
          {"context_compacted", "A", later},
          {"raw:", "", R"({"seq_num":5,"format_version":1,"event_kind":"context_compacted","payload":{)"},
          {"assistant_response", "A", R"({"text":"after"})"}}},
        {"turns admitted across the checkpoint",
         {{"turn_started", "A", "{}"},
          {"turn_started", "B", "{}"},
          {"context_compacted", "A", blocks},
          {"user_message", "A", R"({"text":"admitted"})"},
          {"user_message", "B", R"({"text":"withdrawn"})"},
          {"turn_start_rejected", "B", "{}"},
          {"user_message", "C", R"({"text":"never started"})"},
          {"turn_completed", "A", "{}"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto meta = store_->create_session("checkpoints");
        ASSERT_TRUE(meta.has_value());
        const std::string id = meta->session_id;
        {
            std::ofstream out(session_test::journal_of(root_.path(), id), std::ios::trunc);
            // The number is the place in the list plus one, raw lines included: in the
            // damaged-checkpoint case the raw lines stand at places 3 and 5 and carry those
            // numbers in their text.
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                const Line& line = c.lines[i];
                if (line[0] == "raw:") {
                    out << line[2] << "\n";
                    continue;
                }
                SessionEvent event{.seq_num = i + 1,
                                   .format_version = 1,
                                   .event_kind = line[0],
                                   .session_id = id,
                                   .turn_id = line[1],
                                   .timestamp = 0,
                                   .payload = parse_json(line[2])};
                out << json::write_compact(event) << "\n";
            }
        }
        // Read ahead by the recovery itself, by a reading made before it
        // (as a start's submission check makes it), and by one made before
        // a line was appended.
        for (const int variant : {0, 1, 2}) {
            // The variants run on one journal in turn. Variant 0 closes a turn left open, as in
            // the case that ends with a checkpoint, so the later ones find it closed; variant 2
            // adds a line of its own.
            SCOPED_TRACE(variant);
            testing::internal::CaptureStderr();
            std::optional<session::RecoveryReading> ahead;
            if (variant > 0) {
                auto read = session::read_ahead_for_recovery(*store_, id, strict_reading_of_lines_naming(R"("A")"));
                ASSERT_TRUE(read.has_value()) << read.error().to_string();
                ahead = std::move(*read);
            }
            // Appended after the reading was made, so the reading does not hold it. The restore
            // has to take in what the journal gained since; the check on the last block below
            // shows that it did.
            if (variant == 2) {
                ASSERT_TRUE(store_->append_routine_event(id, "assistant_response", "A",
                                                         parse_json(R"({"text":"appended"})")));
            }
            auto recovered = session::recover_session_context(*store_, id, std::nullopt, ahead ? &*ahead : nullptr);
            // Loaded after the restore, so that a closing event the restore appended is part of
            // the reference too.
            auto whole = store_->load_events(id);
            (void)testing::internal::GetCapturedStderr();
            ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
            ASSERT_TRUE(whole.has_value());
            Blocks seen;
            for (const ContextBlock& b : recovered->context.blocks) seen.push_back(describe(b));
            Blocks replayed;
            for (const ContextBlock& b : session::rebuild_context(whole->events, std::nullopt).context.blocks) {
                replayed.push_back(describe(b));
            }
            EXPECT_EQ(seen, replayed);
            if (variant == 2) {
                EXPECT_EQ(seen.back(), "assistant: appended");
            }
            if (ahead) {
                // The restore used up the reading; a second one with it
                // still restores what the whole journal holds.
                testing::internal::CaptureStderr();
                auto again = session::recover_session_context(*store_, id, std::nullopt, &*ahead);
                (void)testing::internal::GetCapturedStderr();
                ASSERT_TRUE(again.has_value()) << again.error().to_string();
                Blocks seen_again;
                for (const ContextBlock& b : again->context.blocks) seen_again.push_back(describe(b));
                EXPECT_EQ(seen_again, replayed);
            }
        }
    }
}

}  // namespace

// The store reads the journal twice, keeping little of it; what it rebuilds
// is what replaying the whole journal rebuilds, and a damaged line is warned
// about once.
TEST_F(SessionRecoveryStoreTest, RecoveredContextIsTheWholeJournalReplayedAndWarnsOnce) {
    append("turn_started", "A");
    append("user_message", "A", R"({"text":"first"})");
    append("steer_accepted", "A", R"({"steer_id":"s1","instruction":"use tabs"})");
    append("steer_accepted", "A", R"({"steer_id":"s2","instruction":"lost"})");
    append("context_compacted", "A",
           R"({"context_blocks":[{"UserMessage":{"content":"summary"}},{"AssistantResponse":{"text":"so far"}}]})");
    append("context_compacted", "A", R"({"context_blocks":{"not":"blocks"}})");
    {
        std::ofstream out(session_test::journal_of(root_.path(), id_), std::ios::app);
        out << "{\"damaged\":\n";
    }
    append("assistant_response", "A", R"({"text":"ok"})");
    append("turn_completed", "A");
    // B is rejected after its message and C is left open. B's text is dropped, C's is kept, and
    // recovery closes C, which makes the status Interrupted.
    append("turn_started", "B");
    append("user_message", "B", R"({"text":"refused"})");
    append("turn_start_rejected", "B");
    append("steer_delivery_failed", "A", R"({"steer_id":"s2"})");
    append("turn_started", "C");
    append("user_message", "C", R"({"text":"left open"})");

    testing::internal::CaptureStderr();
    auto recovered = session::recover_session_context(*store_, id_, std::nullopt);
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    EXPECT_EQ(status(), records::SessionStatus::Interrupted);

    // Read after the restore, so its last event is the one that closes C.
    auto whole = store_->load_events(id_);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->warnings.size(), 1u);
    EXPECT_EQ(whole->events.back().event_kind, "turn_interrupted");
    const session::RecoveredContext expected = session::rebuild_context(whole->events, std::nullopt);
    Blocks seen;
    for (const ContextBlock& b : recovered->context.blocks) seen.push_back(describe(b));
    EXPECT_EQ(seen, (Blocks{"user: summary", "assistant: so far", "user: Steering instruction: use tabs",
                            "assistant: ok", "user: left open"}));
    Blocks replayed;
    for (const ContextBlock& b : expected.context.blocks) replayed.push_back(describe(b));
    EXPECT_EQ(seen, replayed);
    EXPECT_EQ(recovered->malformed_checkpoints, expected.malformed_checkpoints);
    ASSERT_EQ(recovered->malformed_checkpoints.size(), 1u);

    std::size_t count = 0;
    for (std::size_t at = warned.find(whole->warnings[0]); at != std::string::npos;
         at = warned.find(whole->warnings[0], at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << warned;
}

namespace {

// The content of one tool result, as a journal line may hold it.
struct HeldContent {
    std::string_view name;
    std::string text;
};

std::vector<HeldContent> tool_contents() {
    std::string large;
    // The 4,000 lines hold quotes, a tab, a backslash and a line feed each, so escapes are spread
    // through the text. It comes to 114,890 characters before escaping.
    for (int line = 0; line < 4'000; ++line) large += "line " + std::to_string(line) + " of \"quoted\" text\t\\\n";
    // The spellings stray from the compact form in different ways: 100.0e0 and 1E2 are one number
    // written twice, the integers include both ends of the 64-bit ranges, and escapes, spaces and
    // key order vary the text and its layout.
    return {
        {"null", "null"},
        {"literals", R"([true,false,null])"},
        {"integers", R"([0,-0,7,-12,18446744073709551615,-9223372036854775808])"},
        {"floats", R"([0.1,1.5e-07,1e+16,-2.5,1.0,100.0e0,1E2,0.000001])"},
        {"escapes", R"("q\" b\\ s\/ \b\f\n\r\t \u0001\u001f\u007f")"},
        {"unicode", "\"\u00e9 \u6f22\u5b57 \U0001F600 \\u00e9 \\ud83d\\ude00 \\u2028\""},
        {"nested, keys out of order, spaced", R"({ "z": {"b": [ {}, [], "" ], "a": null}, "a": [1, {"y": 2, "x": 3}] })"},
        {"empty", R"({})"},
        {"large text", R"({"content":)" + json::write_compact(json::Value(large)) + R"(,"path":"f.txt"})"},
    };
}

// What a restore gave, with the session's id written as "ID" so that twin
// sessions compare.
struct Restored {
    // Unset after a failure; an empty list means a restore that succeeded and gave no blocks. The
    // two must not compare equal.
    std::optional<Blocks> blocks;
    std::vector<std::uint64_t> malformed;
    std::string error;
    std::vector<std::string> warnings;  // the lines written to standard error

    friend bool operator==(const Restored&, const Restored&) = default;
};

using session_test::without_id;

// Restores once and folds success, failure and warnings into one comparable value. With a cache it
// calls the overload that may go on from the last reading; without one it reads the journal anew,
// and that result is what the cached one is held against.
Restored restore(session::SessionStore& store, const std::string& id, session::RecoveryCache* cache) {
    testing::internal::CaptureStderr();
    auto recovered = cache != nullptr ? session::recover_session_context(store, id, std::nullopt, *cache)
                                      : session::recover_session_context(store, id, std::nullopt);
    const std::string written = testing::internal::GetCapturedStderr();
    Restored out;
    // Splits the captured text at line feeds and keeps a last line without one. For "ab", a line
    // feed and "cd", the second search finds nothing, so the end becomes the size, 5; the next
    // start, 6, lies past the text and ends the loop.
    for (std::size_t at = 0; at < written.size();) {
        const std::size_t end = std::min(written.find('\n', at), written.size());
        const std::string line = written.substr(at, end - at);
        // Other output is left out here, so twins are compared by their warnings alone.
        if (line.starts_with("Warning:")) out.warnings.push_back(without_id(line, id));
        at = end + 1;
    }
    if (!recovered) {
        out.error = without_id(recovered.error().to_string(), id);
        return out;
    }
    out.blocks.emplace();
    for (const ContextBlock& b : recovered->context.blocks) out.blocks->push_back(describe(b));
    out.malformed = recovered->malformed_checkpoints;
    return out;
}

}  // namespace

// A restored tool result is held as its compact text, and every text the
// context gives of it (block and context compact text, request body,
// journal payload) is byte for byte what its value gives, however the
// journal line spelled it.
TEST_F(SessionRecoveryStoreTest, ToolResultsHeldAsTextWriteWhatTheirValuesWrite) {
    const std::vector<HeldContent> contents = tool_contents();
    std::vector<records::SingleToolObservation> expected;
    {
        std::ofstream out(session_test::journal_of(root_.path(), id_), std::ios::app);
        std::uint64_t seq = 1;
        for (const HeldContent& c : contents) {
            // The members stand in alphabetical order and the content goes in as spelled, so the
            // spelling of the content is what varies from case to case.
            const std::string observations = R"([{"call_id":"c","content":)" + c.text +
                                             R"(,"content_hash":null,"is_error":false,"tool_name":"t"}])";
            out << test_support::journal_line(
                       {.seq_num = seq++,
                        .event_kind = "tool_exchange",
                        .session_id = id_,
                        .timestamp = 0,
                        .payload = R"({"assistant_calls":[{"arguments":"{}","id":"c","name":"t"}],"observations":)" +
                                   observations + "}"})
                << "\n";
            // The same observation, parsed from the same text, keeps its content as a value. It is
            // the reference for the restored one, which holds text.
            auto read = json::read<std::vector<records::SingleToolObservation>>(parse_json(observations));
            ASSERT_TRUE(read.has_value()) << c.name;
            ASSERT_FALSE(read->front().content.held_as_text());
            expected.push_back(std::move(read->front()));
        }
    }
    auto recovered = session::recover_session_context(*store_, id_, std::nullopt);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    ASSERT_EQ(recovered->context.blocks.size(), contents.size());

    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(contents[i].name);
        const ContextBlock& restored = recovered->context.blocks[i];
        const auto& exchange = std::get<ContextBlock::ToolExchange>(restored.kind);
        ASSERT_EQ(exchange.observations.size(), 1u);
        const records::ToolContent& held = exchange.observations[0].content;
        EXPECT_TRUE(held.held_as_text());
        const records::ToolContent& tree = expected[i].content;

        // A copy that differs from the restored block in one thing, how the content is held. A
        // difference in the written texts then comes from that.
        ContextBlock as_tree = restored;
        std::get<ContextBlock::ToolExchange>(as_tree.kind).observations[0] = expected[i];
        EXPECT_EQ(restored.serialize(), as_tree.serialize());
        records::AgentContext one_tree = recovered->context;
        one_tree.blocks = {as_tree};
        records::AgentContext one_text = recovered->context;
        one_text.blocks = {restored};
        EXPECT_EQ(one_text.serialize(), one_tree.serialize());
        json::Writer text_body;
        json::Writer tree_body;
        providers::write_chat_request_body(text_body, json::Object{{"model", "m"}}, one_text, nullptr);
        providers::write_chat_request_body(tree_body, json::Object{{"model", "m"}}, one_tree, nullptr);
        EXPECT_EQ(text_body.text(), tree_body.text());
        EXPECT_EQ(json::write_compact(json::to_value(exchange.observations)),
                  json::write_compact(json::to_value(std::vector{expected[i]})));
        EXPECT_EQ(json::write_pretty(exchange.observations[0]), json::write_pretty(expected[i]));

        // The held text must parse back to the same value and be in compact spelling, not the
        // journal's: extra spaces or 1E2 would otherwise pass into the outputs as they stand.
        EXPECT_EQ(held.value(), *tree.tree());
        EXPECT_EQ(held.text(), json::write_compact(*tree.tree()));
        EXPECT_EQ(held.compact_size(), tree.compact_size());
        // Equality is tried both ways, since the two sides hold their content differently and each
        // should work on the left.
        EXPECT_EQ(held, tree);
        EXPECT_EQ(tree, held);
        EXPECT_EQ(exchange.observations[0], expected[i]);
    }
}

// A restored result may be kept where its line lies in the journal. What
// the store does to a journal afterwards (appending to it, setting aside a
// torn tail) leaves every restored result readable and as it was.
TEST_F(SessionRecoveryStoreTest, RestoredResultsOutliveTheJournalGrowingAndItsTornTailSetAside) {
    std::vector<std::string> written;
    // Six results of 5, 3,005, 6,005 and so on up to 15,005 repeated letters, with a different
    // letter for each, so a result read from a wrong place would not match.
    for (std::size_t i = 0; i < 6; ++i) {
        // Results of a few bytes to several pages, one spanning page edges.
        std::string text(i * 3000 + 5, static_cast<char>('a' + i));
        text += "\n\"quoted\"";
        const std::string content = json::write_compact(json::Value(json::Object{{"content", text}}));
        append("tool_exchange", std::nullopt,
               R"({"assistant_calls":[{"arguments":"{}","id":"c","name":"t"}],"observations":[{"call_id":"c","content":)" +
                   content + R"(,"content_hash":null,"is_error":false,"tool_name":"t"}]})");
        written.push_back(content);
    }
    auto recovered = session::recover_session_context(*store_, id_, std::nullopt);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    ASSERT_EQ(recovered->context.blocks.size(), written.size());

    // From here on the journal changes while the recovered context stays alive. A result that
    // refers to the file's bytes must still find them when the file grows and when its tail is set
    // aside.
    append("user_message", std::nullopt, R"({"text":"later"})");
    {
        std::ofstream out(session_test::journal_of(root_.path(), id_), std::ios::app);
        // Cut off inside the kind and without a line feed, which makes it a torn tail and not a
        // damaged line.
        out << R"({"seq_num":99,"format_version":1,"event_kind":"tool_ex)";
    }
    auto aside = store_->set_aside_torn_tail(id_);
    ASSERT_TRUE(aside.has_value()) << aside.error().to_string();
    // The result has two layers: the call succeeded, and there was a tail to set aside. Without
    // this second check the test could pass with nothing taken from the file.
    ASSERT_TRUE(aside->has_value());

    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto& exchange = std::get<ContextBlock::ToolExchange>(recovered->context.blocks[i].kind);
        ASSERT_EQ(exchange.observations.size(), 1u);
        EXPECT_EQ(exchange.observations[0].content.text(), written[i]);
        EXPECT_EQ(exchange.observations[0].content.value(), parse_json(written[i]));
    }
}

// However a tool exchange's line lays out its payload, the restored results
// are what the payload's value holds: the member a repeated key leaves, a
// result written otherwise than the writer writes it, nesting up to and
// past the reader's limit.
TEST_F(SessionRecoveryStoreTest, ToolExchangeLinesOfEveryShapeRestoreWhatTheirPayloadsHold) {
    // The content members go in as written, so a case can give the content key twice or put spaces
    // around its colon, which a helper taking a parsed value could not express.
    const auto observation = [](std::string_view id, std::string_view content_members) {
        return R"({"call_id":")" + std::string(id) + R"(",)" + std::string(content_members) +
               R"(,"content_hash":null,"is_error":false,"tool_name":"t"})";
    };
    const auto payload = [](std::string_view observations) {
        return R"({"assistant_calls":[{"arguments":"{}","id":"a","name":"t"}],"observations":)" +
               std::string(observations) + "}";
    };
    // For a depth of 2 this gives [[]], arrays within arrays with nothing in the innermost.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string_view name;
        std::string payload;
    };
    // Four containers enclose a content: the record, its payload, the list and the observation.
    // With 123 arrays inside that makes 127 levels, which the reader takes; 124 make 128, which it
    // refuses. Repeated keys appear at two depths, observations and content, where a scan could
    // settle on the wrong member.
    const std::vector<Case> cases = {
        {"writer's form", payload("[" + observation("a", R"("content":{"k":"v\n\u0001","n":[1,-2]})") + "," +
                                  observation("b", R"("content":"two")") + "]")},
        {"content twice, the last a float",
         payload("[" + observation("a", R"("content":"first","content":1.5)") + "]")},
        {"content twice, the last in the writer's form",
         payload("[" + observation("a", R"("content":1.5,"content":"second")") + "]")},
        {"content twice, both in the writer's form",
         payload("[" + observation("a", R"("content":"first","content":"second")") + "]")},
        {"observations twice", R"({"assistant_calls":[{"arguments":"{}","id":"a","name":"t"}],"observations":[)" +
                                   observation("a", R"("content":"old")") + R"(],"observations":[)" +
                                   observation("a", R"("content":"new")") + "]}"},
        {"observations twice, the last not an array",
         R"({"assistant_calls":[],"observations":[)" + observation("a", R"("content":"old")") +
             R"(],"observations":{}})"},
        {"an element that is not an object", payload("[1," + observation("a", R"("content":"x")") + "]")},
        {"spaced content", payload("[" + observation("a", R"("content" : { "b":1, "a":[ 2 ] } )") + "]")},
        {"unsorted content", payload("[" + observation("a", R"("content":{"b":1,"a":2})") + "]")},
        {"escapes the writer writes otherwise", payload("[" + observation("a", R"("content":"\/\u0041\u000A")") + "]")},
        {"nested as deep as the reader goes", payload("[" + observation("a", R"("content":)" + nested(123)) + "]")},
        {"nested past it", payload("[" + observation("a", R"("content":)" + nested(124)) + "]")},
        {"observations before the calls",
         R"({"observations":[)" + observation("a", R"("content":"x")") +
             R"(],"assistant_calls":[{"arguments":"{}","id":"a","name":"t"}]})"},
    };
    std::vector<std::string> lines;
    std::uint64_t seq = 1;
    for (const Case& c : cases) {
        lines.push_back(test_support::journal_line(
            {.seq_num = seq++, .event_kind = "tool_exchange", .session_id = id_, .timestamp = 0, .payload = c.payload}));
    }
    // A line that gives its payload before its kind.
    lines.push_back(R"({"payload":)" + cases[0].payload + R"(,"seq_num":)" + std::to_string(seq++) +
                    R"(,"format_version":1,"event_kind":"tool_exchange","session_id":")" + id_ +
                    R"(","timestamp":0})");
    {
        std::ofstream out(session_test::journal_of(root_.path(), id_), std::ios::app);
        for (const std::string& line : lines) out << line << '\n';
    }
    // What each line's record holds, read whole.
    std::vector<std::string_view> names;
    // The loop below builds the reference without recovery code: it parses each line whole and
    // applies the conditions for an exchange one by one. The names grow along with this list, so
    // one index serves both.
    std::vector<std::vector<records::SingleToolObservation>> expected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto event = json::parse<SessionEvent>(lines[i]);
        if (!event) continue;  // a line the reader refuses restores nothing
        const json::Value* calls = event->payload.find("assistant_calls");
        const json::Value* observations = event->payload.find("observations");
        if (calls == nullptr || observations == nullptr) continue;
        if (!json::read<std::vector<records::AssistantToolCall>>(*calls)) continue;
        auto read = json::read<std::vector<records::SingleToolObservation>>(*observations);
        if (!read) continue;
        names.push_back(i < cases.size() ? cases[i].name : "payload before kind");
        expected.push_back(std::move(*read));
    }
    // Fourteen lines, the thirteen cases and the one with its payload first, lose three: the last
    // observations not an array, the element that is not an object, and the nesting past the
    // limit. That leaves 11, which is 13 less 2.
    EXPECT_EQ(names.size(), cases.size() - 2);

    testing::internal::CaptureStderr();
    auto recovered = session::recover_session_context(*store_, id_, std::nullopt);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    ASSERT_EQ(recovered->context.blocks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const auto& exchange = std::get<ContextBlock::ToolExchange>(recovered->context.blocks[i].kind);
        ASSERT_EQ(exchange.observations.size(), expected[i].size());
        for (std::size_t k = 0; k < expected[i].size(); ++k) {
            const records::ToolContent& held = exchange.observations[k].content;
            EXPECT_TRUE(held.held_as_text());
            EXPECT_EQ(held.text(), json::write_compact(*expected[i][k].content.tree()));
            EXPECT_EQ(exchange.observations[k], expected[i][k]);
        }
    }
}

// A restore that goes on from what the last one read gives what a whole
// reading of the same journal gives, blocks, warnings and failures alike,
// whatever happened to the journal in between: the twin session's journal
// gets the same changes and is restored without a cache.
TEST_F(SessionRecoveryStoreTest, RestoringFromTheLastReadingIsRestoringFromTheWholeJournal) {
    using session_test::JournalChange;
    struct Case {
        std::string name;
        std::vector<JournalChange> changes;  // each followed by a restore of both sessions
    };
    const std::vector<Case> cases = {
        {"appended whole lines", {JournalChange::Appended, JournalChange::Appended}},
        {"torn tail, then completed",
         {JournalChange::TornTail, JournalChange::TailCompleted, JournalChange::Appended}},
        {"damaged line appended", {JournalChange::Damaged, JournalChange::Appended}},
        {"line that is not UTF-8 appended", {JournalChange::NotUtf8}},
        {"file replaced", {JournalChange::Replaced, JournalChange::Appended}},
        {"truncated", {JournalChange::Truncated, JournalChange::Appended}},
        {"rewritten in place, same size", {JournalChange::RewrittenInPlace, JournalChange::Appended}},
        {"checkpoint appended", {JournalChange::Checkpoint, JournalChange::Appended}},
        {"earlier steering failed", {JournalChange::Appended, JournalChange::SteeringFailed}},
        {"earlier turn withdrawn", {JournalChange::Appended, JournalChange::FirstTurnWithdrawn}},
        {"turn left open", {JournalChange::TurnLeftOpen, JournalChange::Appended}},
        {"turn id written with an escape", {JournalChange::EscapedTurnId, JournalChange::Appended}},
    };
    // Standing still, the clock never lets a stamp settle: a rewrite that
    // leaves the size and the modification time as they were must still
    // be noticed.
    session_test::ManualClock clock;
    store_->set_clock_for_testing(&clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two sessions get the same history, and each change is applied to both. They differ in
        // their ids, which is why restore rewrites the id before results are compared.
        auto cached_meta = store_->create_session("cached");
        auto whole_meta = store_->create_session("whole");
        ASSERT_TRUE(cached_meta && whole_meta);
        const std::string cached = cached_meta->session_id;
        const std::string whole = whole_meta->session_id;
        const auto cached_journal = session_test::journal_of(root_.path(), cached);
        const auto whole_journal = session_test::journal_of(root_.path(), whole);
        session_test::write_journal(cached_journal, session_test::first_turn(cached));
        session_test::write_journal(whole_journal, session_test::first_turn(whole));

        session::RecoveryCache cache;
        // The first restore starts with an empty cache. It has to equal the plain one before later
        // differences can be put down to going on from the cache.
        EXPECT_EQ(restore(*store_, cached, &cache), restore(*store_, whole, nullptr));
        int n = 0;
        for (const JournalChange change : c.changes) {
            SCOPED_TRACE(static_cast<int>(change));
            session_test::change_journal(cached_journal, cached, change, n);
            session_test::change_journal(whole_journal, whole, change, n);
            ++n;
            // A restore may append a closing event to its own journal. Since the twin is restored
            // after the same change, the two journals stay in step for the next one.
            const Restored went_on = restore(*store_, cached, &cache);
            EXPECT_EQ(went_on, restore(*store_, whole, nullptr));
            // Agreement alone would also hold if both restores failed. Apart from the line that is
            // not UTF-8, a change must leave a journal that can be restored.
            EXPECT_TRUE(went_on.error.empty() || change == JournalChange::NotUtf8) << went_on.error;
        }
    }
    // The clock is local to this test while the store belongs to the fixture and outlives it, so
    // the pointer must be taken back first.
    store_->set_clock_for_testing(nullptr);
}

namespace {

// A line of a journal: its kind, turn (none when empty) and payload, written
// by the record writer. The text of a "raw:" line is its payload, with "ID"
// and "SEQ" standing for the session's id and the line's number; a "torn:"
// line is written so too, without its line feed.
struct Line {
    std::string kind;
    std::string turn;
    std::string payload;
};

std::string replaced(std::string text, std::string_view from, const std::string& to) {
    // Goes on after the text just put in, so an inserted text that contains the searched one is
    // not replaced again. With SEQ searched and 7 put in, "SEQ,SEQ" becomes "7,7" in two steps.
    // The searched text must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Appends `lines` to the session's journal, the first numbered `seq`.
void append_lines(const std::filesystem::path& journal, const std::string& id, const std::vector<Line>& lines,
                  std::uint64_t seq) {
    std::ofstream out(journal, std::ios::app | std::ios::binary);
    for (const Line& line : lines) {
        if (line.kind == "raw:" || line.kind == "torn:") {
            // SEQ is replaced first: the digits put in cannot contain ID, and the session id goes
            // in last, so it is not searched for SEQ.
            out << replaced(replaced(line.payload, "SEQ", std::to_string(seq)), "ID", id);
            // A torn line leaves the file without a final line feed. It belongs last in a list, as
            // a line after it would be joined to it.
            if (line.kind == "raw:") out << '\n';
        } else {
            out << test_support::journal_line({.seq_num = seq,
                                               .event_kind = line.kind,
                                               .session_id = id,
                                               .turn_id = line.turn.empty() ? std::nullopt
                                                                            : std::optional<std::string_view>(line.turn),
                                               .timestamp = 0,
                                               .payload = line.payload})
                << '\n';
        }
        ++seq;
    }
}

// Whether `text` lies in a mapping of the file at `path`.
bool lies_in_view_of(const std::filesystem::path& path, const char* text) {
    // The kernel lists mappings under the resolved path, so links in the path must be followed
    // before the names can match.
    const std::string file = std::filesystem::canonical(path).string();
    const auto address = reinterpret_cast<std::uintptr_t>(text);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // The path is the last field of a line. The leading space keeps a longer path that ends
        // the same way from matching.
        if (!line.ends_with(" " + file)) continue;
        // For a line that starts "7f10-7f30 r--p", the dash is at 4 and the space at 9, so the
        // start is the first 4 characters and the end the 9 - 4 - 1 = 4 after the dash, both read
        // as hexadecimal.
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        const std::uintptr_t begin = std::stoull(line.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        // The end address lies outside the mapping, hence the half-open test. A file can be mapped
        // in more than one range, so the loop goes on after a miss.
        if (address >= begin && address < end) return true;
    }
    return false;
}

// All a restore gives and leaves, with the session's id written as "ID".
struct RestoreOutcome {
    std::optional<records::AgentContext> context;
    Blocks blocks;
    std::vector<std::uint64_t> malformed;
    std::string error;
    // Every line written to standard error, a log line without its time.
    std::vector<std::string> written;
    // Of each tool result restored: whether it is shared from the journal's view.
    std::vector<bool> results_in_view;
    // Of each journal line afterwards: its number, kind and turn.
    std::vector<std::string> journal;
    // Whether the check's reading still held its replay when the lines
    // between were appended.
    bool replayed_along = false;
};

}  // namespace

// A restore after a turn's submission check takes the context replayed
// along the check's reading, unless that met a checkpoint. Whatever the
// journal holds, and whatever is appended between the check and the
// restore, it gives what a restore replaying in a reading of its own gives:
// the same context, its tool results shared from the journal alike, the
// same warnings in the same order, the same failure, the same closing event.
TEST_F(SessionRecoveryStoreTest, ReplayingAlongTheCheckRestoresWhatReplayingAfterItRestores) {
    // Two results in one exchange: the first content is spelled compactly, the second has spaces
    // in it, so they may end up held in different places. Both ways of restoring must treat each
    // alike.
    const std::string tools =
        R"({"assistant_calls":[{"arguments":"{}","id":"c1","name":"read_file"},{"arguments":"{}","id":"c2","name":"grep"}],)"
        R"("observations":[{"call_id":"c1","tool_name":"read_file","content":{"k":"v","n":[1,2]},"is_error":false,"content_hash":null},)"
        R"({"call_id":"c2","tool_name":"grep","content":{ "spaced" : true },"is_error":true,"content_hash":null}]})";
    const std::string summary = R"({"context_blocks":[{"UserMessage":{"content":"summary"}}]})";
    // This helper and the two after it paste their arguments into JSON without escaping, so they
    // suit plain words without quotes or backslashes.
    const auto text = [](std::string_view said) { return R"({"text":")" + std::string(said) + R"("})"; };
    const auto steer = [](std::string_view id, std::string_view instruction) {
        return R"({"steer_id":")" + std::string(id) + R"(","instruction":")" + std::string(instruction) + R"("})";
    };
    const auto steer_id = [](std::string_view id) { return R"({"steer_id":")" + std::string(id) + R"("})"; };
    // This line and the four after it break off inside an object but end with a line feed, so each
    // leaves the next line readable. Together they show a context kind, a turn kind, a steering
    // kind, no kind, and a kind that recovery does not read.
    const Line damaged_context{"raw:", "", R"({"seq_num":SEQ,"format_version":1,"event_kind":"assistant_response","payload":{"text":)"};
    const Line damaged_turn_end{"raw:", "", R"({"seq_num":SEQ,"format_version":1,"event_kind":"turn_completed","session_id":)"};
    const Line damaged_steering{"raw:", "", R"({"seq_num":SEQ,"format_version":1,"event_kind":"steer_accepted","payload":)"};
    const Line damaged_unknown_kind{"raw:", "", R"({"damaged":)"};
    const Line damaged_unread_kind{"raw:", "", R"({"seq_num":SEQ,"format_version":1,"event_kind":"tool_started",)"};
    // Complete in form; the byte FF, which cannot occur in UTF-8, is what is wrong with it. Such a
    // line can make a restore fail instead of being warned about, so it matters whether a reading
    // looks at it.
    const Line context_not_utf8{
        "raw:", "", "{\"seq_num\":SEQ,\"format_version\":1,\"event_kind\":\"assistant_response\",\"session_id\":\"ID\","
                    "\"turn_id\":\"B\",\"timestamp\":0,\"payload\":{\"text\":\"\xff\"}}"};
    const Line turn_end_not_utf8{
        "raw:", "", "{\"seq_num\":SEQ,\"format_version\":1,\"event_kind\":\"turn_completed\",\"session_id\":\"ID\","
                    "\"turn_id\":\"B\",\"timestamp\":0,\"payload\":{\"x\":\"\xfe\"}}"};
    const Line checkpoint_kind_late{
        "raw:", "", R"({"payload":{"context_blocks":[{"AssistantResponse":{"text":"late kind"}}]},"seq_num":SEQ,)"
                    R"("format_version":1,"event_kind":"context_compacted","session_id":"ID","timestamp":0})"};
    const Line user_kind_late{
        "raw:", "", R"({"payload":{"text":"kind given late"},"seq_num":SEQ,"format_version":1,)"
                    R"("event_kind":"user_message","session_id":"ID","turn_id":"B","timestamp":0})"};

    struct Case {
        std::string name;
        std::vector<Line> lines;
        std::vector<Line> between;  // appended after the check
        // Whether the check's reading replays the context along: until it
        // meets a checkpoint or a context line that is not UTF-8.
        bool replayed_along = true;
    };
    // Cases that leave out the last member expect the replay to run along. Lines appended between
    // do not change that, not even a checkpoint, because the flag is taken before them. A turn
    // line that is not UTF-8 leaves the replay going, while a context line of that sort ends it.
    std::vector<Case> cases = {
        {"no checkpoint, a turn left open",
         {{"turn_started", "A", "{}"},
          {"user_message", "A", text("hi")},
          {"assistant_response", "A", text("hello")},
          {"tool_exchange", "A", tools},
          {"assistant_message", "A", text("done")},
          {"turn_completed", "A", "{}"},
          {"turn_started", "B", "{}"},
          {"user_message", "B", text("again")}},
         {}},
        {"turns started later, withdrawn, started again",
         {{"user_message", "C", text("before its start")},
          {"turn_started", "C", "{}"},
          {"turn_completed", "C", "{}"},
          {"turn_started", "D", "{}"},
          {"user_message", "D", text("withdrawn")},
          {"turn_start_rejected", "D", "{}"},
          {"turn_started", "E", "{}"},
          {"user_message", "E", text("first try")},
          {"turn_start_rejected", "E", "{}"},
          {"turn_started", "E", "{}"},
          {"user_message", "E", text("second try")},
          {"turn_completed", "E", "{}"},
          {"user_message", "", text("no turn")},
          {"user_message", "F", text("never started")},
          {"user_message", "C", R"({"other":1})"}},
         {}},
        {"steering",
         {{"turn_started", "A", "{}"},
          {"steer_accepted", "A", steer("s1", "applied")},
          {"steer_applied", "A", steer_id("s1")},
          {"steer_accepted", "A", steer("s2", "fails later")},
          {"steer_accepted", "A", steer("s3", "first")},
          {"assistant_response", "A", text("between")},
          {"steer_accepted", "A", steer("s3", "changed")},
          {"steer_delivery_failed", "A", steer_id("s2")},
          {"steer_accepted", "A", steer_id("s4")},
          {"steer_accepted", "A", R"({"instruction":"no id"})"},
          {"steer_accepted", "A", steer("s5", "   ")},
          {"steer_accepted", "A", steer("s1", "applied, said again")},
          {"turn_completed", "A", "{}"}},
         {}},
        {"a full checkpoint",
         {{"turn_started", "A", "{}"},
          {"user_message", "A", text("hi")},
          {"steer_accepted", "A", steer("s1", "kept")},
          {"context_compacted", "A", summary},
          {"assistant_response", "A", text("after")},
          {"turn_completed", "A", "{}"}},
         {},
         false},
        {"a checkpoint first",
         {{"context_compacted", "A", summary}, {"turn_started", "A", "{}"}, {"user_message", "A", text("hi")}},
         {},
         false},
        {"a legacy summary",
         {{"turn_started", "A", "{}"},
          {"user_message", "A", text("hi")},
          {"context_compacted", "A", R"({"summary":"old form"})"},
          {"assistant_response", "A", text("after")}},
         {},
         false},
        {"a malformed checkpoint last",
         {{"turn_started", "A", "{}"},
          {"user_message", "A", text("hi")},
          {"tool_exchange", "A", tools},
          {"context_compacted", "A", R"({"context_blocks":{"not":"blocks"}})"},
          {"assistant_response", "A", text("after")}},
         {},
         false},
        {"a checkpoint that replaces nothing",
         {{"user_message", "", text("hi")}, {"context_compacted", "A", R"({"other":1})"}}, {},
         false},
        {"a checkpoint whose kind shows late",
         {{"turn_started", "A", "{}"}, {"user_message", "A", text("hi")}, checkpoint_kind_late,
          {"assistant_response", "A", text("after")}},
         {},
         false},
        {"a user message whose kind shows late",
         {{"turn_started", "B", "{}"}, user_kind_late, {"assistant_response", "B", text("after")}}, {}},
        {"damaged lines",
         {{"turn_started", "A", "{}"},
          damaged_context,
          {"user_message", "A", text("hi")},
          damaged_turn_end,
          damaged_steering,
          damaged_unknown_kind,
          damaged_unread_kind,
          damaged_context,
          {"turn_completed", "A", "{}"}},
         {}},
        {"damaged lines about a checkpoint",
         {damaged_context, damaged_turn_end, {"context_compacted", "A", summary}, damaged_context, damaged_turn_end},
         {},
         false},
        {"a context line not UTF-8",
         {{"turn_started", "A", "{}"}, damaged_context, context_not_utf8, damaged_turn_end, damaged_context},
         {},
         false},
        {"a turn line not UTF-8",
         {{"turn_started", "A", "{}"}, damaged_context, turn_end_not_utf8, damaged_turn_end},
         {}},
        {"a context line not UTF-8 before a checkpoint",
         {context_not_utf8, {"context_compacted", "A", summary}, {"user_message", "", text("after")}},
         {},
         false},
        {"a torn context line last",
         {{"turn_started", "A", "{}"},
          {"user_message", "A", text("hi")},
          {"torn:", "", R"({"seq_num":SEQ,"format_version":1,"event_kind":"assistant_response","session_id":"ID")"}},
         {}},
        {"lines appended after the check",
         {{"turn_started", "A", "{}"},
          {"user_message", "A", text("hi")},
          {"steer_accepted", "A", steer("s1", "fails after the check")},
          {"steer_accepted", "A", steer("s2", "said first")},
          {"turn_started", "B", "{}"},
          {"user_message", "B", text("withdrawn after the check")},
          damaged_context},
         {{"turn_start_rejected", "B", "{}"},
          {"steer_delivery_failed", "A", steer_id("s1")},
          {"steer_accepted", "A", steer("s2", "said again")},
          damaged_turn_end,
          damaged_context,
          {"assistant_response", "A", text("later")},
          {"user_message", "C", text("started after")},
          {"turn_started", "C", "{}"}}},
        {"a checkpoint appended after the check",
         {{"turn_started", "A", "{}"}, {"user_message", "A", text("hi")}, damaged_context},
         {{"context_compacted", "A", summary}, damaged_context, {"assistant_response", "A", text("after")}}},
        {"a line not UTF-8 appended after the check",
         {{"turn_started", "A", "{}"}, {"user_message", "A", text("hi")}},
         {damaged_context, context_not_utf8, {"assistant_response", "A", text("after")}}},
    };

    // Long enough for the replay to size its blocks from the part read.
    Case long_journal{"a long journal", {}, {{"user_message", "", text("appended")}}};
    // 1,500 turns of four lines make 6,000 lines and 3,000 blocks, to which the line appended
    // after the check adds one.
    for (int turn = 0; turn < 1500; ++turn) {
        const std::string id = "t" + std::to_string(turn);
        long_journal.lines.push_back({"turn_started", id, "{}"});
        long_journal.lines.push_back({"user_message", id, text("ask " + id)});
        long_journal.lines.push_back({"assistant_response", id, text("answer " + id)});
        long_journal.lines.push_back({"turn_completed", id, "{}"});
    }
    cases.push_back(std::move(long_journal));

    // Runs one session through check, appends and restore and records what came of it. The two
    // calls for a case differ in the last argument alone, so a difference in outcome comes from
    // where the replay was done.
    const auto restore_after_check = [&](const std::string& id, const Case& c, bool along) {
        const std::filesystem::path journal = session_test::journal_of(root_.path(), id);
        append_lines(journal, id, c.lines, 1);
        RestoreOutcome out;
        testing::internal::CaptureStderr();
        auto ahead = session::read_ahead_for_recovery(*store_, id, strict_reading_of_lines_naming(R"("A")"));
        // The lambda returns a value, so ASSERT cannot be used; the failure is recorded and an
        // empty outcome returned. The capture is ended first, because googletest allows one
        // capture of standard error at a time.
        if (!ahead) {
            (void)testing::internal::GetCapturedStderr();
            ADD_FAILURE() << ahead.error().to_string();
            return out;
        }
        // Without it, the restore replays in a reading of its own.
        if (!along) ahead->along.reset();
        // Taken before the restore uses the reading. A replay may be absent or may have been given
        // up, so both are asked.
        out.replayed_along = ahead->along != nullptr && !ahead->along->given_up;
        // Numbering goes on where the first batch stopped: after seven lines the next one is 8.
        append_lines(journal, id, c.between, c.lines.size() + 1);
        auto recovered = session::recover_session_context(*store_, id, std::nullopt, &*ahead);
        const std::string written = testing::internal::GetCapturedStderr();
        for (std::size_t at = 0; at < written.size();) {
            const std::size_t end = std::min(written.find('\n', at), written.size());
            std::string line = written.substr(at, end - at);
            // Log lines open with a bracketed part that holds the time. It is cut together with
            // the space behind it, since the time differs between the two runs.
            if (line.starts_with("[")) line.erase(0, line.find("] ") + 2);
            // Where a torn tail was set aside is named by the time.
            if (const std::size_t torn = line.find(".torn-"); torn != std::string::npos) line.erase(torn);
            out.written.push_back(without_id(line, id));
            at = end + 1;
        }
        if (recovered) {
            for (const ContextBlock& block : recovered->context.blocks) {
                out.blocks.push_back(describe(block));
                if (const auto* exchange = std::get_if<ContextBlock::ToolExchange>(&block.kind)) {
                    for (const records::SingleToolObservation& o : exchange->observations) {
                        // Asked before the context is moved out, while the text is still where the
                        // restore put it. A result held as a value counts as false, and so does a
                        // text copied to the heap, which lies outside the file's mapping.
                        out.results_in_view.push_back(o.content.held_as_text() &&
                                                      lies_in_view_of(journal, o.content.text().data()));
                    }
                }
            }
            out.malformed = recovered->malformed_checkpoints;
            out.context = std::move(recovered->context);
        } else {
            out.error = without_id(recovered.error().to_string(), id);
        }
        testing::internal::CaptureStderr();
        // Read last, to show what the restore left in the journal, such as a closing event. The
        // capture keeps this reading's warnings apart from those of the restore.
        auto lines = store_->load_events(id);
        (void)testing::internal::GetCapturedStderr();
        if (!lines) {
            out.journal.push_back(lines.error().to_string());
            return out;
        }
        for (const SessionEvent& e : lines->events) {
            out.journal.push_back(std::to_string(e.seq_num) + " " + e.event_kind + " " + e.turn_id.value_or(""));
        }
        return out;
    };

    // Set once a case restored a result that lies in the journal's mapping. Without it the
    // comparison of results_in_view could pass with false on both sides throughout.
    bool shared_from_view = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto joined_meta = store_->create_session("joined");
        auto alone_meta = store_->create_session("alone");
        ASSERT_TRUE(joined_meta && alone_meta);
        // The joined session takes the context replayed during the check; the other has that
        // replay removed and must replay afterwards. They are separate sessions because a restore
        // may append to its journal.
        const RestoreOutcome joined = restore_after_check(joined_meta->session_id, c, true);
        const RestoreOutcome alone = restore_after_check(alone_meta->session_id, c, false);
        EXPECT_EQ(joined.blocks, alone.blocks);
        // EXPECT_TRUE keeps whole contexts out of the failure message; the comparison of blocks
        // just above shows a difference in short form.
        EXPECT_TRUE(joined.context == alone.context);
        EXPECT_EQ(joined.malformed, alone.malformed);
        EXPECT_EQ(joined.error, alone.error);
        // The order of the lines counts. The check's pass meets damaged lines of several kinds
        // mixed together, so their warnings must come out in the order that a replay in a separate
        // reading gives.
        EXPECT_EQ(joined.written, alone.written);
        EXPECT_EQ(joined.results_in_view, alone.results_in_view);
        EXPECT_EQ(joined.journal, alone.journal);
        // Makes sure the case took the path it is meant for: the outcomes could agree even if the
        // replay along the check had been given up too early.
        EXPECT_EQ(joined.replayed_along, c.replayed_along);
        shared_from_view = shared_from_view || std::find(joined.results_in_view.begin(),
                                                         joined.results_in_view.end(), true) !=
                                                   joined.results_in_view.end();
    }
    EXPECT_TRUE(shared_from_view);
}

// A restore after the check does not read again the context lines of a
// journal without checkpoints: a line changed in place behind the store
// after the check (which the store never does) is restored as it was read.
TEST_F(SessionRecoveryStoreTest, ARestoreAfterTheCheckReadsNoContextLineAgain) {
    // The turn is complete, so the restore adds no closing event, and there is no checkpoint that
    // would end the replay along the check.
    append("turn_started", "A");
    append("user_message", "A", R"({"text":"as read"})");
    append("turn_completed", "A");
    auto ahead = session::read_ahead_for_recovery(*store_, id_, strict_reading_of_lines_naming(R"("A")"));
    ASSERT_TRUE(ahead.has_value()) << ahead.error().to_string();
    const auto journal = session_test::journal_of(root_.path(), id_);
    const std::string before = session_test::read_file(journal);
    // Both texts have seven characters, so the file keeps its size and its lines keep their
    // places; nothing but those bytes differs.
    const std::string after = replaced(before, "as read", "changed");
    // If the text had not been found, the file would be written back unchanged and the last check
    // would prove nothing.
    ASSERT_NE(after, before);
    session_test::write_file(journal, after);

    auto recovered = session::recover_session_context(*store_, id_, std::nullopt, &*ahead);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    Blocks seen;
    for (const ContextBlock& b : recovered->context.blocks) seen.push_back(describe(b));
    EXPECT_EQ(seen, (Blocks{"user: as read"}));
}
