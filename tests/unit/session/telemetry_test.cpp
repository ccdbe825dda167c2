// The telemetry records as the journal and the front end receive them:
// generic values, keys in byte order, with each member's absent rule (left
// out or null) exactly as the readers of the journal expect.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "session/telemetry.hpp"

namespace {

using namespace session;

// Expectations compare whole compact JSON texts, so a key that moves, goes missing or turns from
// null to absent fails a test just as a wrong value does.
std::string text(const json::Value& value) { return json::write_compact(value); }

// A record the relay journals: what it writes straight from the record must
// be what writing its generic value gives.
template <class Record>
std::string written(const Record& record) {
    // The record writes itself into `w` here, while `serialize` builds a generic value that `text`
    // writes out. The two routes must agree byte for byte.
    json::Writer w;
    record.write(w);
    EXPECT_EQ(w.text(), text(record.serialize()));
    // A disagreement above is reported without ending the test, so the caller still gets the
    // directly written text and compares it with its own expectation. Callers that only want the
    // agreement check discard the result.
    return w.text();
}

// Positional shorthand, in the order prompt, completion, cached, reasoning, total. `{}` leaves a
// count absent, which is not the same as 0: `counts({}, {}, 0, {}, {})` holds one known count, a
// cached count of zero.
records::DetailedUsage counts(std::optional<std::uint64_t> prompt, std::optional<std::uint64_t> completion,
                              std::optional<std::uint64_t> cached, std::optional<std::uint64_t> reasoning,
                              std::optional<std::uint64_t> total) {
    records::DetailedUsage usage;
    usage.prompt_tokens = prompt;
    usage.completion_tokens = completion;
    usage.cached_prompt_tokens = cached;
    usage.reasoning_tokens = reasoning;
    usage.total_tokens = total;
    return usage;
}

// The arguments go tokens, bytes, items, but the keys are written in byte order as
// estimated_tokens, item_count, serialized_bytes. So `size(1, 2, 3)` shows up in the expected
// texts as 1, 3, 2.
SizeEstimate size(std::uint64_t tokens, std::uint64_t bytes, std::uint64_t items) {
    return SizeEstimate{.estimated_tokens = tokens, .serialized_bytes = bytes, .item_count = items};
}

// Compares the complete record, so a member added to the written form must be added to the
// expected text too. The absent session id and capability metadata, and the empty reasoning
// configuration, all keep their keys with null as the value.
TEST(SessionTelemetry, ModelInvocationStartedKeysAreInByteOrderWithNullsKept) {
    // The sizes differ between system messages, user messages and tool definitions, so values
    // landing under each other's keys would be noticed. The groups left at zero must still be
    // written out in full, and the empty list of preceding calls as `[]`.
    const ModelInvocationStarted record{
        .task_id = "turn-1",
        .session_id = std::nullopt,
        .turn_id = "turn-1",
        .attempt_id = "a1",
        .invocation_id = "inv-1",
        .provider = "custom_openai_compatible",
        .model = "m",
        .requested_reasoning_effort = "auto",
        .effective_reasoning_configuration = json::Value(),
        .capability_metadata = std::nullopt,
        .sequence = 2,
        .request_size_estimates =
            RequestSizeEstimates{.effective_input_tokens = 9,
                                 .system_messages = size(1, 2, 3),
                                 .user_messages = size(4, 5, 6),
                                 .assistant_messages = size(0, 0, 0),
                                 .tool_messages = size(0, 0, 0),
                                 .tool_definitions = size(7, 8, 9)},
        .preceding_tool_calls = {},
        .continuation_reason = ModelContinuationReason::ToolResultsAndSteering,
        .started_at_unix_ms = 1000,
    };
    // Byte order holds inside the nested objects as well: effective_input_tokens, declared first
    // among the estimates, comes after assistant_messages, and tool_definitions comes before
    // tool_messages.
    EXPECT_EQ(written(record),
              R"({"attempt_id":"a1","capability_metadata":null,"continuation_reason":"tool_results_and_steering",)"
              R"("effective_reasoning_configuration":null,"invocation_id":"inv-1","model":"m",)"
              R"("preceding_tool_calls":[],"provider":"custom_openai_compatible",)"
              R"("request_size_estimates":{"assistant_messages":{"estimated_tokens":0,"item_count":0,)"
              R"("serialized_bytes":0},"effective_input_tokens":9,"system_messages":{"estimated_tokens":1,)"
              R"("item_count":3,"serialized_bytes":2},"tool_definitions":{"estimated_tokens":7,"item_count":9,)"
              R"("serialized_bytes":8},"tool_messages":{"estimated_tokens":0,"item_count":0,"serialized_bytes":0},)"
              R"("user_messages":{"estimated_tokens":4,"item_count":6,"serialized_bytes":5}},)"
              R"("requested_reasoning_effort":"auto","sequence":2,"session_id":null,"started_at_unix_ms":1000,)"
              R"("task_id":"turn-1","turn_id":"turn-1"})");
}

// Looks at single members instead of the whole text, since only the nested values matter here.
TEST(SessionTelemetry, ModelInvocationStartedCarriesNestedValuesUnchanged) {
    json::Object reasoning;
    reasoning.set("effort", "high");
    records::ModelCapabilityMetadata capabilities;
    capabilities.model_id = "m";
    capabilities.tool_calling = true;
    // Left at its defaults apart from the members set below. The continuation reason is among
    // those left alone, and the last expectation pins its default as `initial`.
    ModelInvocationStarted record;
    record.session_id = "s";
    record.effective_reasoning_configuration = json::Value(std::move(reasoning));
    record.capability_metadata = capabilities;
    // Each pair is tool name, then status. The list keeps this order when written, although within
    // each object the status key sorts before tool_name.
    record.preceding_tool_calls = {{"read_file", "succeeded"}, {"run_command", "failed"}};
    const json::Value value = record.serialize();
    (void)written(record);
    EXPECT_EQ(text(*value.find("effective_reasoning_configuration")), R"({"effort":"high"})");
    // Only the two capability members set above appear; unset ones are not padded out with null.
    EXPECT_EQ(text(*value.find("capability_metadata")), R"({"model_id":"m","tool_calling":true})");
    EXPECT_EQ(text(*value.find("preceding_tool_calls")),
              R"([{"status":"succeeded","tool_name":"read_file"},{"status":"failed","tool_name":"run_command"}])");
    EXPECT_EQ(text(*value.find("session_id")), R"("s")");
    EXPECT_EQ(text(*value.find("continuation_reason")), R"("initial")");
}

// The written `available` flag is worked out from the counts, and whatever the record's own member
// says is ignored. Prompt and completion counts are written as null when absent, while the cached,
// reasoning and total counts are left out.
TEST(SessionTelemetry, UsageAvailabilityFollowsTheCountsNotTheMember) {
    struct Case {
        records::DetailedUsage usage;
        // Holds the opposite of the right answer in each case, so a serializer that merely copied
        // the member would fail all four.
        bool stale_available;
        std::string expected;
    };
    // Any one count is enough to make usage available. With none the flag is false, though the
    // member says true. A total of 12 alone makes it true, and so does a cached count of 0,
    // because presence decides and not size. The last case mixes counts: 1 and 2 are written,
    // reasoning 3 is added, and the absent cached and total counts have no key.
    const std::vector<Case> cases = {
        {{}, true,
         R"({"available":false,"invocation_id":"inv","provenance":"provider_reported",)"
         R"("usage":{"completion_tokens":null,"prompt_tokens":null}})"},
        {counts({}, {}, {}, {}, 12), false,
         R"({"available":true,"invocation_id":"inv","provenance":"provider_reported",)"
         R"("usage":{"completion_tokens":null,"prompt_tokens":null,"total_tokens":12}})"},
        {counts({}, {}, 0, {}, {}), false,
         R"({"available":true,"invocation_id":"inv","provenance":"provider_reported",)"
         R"("usage":{"cached_prompt_tokens":0,"completion_tokens":null,"prompt_tokens":null}})"},
        {counts(1, 2, {}, 3, {}), false,
         R"({"available":true,"invocation_id":"inv","provenance":"provider_reported",)"
         R"("usage":{"completion_tokens":2,"prompt_tokens":1,"reasoning_tokens":3}})"},
    };
    for (const Case& c : cases) {
        // The expected text doubles as the label that tells which case failed.
        SCOPED_TRACE(c.expected);
        const ModelInvocationUsage record{.invocation_id = "inv",
                                          .usage = c.usage,
                                          .provenance = UsageProvenance::ProviderReported,
                                          .available = c.stale_available};
        EXPECT_EQ(written(record), c.expected);
    }
}

// Two absent rules meet in one record. The three stream timings lose their keys when unknown,
// while error class, finish reason, provider request id, usage and its provenance stay as null.
// The first half checks them absent, the second present.
TEST(SessionTelemetry, ModelInvocationFinishedLeavesOutTimingsButWritesOtherAbsentsAsNull) {
    ModelInvocationFinished record;
    record.invocation_id = "inv";
    record.status = ModelInvocationStatus::ToolCalls;
    record.ended_at_unix_ms = 5;
    record.duration_ms = 4;
    // Only the visible text gets an estimate. The reasoning and tool call groups must still be
    // written, with zeros.
    record.generated_content_estimates.visible_text = size(1, 2, 1);
    EXPECT_EQ(written(record),
              R"({"duration_ms":4,"ended_at_unix_ms":5,"error_class":null,"finish_reason":null,)"
              R"("generated_content_estimates":{"reasoning_text":{"estimated_tokens":0,"item_count":0,)"
              R"("serialized_bytes":0},"tool_call_content":{"estimated_tokens":0,"item_count":0,)"
              R"("serialized_bytes":0},"visible_text":{"estimated_tokens":1,"item_count":1,"serialized_bytes":2}},)"
              R"("invocation_id":"inv","provider_request_id":null,"status":"tool_calls","usage":null,)"
              R"("usage_provenance":null})");

    // The same record goes on, so its invocation id, end time 5 and duration 4 carry over into the
    // second expected text.
    record.status = ModelInvocationStatus::Failed;
    record.finish_reason = "length";
    // Three different values show that each timing lands under its own key.
    record.stream_setup_duration_ms = 1;
    record.time_to_first_event_ms = 2;
    record.time_to_first_text_ms = 3;
    // Usage nested in this record follows the same rule as above: the missing completion count is
    // null, and the other three counts have no key.
    record.usage = counts(7, {}, {}, {}, {});
    record.usage_provenance = UsageProvenance::ProviderReported;
    record.provider_request_id = "req-1";
    record.error_class = "rate_limited";
    // Clears the visible text estimate set for the first half; without this the second text would
    // still hold its 1, 2 and 1.
    record.generated_content_estimates = {};
    EXPECT_EQ(written(record),
              R"({"duration_ms":4,"ended_at_unix_ms":5,"error_class":"rate_limited","finish_reason":"length",)"
              R"("generated_content_estimates":{"reasoning_text":{"estimated_tokens":0,"item_count":0,)"
              R"("serialized_bytes":0},"tool_call_content":{"estimated_tokens":0,"item_count":0,)"
              R"("serialized_bytes":0},"visible_text":{"estimated_tokens":0,"item_count":0,"serialized_bytes":0}},)"
              R"("invocation_id":"inv","provider_request_id":"req-1","status":"failed",)"
              R"("stream_setup_duration_ms":1,"time_to_first_event_ms":2,"time_to_first_text_ms":3,)"
              R"("usage":{"completion_tokens":null,"prompt_tokens":7},"usage_provenance":"provider_reported"})");
}

// An unknown execution class is left out of the started record, whereas an unknown session id in
// the same record is written as null.
TEST(SessionTelemetry, ToolInvocationRecords) {
    ToolInvocationStarted started{
        .task_id = "t",
        .session_id = std::nullopt,
        .turn_id = "t",
        .invocation_id = "inv",
        .tool_invocation_id = "call-1",
        .tool_name = "run_command",
        .execution_class = std::nullopt,
        .argument_fingerprint = "fp",
        .classification = ToolCallClassification::RepeatedIdenticalCall,
        .started_at_unix_ms = 10,
    };
    EXPECT_EQ(written(started),
              R"({"argument_fingerprint":"fp","classification":"repeated_identical_call","invocation_id":"inv",)"
              R"("session_id":null,"started_at_unix_ms":10,"task_id":"t","tool_invocation_id":"call-1",)"
              R"("tool_name":"run_command","turn_id":"t"})");
    // Execution classes are written capitalised, as `Mutating` and `ReadOnly`, unlike the
    // lower-case names of the other enumerations tested here. Readers match these exact spellings.
    started.execution_class = ToolExecutionClass::Mutating;
    EXPECT_EQ(text(*started.serialize().find("execution_class")), R"("Mutating")");
    (void)written(started);
    started.execution_class = ToolExecutionClass::ReadOnly;
    EXPECT_EQ(text(*started.serialize().find("execution_class")), R"("ReadOnly")");

    // Every member is set, with different numbers for the duration, the approval wait and the end
    // time, so a mix-up between them would show.
    const ToolInvocationFinished finished{
        .tool_invocation_id = "call-1",
        .status = "failed",
        .mode = ToolExecutionMode::Sequential,
        .duration_ms = 3,
        .approval_wait_ms = 2,
        .ended_at_unix_ms = 13,
    };
    EXPECT_EQ(written(finished),
              R"({"approval_wait_ms":2,"duration_ms":3,"ended_at_unix_ms":13,"mode":"sequential",)"
              R"("status":"failed","tool_invocation_id":"call-1"})");
}

// Here an absent session id has no key at all, where the invocation records above write null.
// Scope and both origin members follow the same rule.
TEST(SessionTelemetry, SkillEventsLeaveOutWhatTheyDoNotKnow) {
    SkillEventRecord record;
    record.name = "Review";
    record.turn_id = "t";
    record.at_unix_ms = 7;
    EXPECT_EQ(text(record.serialize()), R"({"at_unix_ms":7,"name":"Review","turn_id":"t"})");
    // The event's payload wraps the record under one `skill` key and changes nothing inside it.
    EXPECT_EQ(text(skill_event_payload(record)), R"({"skill":{"at_unix_ms":7,"name":"Review","turn_id":"t"}})");

    // With the four optional members known, their keys take their places in byte order among the
    // others: both origin keys follow name, and scope comes before session_id.
    record.scope = records::SkillManagementScope::Workspace;
    record.origin_kind = "github";
    record.origin_reference = "o/r@main";
    record.session_id = "s";
    EXPECT_EQ(text(record.serialize()),
              R"({"at_unix_ms":7,"name":"Review","origin_kind":"github","origin_reference":"o/r@main",)"
              R"("scope":"workspace","session_id":"s","turn_id":"t"})");
}

TEST(SessionTelemetry, SmallRecordsAndTheGapPayload) {
    EXPECT_EQ(text(ContextSizeEstimate{.estimated_tokens = 3, .serialized_bytes = 40}.serialize()),
              R"({"estimated_tokens":3,"serialized_bytes":40})");
    // A gap carries no details, but its payload is still an object and not null.
    EXPECT_EQ(text(telemetry_gap_payload()), "{}");
}

// Pins the spelling of the names, which journal readers depend on. `tool_results_and_steering`,
// `repeated_identical_call` and `sequential` are missing from this table because the record tests
// above already check them.
TEST(SessionTelemetry, EnumerationWireNames) {
    // The first of each pair owns its text because `text` returns a temporary; the second may be a
    // view because it points at a literal. The expected names include the JSON quotes.
    const std::vector<std::pair<std::string, std::string_view>> names = {
        {text(json::to_value(ModelInvocationStatus::Started)), R"("started")"},
        {text(json::to_value(ModelInvocationStatus::Completed)), R"("completed")"},
        {text(json::to_value(ModelInvocationStatus::ToolCalls)), R"("tool_calls")"},
        {text(json::to_value(ModelInvocationStatus::Incomplete)), R"("incomplete")"},
        {text(json::to_value(ModelInvocationStatus::Failed)), R"("failed")"},
        {text(json::to_value(ModelInvocationStatus::Cancelled)), R"("cancelled")"},
        {text(json::to_value(ModelContinuationReason::Initial)), R"("initial")"},
        {text(json::to_value(ModelContinuationReason::ToolResults)), R"("tool_results")"},
        {text(json::to_value(ModelContinuationReason::Steering)), R"("steering")"},
        {text(json::to_value(UsageProvenance::ProviderReported)), R"("provider_reported")"},
        {text(json::to_value(ToolCallClassification::FirstCall)), R"("first_call")"},
        {text(json::to_value(ToolExecutionMode::Parallel)), R"("parallel")"},
    };
    // Within the loop `written` is the pair's first text and hides the function template of that
    // name.
    for (const auto& [written, expected] : names) EXPECT_EQ(written, expected);
}

}  // namespace
