// The durable prompt queue's record: its JSON form, its metadata and the
// journal events that carry it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "session/queue_records.hpp"
#include "support/json_fixtures.hpp"
#include "unit/session/queue_test_support.hpp"

namespace {

using session::QueuedPromptMetadata;
using session::QueuedPromptRecord;
using session_test::sample_record;
using test_support::parse_json;

// Keys stand in sorted order without spaces, because this text is spliced into expected writer
// output as well as parsed as input. Absent optionals appear as null, not as missing members.
constexpr std::string_view kRequestJson =
    R"({"access_mode":"ask_for_approval","compact_context":false,"max_context_tokens":null,"plan_mode":false,)"
    R"("session_id":"sess-a","turn_id":"turn-1","user_message":"fix the build","workspace_root":null})";
// Adjacent literals join with nothing between them, so the comma that separates two members has to
// sit inside one of the pieces.
constexpr std::string_view kConfigJson =
    R"({"active_provider":"moradel_gateway","custom":{"base_url":"http://127.0.0.1:8080/v1","model":"local",)"
    R"("reasoning_effort":"auto"},"moradel":{"model":"","reasoning_effort":"auto"}})";

// The text is compared byte for byte, both alone and nested in event payloads, so a changed value
// in sample_record() has to be repeated here. Top-level members must stay sorted too, from
// dispatch_failed to session_id.
std::string sample_record_json() {
    return std::string(R"({"dispatch_failed":false,"metadata":{"attachment_labels":["log.txt"],)") +
           R"("display_message":"fix the build","editable_prefix":"fix"},"provider_config":)" + std::string(kConfigJson) +
           R"(,"queue_id":"queue-1","recovery_blocked":false,"request":)" + std::string(kRequestJson) +
           R"(,"sequence":1,"session_id":"sess-a"})";
}

// Folds success and failure into one string so a table row can state either. The exact error
// wording is thereby part of what the tests pin.
std::string read_outcome(std::string_view text) {
    auto read = QueuedPromptRecord::from_value(parse_json(text));
    return read ? "ok" : read.error().to_string();
}

// ---------------------------------------------------------------- record form

TEST(SessionQueueRecord, WrittenWithSortedKeysAndReadBackEqual) {
    const QueuedPromptRecord record = sample_record();
    const std::string text = json::write_compact(record.to_value());
    // Comparing text catches a change in key order or spacing that the round trip below would let
    // through.
    EXPECT_EQ(text, sample_record_json());

    auto back = QueuedPromptRecord::from_value(parse_json(text));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, record);

    // Defaulted members are written too, flags set or not.
    QueuedPromptRecord bare = sample_record();
    // Empties the metadata and sets both flags, the opposite of the sample, so a writer that left
    // out defaults or a reader that ignored the flags would show up.
    bare.metadata = {};
    bare.recovery_blocked = true;
    bare.dispatch_failed = true;
    const std::string bare_text = json::write_compact(bare.to_value());
    EXPECT_TRUE(bare_text.starts_with(
        R"({"dispatch_failed":true,"metadata":{"attachment_labels":[],"display_message":"","editable_prefix":""},)"))
        << bare_text;
    // This member follows provider_config and queue_id in sorted order, beyond the prefix checked
    // above, hence the search.
    EXPECT_NE(bare_text.find(R"("recovery_blocked":true)"), std::string::npos);
    auto bare_back = QueuedPromptRecord::from_value(parse_json(bare_text));
    ASSERT_TRUE(bare_back.has_value());
    EXPECT_EQ(*bare_back, bare);
}

TEST(SessionQueueRecord, ReadingRules) {
    const std::string request = std::string(kRequestJson);
    const std::string config = std::string(kConfigJson);
    // Here request comes before provider_config, against the sorted order, so the object cases
    // also show that reading does not depend on member order. Each row adds its own opening
    // members and closing brace.
    const std::string required_tail = R"("request":)" + request + R"(,"provider_config":)" + config;
    struct Case {
        std::string text;
        std::string outcome;
    };
    // Leaving out metadata or a flag is fine, while an explicit null for one is an error. A row
    // lacking both queue_id and sequence reports queue_id, the earlier one. The array form is
    // positional: queue_id, sequence, session_id, request, provider_config. Five elements suffice
    // because the remaining three have defaults; four leave out provider_config and fail on
    // length.
    const std::vector<Case> cases = {
        {R"({"queue_id":"q","sequence":1,"session_id":"s",)" + required_tail + "}", "ok"},
        {R"({"queue_id":"q","sequence":1,"session_id":"s","extra":[1],)" + required_tail + "}", "ok"},
        {R"({"queue_id":"q","sequence":1,"session_id":"s","metadata":null,)" + required_tail + "}",
         "invalid type: null, expected struct QueuedPromptMetadata"},
        {R"({"queue_id":"q","sequence":1,"session_id":"s","dispatch_failed":null,)" + required_tail + "}",
         "invalid type: null, expected a boolean"},
        {R"({"queue_id":"q","session_id":"s",)" + required_tail + "}", "missing field `sequence`"},
        {R"({"session_id":"s",)" + required_tail + "}", "missing field `queue_id`"},
        {R"({"queue_id":"q","sequence":1,"session_id":"s","request":)" + request + "}",
         "missing field `provider_config`"},
        {R"({"queue_id":"q","sequence":-1,"session_id":"s",)" + required_tail + "}",
         "invalid value: integer `-1`, expected u64"},
        {R"(["q",1,"s",)" + request + "," + config + "]", "ok"},
        {R"(["q",1,"s",)" + request + "]", "invalid length 4, expected struct QueuedPromptRecord with 8 elements"},
        {R"("q")", "invalid type: string \"q\", expected struct QueuedPromptRecord"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;

    auto minimal = QueuedPromptRecord::from_value(
        parse_json(R"({"queue_id":"q","sequence":7,"session_id":"s",)" + required_tail + "}"));
    ASSERT_TRUE(minimal.has_value());
    // An omitted metadata member reads as an empty value; nothing is derived from the request's
    // user_message at this level.
    EXPECT_EQ(minimal->metadata, QueuedPromptMetadata{});
    EXPECT_FALSE(minimal->recovery_blocked);
    EXPECT_FALSE(minimal->dispatch_failed);
    EXPECT_EQ(minimal->sequence, 7u);
}

TEST(SessionQueueRecord, MetadataForms) {
    struct Case {
        std::string_view text;
        std::string outcome;
        QueuedPromptMetadata expected;
    };
    // Positions are display_message, editable_prefix, attachment_labels. Since each has a default,
    // one element is enough, unlike the record's five; a fourth element is refused.
    const std::vector<Case> cases = {
        {R"(["shown"])", "ok", {"shown", "", {}}},
        {R"(["shown","edit",["a","b"]])", "ok", {"shown", "edit", {"a", "b"}}},
        {R"(["shown","edit",[],1])", "invalid length 4, expected fewer elements in array", {}},
        {R"({"display_message":"x","attachment_labels":"a"})", "invalid type: string \"a\", expected a sequence", {}},
        {R"({"display_message":null})", "invalid type: null, expected a string", {}},
    };
    for (const Case& c : cases) {
        auto read = json::read<QueuedPromptMetadata>(parse_json(c.text));
        EXPECT_EQ(read ? "ok" : read.error().to_string(), c.outcome) << c.text;
        // Failing rows leave expected empty, so it is compared only after a successful read.
        if (read) {
            EXPECT_EQ(*read, c.expected) << c.text;
        }
    }
}

TEST(SessionQueueRecord, MetadataOfANewlyQueuedPrompt) {
    // The prompt text serves as both display message and editable prefix, with no labels.
    const QueuedPromptMetadata fallback{"hello there", "hello there", {}};
    struct Case {
        std::string_view params;
        QueuedPromptMetadata expected;
    };
    // Missing, null, wrongly typed and partly unreadable metadata all give the whole fallback
    // instead of an error. The fallback is not merged member by member: a readable object holding
    // only display_message leaves editable_prefix empty, not "hello there".
    const std::vector<Case> cases = {
        {R"({"user_message":"hello there"})", fallback},
        {R"({"_queue_metadata":null})", fallback},
        {R"({"_queue_metadata":"shown"})", fallback},
        {R"({"_queue_metadata":{"attachment_labels":{}}})", fallback},
        {R"({"_queue_metadata":{"display_message":"shown"}})", {"shown", "", {}}},
        {R"({"_queue_metadata":{"display_message":"d","editable_prefix":"e","attachment_labels":["x"]}})",
         {"d", "e", {"x"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session::queue_metadata_or_default(parse_json(c.params), "hello there"), c.expected) << c.params;
    }
}

TEST(SessionQueueRecord, EventsThatCarryTheQueue) {
    const QueuedPromptRecord record = sample_record();

    const session::QueueEventDraft failed = session::dispatch_failed_event(record);
    EXPECT_EQ(failed.event_kind, "prompt_queue_dispatch_failed");
    EXPECT_EQ(failed.session_id, "sess-a");
    // The draft's turn comes from the record's request, which names turn-1.
    EXPECT_EQ(failed.turn_id, std::optional<std::string>("turn-1"));
    // The full record travels in the payload, which lets the rebuild insert the entry from this
    // event even without an earlier prompt_queued.
    EXPECT_EQ(json::write_compact(failed.payload),
              R"({"queue_id":"queue-1","reason":"turn_start_rejected","record":)" + sample_record_json() + "}");

    // Removal is built from ids alone, so the payload has no record, and a missing turn stays
    // missing instead of becoming an empty string.
    const session::QueueEventDraft removed = session::removed_event("queue-1", "sess-a", std::nullopt);
    EXPECT_EQ(removed.event_kind, "prompt_queue_removed");
    EXPECT_EQ(removed.session_id, "sess-a");
    EXPECT_FALSE(removed.turn_id.has_value());
    EXPECT_EQ(json::write_compact(removed.payload), R"({"queue_id":"queue-1","status":"removed"})");

    // The event's turn is the argument, turn-2, while the embedded record is written unchanged and
    // still names turn-1.
    const session::QueueEventDraft retry = session::retry_requested_event(record, "turn-2");
    EXPECT_EQ(retry.event_kind, "prompt_queue_retry_requested");
    EXPECT_EQ(retry.turn_id, std::optional<std::string>("turn-2"));
    EXPECT_EQ(json::write_compact(retry.payload), R"({"queue_id":"queue-1","record":)" + sample_record_json() + "}");
}

}  // namespace
