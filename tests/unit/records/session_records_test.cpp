// The session journal line, the metadata file and the turn metrics: exact
// written bytes, and reading the first two straight from text (positions in
// the refusals, the status forms, duplicate keys).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "records/session_records.hpp"
#include "support/read_outcome.hpp"

namespace {

using namespace records;
using test_support::kOk;
using test_support::text_outcome;

// Builds a nested value whose keys need sorting at both levels. The expected order is `B`, `a`,
// `b`, because upper-case letters sort before lower-case ones.
json::Value sample_payload() {
    // Inserted out of order on purpose: b, a, B (and y before x inside).
    json::Object inner;
    inner.set("y", -1);
    inner.set("x", 0.5);
    json::Object payload;
    // The inner object is moved into the payload, so it has to be complete by now; `x` and `y`
    // cannot be set afterwards through `inner`.
    payload.set("b", json::Value(std::move(inner)));
    payload.set("a", json::Value(json::Array{true, nullptr}));
    payload.set("B", 1);
    return json::Value(std::move(payload));
}

// A record with the optional `turn_id` set; tests that need an event without a turn reset it on
// their own copy.
SessionEvent sample_event() {
    return SessionEvent{
        .seq_num = 3,
        .format_version = 1,
        .event_kind = "turn_started",
        .session_id = "sess-1",
        .turn_id = "turn-9",
        .timestamp = 1700000000000,
        .payload = sample_payload(),
    };
}

TEST(RecordsSessionEventWrite, JournalLineAndValueForm) {
    SessionEvent event = sample_event();
    // The direct form mixes two orders: the members of the event follow the declaration, while the
    // payload is a generic value and comes out with sorted keys at both of its levels.
    EXPECT_EQ(event.serialize(),
              R"({"seq_num":3,"format_version":1,"event_kind":"turn_started","session_id":"sess-1","turn_id":"turn-9",)"
              R"("timestamp":1700000000000,"payload":{"B":1,"a":[true,null],"b":{"x":0.5,"y":-1}}})");
    // In the value form the event's own keys are sorted too, so `payload` moves ahead of `seq_num`
    // and `turn_id` goes last.
    EXPECT_EQ(json::write_compact(event.to_value()),
              R"({"event_kind":"turn_started","format_version":1,"payload":{"B":1,"a":[true,null],"b":{"x":0.5,"y":-1}},)"
              R"("seq_num":3,"session_id":"sess-1","timestamp":1700000000000,"turn_id":"turn-9"})");

    // No turn: the key is left out of both forms, never written as null.
    event.turn_id.reset();
    // A default value is JSON null. Unlike the missing turn, it is still written, as
    // `"payload":null`, because the payload is required when the line is read back.
    event.payload = json::Value();
    event.event_kind = "prompt_queued";
    EXPECT_EQ(event.serialize(),
              R"({"seq_num":3,"format_version":1,"event_kind":"prompt_queued","session_id":"sess-1",)"
              R"("timestamp":1700000000000,"payload":null})");
    EXPECT_EQ(json::write_compact(event.to_value()),
              R"({"event_kind":"prompt_queued","format_version":1,"payload":null,"seq_num":3,"session_id":"sess-1",)"
              R"("timestamp":1700000000000})");

    // One line, whatever the strings hold.
    event.event_kind = "a\nb\r\tc";
    // The search is for a real newline byte. The written escape consists of a backslash and the
    // letter n, so it does not match. A raw newline would split one event over two journal lines.
    EXPECT_EQ(event.serialize().find('\n'), std::string::npos);
}

TEST(RecordsSessionEventRead, LineReadBackIsWrittenSorted) {
    // The keys arrive in reverse declaration order, with blanks around the object, a null turn,
    // and an unknown key whose nested value must be skipped whole before reading can go on.
    const auto event = json::parse<SessionEvent>(
        R"( {"payload":{"b":1,"B":2,"a":{"z":0,"A":1}},"timestamp":7,"turn_id":null,"unknown":[1,{"x":2}],)"
        R"("session_id":"s","event_kind":"k","format_version":0,"seq_num":18446744073709551615} )");
    ASSERT_TRUE(event) << event.error().to_string();
    // This is the largest u64. It survives only if the digits are read as an integer, as a double
    // cannot hold it exactly.
    EXPECT_EQ(event->seq_num, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(event->format_version, 0u);
    EXPECT_FALSE(event->turn_id.has_value());
    // Neither the order of the input nor the unknown key survives: the event returns to
    // declaration order, and the payload is sorted at both levels, giving `B`, `a`, `b` outside
    // and `A`, `z` inside.
    EXPECT_EQ(event->serialize(),
              R"({"seq_num":18446744073709551615,"format_version":0,"event_kind":"k","session_id":"s","timestamp":7,)"
              R"("payload":{"B":2,"a":{"A":1,"z":0},"b":1}})");

    // Seven elements in declaration order; the fifth is `turn_id`, which would need a null
    // placeholder if there were no turn.
    const auto positional = json::parse<SessionEvent>(R"([1,1,"k","s","t",5,{"n":null}])");
    ASSERT_TRUE(positional) << positional.error().to_string();
    EXPECT_EQ(positional->turn_id, "t");
    EXPECT_EQ(json::write_compact(positional->payload), R"({"n":null})");
}

// One table row for the text readers. The input owns its string because the metadata rows build
// some of theirs at run time.
struct TextRow {
    std::string (*read)(std::string_view);
    std::string input;
    std::string expected;
};

// The text reader adds a position to its refusals, so these rows pin down where reading stops as
// well as why.
TEST(RecordsSessionEventRead, Refusals) {
    const auto event = &text_outcome<SessionEvent>;
    const std::string ok(kOk);
    // Columns count from 1 and point at the last character consumed. In `{"seq_num":-1}` the digit
    // 1 is column 13. A missing field is noticed at the closing brace, a duplicate at the closing
    // quote of the second key, column 22, before its value is read. Surplus array elements are
    // reported as trailing characters at the eighth element, column 26, where the value reader
    // would give an invalid length.
    const TextRow rows[] = {
        {event, R"({"seq_num":1,"format_version":1,"event_kind":"k","session_id":"s","timestamp":5,"payload":null})", ok},
        {event, R"({"seq_num":1,"format_version":1,"event_kind":"k","session_id":"s","turn_id":null,"timestamp":5,"payload":null})", ok},
        {event, R"({"seq_num":1,"format_version":1,"event_kind":"k","session_id":"s","timestamp":5})",
         "missing field `payload` at line 1 column 80"},
        {event, R"({"format_version":1,"event_kind":"k","session_id":"s","timestamp":5})",
         "missing field `seq_num` at line 1 column 68"},
        {event, R"({"seq_num":1,"format_version":4294967296,"event_kind":"k","session_id":"s","timestamp":5,"payload":null})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
        {event, R"({"seq_num":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
        {event, R"({"seq_num":1,"format_version":1,"event_kind":"k","session_id":"s","timestamp":5.0,"payload":null})",
         "invalid type: floating point `5.0`, expected u64 at line 1 column 81"},
        {event, R"({"seq_num":1,"format_version":1,"event_kind":"k","session_id":"s","turn_id":7,"timestamp":5,"payload":null})",
         "invalid type: integer `7`, expected a string at line 1 column 77"},
        {event, R"({"seq_num":1,"seq_num":2,"format_version":1,"event_kind":"k","session_id":"s","timestamp":5,"payload":null})",
         "duplicate field `seq_num` at line 1 column 22"},
        {event, R"([1,1,"k","s",null,5,null])", ok},
        {event, R"([1,1,"k","s",null,5])", "invalid length 6, expected struct SessionEvent with 7 elements at line 1 column 20"},
        {event, R"([1,1,"k","s",null,5,null,8])", "trailing characters at line 1 column 26"},
        {event, R"({"seq_num":1,"format_version":1,"event_kind":"k","session_id":"s","timestamp":5,"payload":null} x)",
         "trailing characters at line 1 column 97"},
        {event, R"("x")", R"(invalid type: string "x", expected struct SessionEvent at line 1 column 3)"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.read(row.input), row.expected);
    }
}

// The title contains quotes so that the file and value forms both have to escape it.
SessionMetadata sample_metadata() {
    return SessionMetadata{
        .format_version = 1,
        .session_id = "sess-1-2",
        .title = R"(Fix "bug")",
        .created_at = 1700000000000,
        .updated_at = 1700000000001,
        .status = SessionStatus::Interrupted,
        .max_context_tokens = 64000,
    };
}

// The exact file text: two spaces of indent, one space after the colon, declaration order, and no
// newline after the closing brace.
constexpr std::string_view kMetadataFile =
    "{\n"
    "  \"format_version\": 1,\n"
    "  \"session_id\": \"sess-1-2\",\n"
    "  \"title\": \"Fix \\\"bug\\\"\",\n"
    "  \"created_at\": 1700000000000,\n"
    "  \"updated_at\": 1700000000001,\n"
    "  \"status\": \"interrupted\",\n"
    "  \"max_context_tokens\": 64000\n"
    "}";

TEST(RecordsSessionMetadataWrite, FileAndValueForms) {
    SessionMetadata metadata = sample_metadata();
    EXPECT_EQ(metadata.serialize_pretty(), kMetadataFile);
    EXPECT_EQ(json::write_compact(metadata.to_value()),
              R"({"created_at":1700000000000,"format_version":1,"max_context_tokens":64000,"session_id":"sess-1-2",)"
              R"("status":"interrupted","title":"Fix \"bug\"","updated_at":1700000000001})");

    // Without the limit, `status` becomes the last member, so the comma after it has to disappear
    // along with the key.
    metadata.max_context_tokens.reset();
    metadata.status = SessionStatus::Active;
    EXPECT_EQ(metadata.serialize_pretty(),
              "{\n"
              "  \"format_version\": 1,\n"
              "  \"session_id\": \"sess-1-2\",\n"
              "  \"title\": \"Fix \\\"bug\\\"\",\n"
              "  \"created_at\": 1700000000000,\n"
              "  \"updated_at\": 1700000000001,\n"
              "  \"status\": \"active\"\n"
              "}");
    EXPECT_EQ(json::write_compact(metadata.to_value()),
              R"({"created_at":1700000000000,"format_version":1,"session_id":"sess-1-2",)"
              R"("status":"active","title":"Fix \"bug\"","updated_at":1700000000001})");
}

TEST(RecordsSessionMetadataRead, FileReadsBack) {
    const auto read = json::parse<SessionMetadata>(kMetadataFile);
    ASSERT_TRUE(read) << read.error().to_string();
    // Comparing with the sample closes the circle: the text that `serialize_pretty` must produce
    // is also read back to the same record.
    EXPECT_TRUE(*read == sample_metadata());

    // `{"idle":null}` is the map form of the status, and the closing null stands for no limit.
    // That null may not be dropped: the text reader refuses six elements, although the seventh
    // member is optional.
    const auto positional = json::parse<SessionMetadata>(R"([1,"s","t",1,2,{"idle":null},null])");
    ASSERT_TRUE(positional) << positional.error().to_string();
    EXPECT_EQ(positional->status, SessionStatus::Idle);
    EXPECT_FALSE(positional->max_context_tokens.has_value());
}

TEST(RecordsSessionMetadataRead, Refusals) {
    const auto metadata = &text_outcome<SessionMetadata>;
    const std::string ok(kOk);
    // Every row puts its status value at column 89.
    const auto with_status = [](std::string_view status) {
        // The text before the status is 88 characters long, which is what puts the value at column
        // 89. Any edit to it shifts the columns expected below.
        return R"({"format_version":1,"session_id":"s","title":"t","created_at":1,"updated_at":2,"status":)" +
               std::string(status) + "}";
    };
    // The rows below pick these by index, so a new entry belongs at the end, or the later indices
    // have to be adjusted.
    const std::string statuses[] = {
        with_status(R"("idle")"),
        with_status(R"({"idle":null})"),
        with_status(R"( { "interrupted" : null } )"),
        with_status(R"({"idle":true})"),
        with_status(R"("Active")"),
        with_status(R"("paused")"),
        with_status("1"),
        with_status("null"),
        with_status(R"({"idle":null,"active":null})"),
        with_status(R"(["idle"])"),
        with_status("{}"),
    };
    // Shared tail of the unknown-variant messages; the position still has to be added after it.
    const std::string unknown = "expected one of `active`, `idle`, `interrupted`";
    const TextRow rows[] = {
        {metadata, statuses[0], ok},
        {metadata, statuses[1], ok},
        {metadata, statuses[2], ok},
        {metadata, statuses[3], "invalid type: boolean `true`, expected unit at line 1 column 100"},
        {metadata, statuses[4], "unknown variant `Active`, " + unknown + " at line 1 column 96"},
        {metadata, statuses[5], "unknown variant `paused`, " + unknown + " at line 1 column 96"},
        {metadata, statuses[6], "expected value at line 1 column 89"},
        {metadata, statuses[7], "expected value at line 1 column 89"},
        {metadata, statuses[8], "expected value at line 1 column 101"},
        {metadata, statuses[9], "expected value at line 1 column 89"},
        {metadata, statuses[10], "expected value at line 1 column 90"},
        {metadata, "{}", "missing field `format_version` at line 1 column 2"},
        {metadata, R"({"format_version":1,"session_id":"s","title":"t","created_at":1,"updated_at":2})",
         "missing field `status` at line 1 column 79"},
        {metadata, R"({"format_version":1,"session_id":"s","created_at":1,"updated_at":2,"status":"idle"})",
         "missing field `title` at line 1 column 83"},
        {metadata, R"({"format_version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {metadata, R"({"max_context_tokens":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
        {metadata, R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
        {metadata, R"([1,"s","t",1,2,"idle"])", "invalid length 6, expected struct SessionMetadata with 7 elements at line 1 column 22"},
        // Positions count lines in the pretty file.
        {metadata,
         "{\n  \"format_version\": 1,\n  \"session_id\": \"s\",\n  \"title\": \"t\",\n  \"created_at\": 1,\n"
         "  \"updated_at\": 2,\n  \"status\": \"paused\"\n}",
         "unknown variant `paused`, " + unknown + " at line 7 column 20"},
        {metadata, std::string(kMetadataFile) + "\n", ok},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.read(row.input), row.expected);
    }
}

// The plain numbers run from 1 to 20 in declaration order, with `context_compaction` in place of
// 15, so two members swapped on writing show up as swapped numbers. The ratios are set by hand and
// not derived from the counts.
TurnMetrics full_metrics() {
    return TurnMetrics{
        .model_calls = 1,
        .agent_steps = 2,
        .tool_calls_requested = 3,
        .tool_calls_executed = 4,
        .tool_errors = 5,
        .read_only_calls = 6,
        .mutating_calls = 7,
        .repeated_identical_tool_calls = 8,
        .elapsed_ms = 9,
        .total_turn_duration_ms = 10,
        .time_to_first_provider_event_ms = 11,
        .time_to_first_text_ms = 12,
        .cumulative_provider_wait_ms = 13,
        .context_compile_duration_ms = 14,
        .context_compaction = json::Value(json::Object{{"model_summary_finish_reason", nullptr}, {"blocks_compacted", 0}}),
        .cumulative_tool_duration_ms = 16,
        .approval_wait_duration_ms = 17,
        .tool_scheduling_duration_ms = 18,
        .full_estimated_tokens = 19,
        .compiled_estimated_tokens = 20,
        .context_reduction_ratio = 0.25,
        .cumulative_usage = DetailedUsage{.prompt_tokens = 100, .completion_tokens = 50, .cached_prompt_tokens = 30,
                                          .reasoning_tokens = {}, .total_tokens = {}},
        .cache_hit_token_ratio = 0.3,
        .tool_error_ratio = 1.0,
    };
}

TEST(RecordsTurnMetricsWrite, EveryMemberSorted) {
    // The two empty counts in `cumulative_usage` are left out, whereas the null inside
    // `context_compaction` stays, because there it is part of a generic value. A ratio of 1.0
    // keeps its fraction and is not shortened to 1.
    EXPECT_EQ(json::write_compact(full_metrics().to_value()),
              R"({"agent_steps":2,"approval_wait_duration_ms":17,"cache_hit_token_ratio":0.3,)"
              R"("compiled_estimated_tokens":20,"context_compaction":{"blocks_compacted":0,"model_summary_finish_reason":null},)"
              R"("context_compile_duration_ms":14,"context_reduction_ratio":0.25,"cumulative_provider_wait_ms":13,)"
              R"("cumulative_tool_duration_ms":16,"cumulative_usage":{"cached_prompt_tokens":30,"completion_tokens":50,)"
              R"("prompt_tokens":100},"elapsed_ms":9,"full_estimated_tokens":19,"model_calls":1,"mutating_calls":7,)"
              R"("read_only_calls":6,"repeated_identical_tool_calls":8,"time_to_first_provider_event_ms":11,)"
              R"("time_to_first_text_ms":12,"tool_calls_executed":4,"tool_calls_requested":3,"tool_error_ratio":1.0,)"
              R"("tool_errors":5,"tool_scheduling_duration_ms":18,"total_turn_duration_ms":10})");
}

TEST(RecordsTurnMetricsWrite, AbsentMembersLeftOutNonFiniteRatiosNull) {
    const json::Value bare = TurnMetrics{}.to_value();
    ASSERT_TRUE(bare.is_object());
    // The record has 24 members, and the five optional ones named below are absent, which leaves
    // 19. A default `context_compaction` still counts. A new member that is written by default has
    // to raise this number.
    EXPECT_EQ(bare.as_object().size(), 19u);
    for (std::string_view key : {"time_to_first_provider_event_ms", "time_to_first_text_ms", "context_reduction_ratio",
                                 "cache_hit_token_ratio", "tool_error_ratio"}) {
        EXPECT_FALSE(bare.as_object().contains(key)) << key;
    }
    ASSERT_NE(bare.find("cumulative_usage"), nullptr);
    // Usage treats its counts differently: `completion_tokens` and `prompt_tokens` are written as
    // null when absent, while the other three are left out.
    EXPECT_EQ(json::write_compact(*bare.find("cumulative_usage")), R"({"completion_tokens":null,"prompt_tokens":null})");

    TurnMetrics odd;
    // JSON has no number for infinities or NaN. The three ratios cover both signs of infinity and
    // NaN, and each must come out as null.
    odd.context_reduction_ratio = std::numeric_limits<double>::infinity();
    odd.cache_hit_token_ratio = -std::numeric_limits<double>::infinity();
    odd.tool_error_ratio = std::numeric_limits<double>::quiet_NaN();
    const json::Value value = odd.to_value();
    for (std::string_view key : {"context_reduction_ratio", "cache_hit_token_ratio", "tool_error_ratio"}) {
        const json::Value* ratio = value.find(key);
        // Tells a null member from a missing one: `find` gives a null pointer when the key is
        // absent, and the next line dereferences the result.
        ASSERT_NE(ratio, nullptr) << key;
        EXPECT_TRUE(ratio->is_null()) << key;
    }
    // The 19 members of a bare record plus the three ratios, which count as present although their
    // value is null.
    EXPECT_EQ(value.as_object().size(), 22u);
}

}  // namespace
