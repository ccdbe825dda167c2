// The turn records: reading "turn/start" params and the records nested in
// them (object and array forms, defaults, null handling, which fault comes
// first), their written forms byte for byte (compact in declaration order,
// generic with sorted keys), the process clean-up report, and the round trip
// of every written form over generated records.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "protocol/params.hpp"
#include "protocol/turn_params.hpp"
#include "records/enums.hpp"
#include "support/record_samples.hpp"

namespace {

using namespace protocol;
using records::AccessMode;
using records::AttachmentProcessingMode;
using records::ContinuationReason;
using records::ProcessCleanupState;
using records::ProcessEndCause;
using records::ReasoningSelection;
using records::SkillActivationPolicy;
using records::TaskMode;
using records::TurnProviderKind;

// One row: JSON text, and either "ok" (the record read equals the expected
// one) or the whole error text.
struct Case {
    // Names the point of the row; run() puts it in front of the JSON text in the failure trace.
    std::string what;
    // Sharing its name with the json namespace does no harm: a name in front of :: is looked up
    // among namespaces and types only, so json::Value on the next line still means the library's
    // type.
    std::string json;
    // Returns "ok", an error text or a description of a wrong record. The record type is gone from
    // the signature, so a single run() serves the rows of every record in these tests.
    std::function<std::string(const json::Value&)> read;
    // For a refusal this is the complete text, with nothing added later. Rows for turn/start must
    // therefore bring the method's prefix themselves, while rows for nested records give the
    // reader's words alone.
    std::string expected;
};

// Used only to build failure text, so that a mismatch shows the members and not just that two
// records differ.
template <class T>
std::string describe(const T& record) {
    return json::write_compact(record);
}

// Read the way each record is read in the system: "turn/start" params
// through the method's refusal, the nested records on their own.
template <class T>
std::expected<T, std::string> read_record(const json::Value& v) {
    // Decided at compile time, and the branch not taken is not instantiated, so a nested record
    // needs no support in read_params and TurnStartParams is never read here without its method's
    // prefix.
    if constexpr (std::is_same_v<T, TurnStartParams>) {
        return read_params<T>(v);
    } else {
        // json::read reports an error object and not a string; turning it into text here gives
        // both branches the same result type.
        auto got = json::read<T>(v);
        if (!got) return std::unexpected(got.error().to_string());
        // got is about to go out of scope, so the record can be moved out of it instead of being
        // copied.
        return std::move(*got);
    }
}

// T follows from the expected record, so callers write only the value. The record is moved into
// the closure and lives as long as the row, which may outlast the caller's temporaries.
template <class T>
Case accepts(std::string what, std::string text, T want) {
    auto read = [want = std::move(want)](const json::Value& v) -> std::string {
        auto got = read_record<T>(v);
        if (!got) return got.error();
        // Equality covers what the record's own == covers; only a record that passes it gives the
        // "ok" that the row expects.
        if (*got == want) return "ok";
        return "read another record: " + describe(*got);
    };
    return Case{std::move(what), std::move(text), std::move(read), "ok"};
}

// T has to be named by the caller, since a label and two texts say nothing about the record.
template <class T>
Case refuses(std::string what, std::string text, std::string message) {
    auto read = [](const json::Value& v) -> std::string {
        auto got = read_record<T>(v);
        // Reached when bad input was accepted. The text starts with "read: ", so it cannot equal
        // one of the error texts, and the failure shows the record that got through.
        if (got) return "read: " + describe(*got);
        return got.error();
    };
    return Case{std::move(what), std::move(text), std::move(read), std::move(message)};
}

// A row with unparsable JSON stops the table by returning from here, because there is no value to
// read. A wrong answer is only noted, so one run lists each row that disagrees.
void run(const std::vector<Case>& rows) {
    for (const Case& row : rows) {
        SCOPED_TRACE(row.what + ": " + row.json);
        auto value = json::parse_value(row.json);
        // The error text is asked for only if the assertion fails, which is the only time value
        // holds an error.
        ASSERT_TRUE(value) << value.error().to_string();
        EXPECT_EQ(row.read(*value), row.expected);
    }
}

// ------------------------------------------------------------ fixtures

TurnSettings required_settings() {
    // Sets the six required members and leaves the optional ones absent. Reasoning, task mode and
    // approval policy get values other than the defaults, which are written as auto, agent and
    // ask_for_approval, so a reader that lost one of them would yield an unequal record.
    TurnSettings s;
    s.version = 1;
    s.provider_kind = TurnProviderKind::MoradelGateway;
    s.model_id = "m";
    s.reasoning = ReasoningSelection::High;
    s.task_mode = TaskMode::Plan;
    s.approval_policy = AccessMode::AllowAllActions;
    return s;
}
// The same six values as required_settings() in position order, so the two must be changed
// together. It has to end in a closing bracket with nothing after it, because the optional
// settings test cuts off that last character to add more elements.
constexpr std::string_view kRequiredSettings = R"([1,"moradel_gateway","m","high","plan","allow_all_actions"])";

// Adds the five optional settings, none of them null.
TurnSettings full_settings() {
    TurnSettings s = required_settings();
    s.max_steps = 8;
    // The largest value that fits in 32 bits, so a limit squeezed through a signed or narrower
    // type would not compare equal.
    s.max_total_tool_calls = 4294967295U;
    // Present and false, which must stay distinct from absent: a check that tests the value and
    // not its presence would lose this member.
    s.automatic_compaction = false;
    s.attachment_processing_mode = AttachmentProcessingMode::LocalExtraction;
    s.skill_activation_policy = SkillActivationPolicy::ManualOnly;
    return s;
}

// Six different values, so a mix-up between fields of the same type changes the record.
AttachmentReference attachment() {
    return AttachmentReference{"att-1", "notes.txt", "text/plain", "f-1.bin", 12, "abc123"};
}
// Serves both as input and as the exact expected output of serialize(), so the order of its
// members and the lack of spaces matter here even though reading would accept others.
constexpr std::string_view kAttachment =
    R"({"id":"att-1","filename":"notes.txt","mime_type":"text/plain","file_reference":"f-1.bin",)"
    R"("file_size":12,"checksum_sha256":"abc123"})";

// Everything but the message stays as the struct's defaults have it. Rows that leave members out
// compare with this record, so they check the reader's defaults against those of the struct.
TurnStartParams message_only(std::string message = "hi") {
    TurnStartParams p;
    p.user_message = std::move(message);
    return p;
}

// Gives all twelve members a value that differs from the one left by message_only(), apart from
// the message itself. Designated initialisers must follow declaration order, so moving a member in
// the struct breaks the build here instead of silently shifting values.
TurnStartParams full_turn() {
    return TurnStartParams{
        .turn_id = "turn-1",
        .session_id = "sess-1",
        .user_message = "hi",
        .attachments = {attachment()},
        .workspace_root = "/w",
        .access_mode = AccessMode::AllowAllActions,
        .compact_context = true,
        .plan_mode = true,
        .selected_skill_names = {"lint", ""},
        .max_context_tokens = 32000,
        .turn_settings = full_settings(),
        .continuation = TurnContinuation{"turn-0", ContinuationReason::ContinueAfterStepLimit, true, "go on"},
    };
}

// ------------------------------------------------------------ TurnStartParams

std::string start_refusal(std::string_view reader_text) {
    // Spells the method's prefix out by hand, so a change to the real message makes these rows
    // fail instead of changing along with them.
    return "Invalid turn start params: " + std::string(reader_text);
}

// Absent members, explicit nulls for optional ones and explicit empty lists have to lead to one
// and the same record, so most accepting rows share message_only() as the expected value.
TEST(ProtocolParamsTurnStartRead, FormsAndDefaults) {
    using P = TurnStartParams;
    // Follows the declaration order of full_turn(). The attachment goes in as an object while the
    // settings and the continuation are arrays, so both forms are read inside one array. The
    // pieces must join into a single valid text whose last character is the outer bracket, as the
    // thirteen-element row removes it.
    const std::string full_array = R"(["turn-1","sess-1","hi",[)" + std::string(kAttachment) +
                                   R"(],"/w","allow_all_actions",true,true,["lint",""],32000,)" +
                                   "[1,\"moradel_gateway\",\"m\",\"high\",\"plan\",\"allow_all_actions\",8,4294967295,"
                                   "false,\"local_extraction\",\"manual_only\"]," +
                                   R"(["turn-0","continue_after_step_limit",true,"go on"]])";
    // The length in a short-array refusal is the index of the first required element that is
    // absent, not the count sent. The ids at 0 and 1 may be missing, so [], ["a"] and ["a","b"]
    // all fail at index 2, the message. An array that is too long is reported with its real size:
    // full_array without its bracket plus ",null]" makes 13.
    run({
        accepts("only the message: every other field at its default", R"({"user_message":"hi"})", message_only()),
        accepts("null, null, message reads like the message alone", R"([null,null,"hi"])", message_only()),
        accepts("optional members given null read as absent",
                R"({"user_message":"hi","turn_id":null,"session_id":null,"workspace_root":null,)"
                R"("max_context_tokens":null,"turn_settings":null,"continuation":null})",
                message_only()),
        accepts("empty lists given explicitly", R"({"user_message":"hi","attachments":[],"selected_skill_names":[]})",
                message_only()),
        accepts("every field by position, nested records by position too", full_array, full_turn()),
        accepts("the handler's own members are unknown keys here",
                R"({"user_message":"hi","_queue_dispatch":true,"_queue_submission":{"x":[1]},"request":5})",
                message_only()),
        accepts("access mode in its one-member object form",
                R"({"user_message":"hi","access_mode":{"ask_for_approval":null}})", message_only()),
        accepts("the largest size", R"({"user_message":"hi","max_context_tokens":18446744073709551615})",
                [] {
                    // A lambda called on the spot builds the one expected record that differs from
                    // message_only() in a single member. The maximum matches the row's number only
                    // where usize has 64 bits.
                    auto p = message_only();
                    p.max_context_tokens = std::numeric_limits<json::usize>::max();
                    return p;
                }()),
        accepts("an empty message is the handler's to judge", R"({"user_message":""})", message_only("")),

        refuses<P>("empty object", "{}", start_refusal("missing field `user_message`")),
        refuses<P>("empty array stops at position 2", "[]",
                   start_refusal("invalid length 2, expected struct TurnStartParams with 12 elements")),
        refuses<P>("one text", R"(["a"])",
                   start_refusal("invalid length 2, expected struct TurnStartParams with 12 elements")),
        refuses<P>("two texts", R"(["a","b"])",
                   start_refusal("invalid length 2, expected struct TurnStartParams with 12 elements")),
        refuses<P>("thirteen elements", full_array.substr(0, full_array.size() - 1) + ",null]",
                   start_refusal("invalid length 13, expected fewer elements in array")),
        refuses<P>("params that are a string", R"("hi")",
                   start_refusal("invalid type: string \"hi\", expected struct TurnStartParams")),
        refuses<P>("params that are null", "null",
                   start_refusal("invalid type: null, expected struct TurnStartParams")),
    });
}

// Separates members that may be null from members that merely have a default. Lists, flags and the
// access mode may be left out, but null for them is a type fault, while the ids, the budget and
// the nested records take null as absent.
TEST(ProtocolParamsTurnStartRead, MemberRefusals) {
    using P = TurnStartParams;
    // Most rows carry a valid message, so the fault under test is the only one. The enumerations
    // ask for a "string or map" because they have two accepted forms, and a wrong name inside the
    // right form is an unknown variant instead of a type fault. An attachment's size given as "12"
    // is refused, since digits in a string are not converted.
    run({
        refuses<P>("attachments null", R"({"user_message":"hi","attachments":null})",
                   start_refusal("invalid type: null, expected a sequence")),
        refuses<P>("skills null", R"({"user_message":"hi","selected_skill_names":null})",
                   start_refusal("invalid type: null, expected a sequence")),
        refuses<P>("compact_context null", R"({"user_message":"hi","compact_context":null})",
                   start_refusal("invalid type: null, expected a boolean")),
        refuses<P>("plan_mode null", R"({"user_message":"hi","plan_mode":null})",
                   start_refusal("invalid type: null, expected a boolean")),
        refuses<P>("access_mode null", R"({"user_message":"hi","access_mode":null})",
                   start_refusal("invalid type: null, expected string or map")),
        refuses<P>("access_mode unknown", R"({"user_message":"hi","access_mode":"ask"})",
                   start_refusal("unknown variant `ask`, expected `ask_for_approval` or `allow_all_actions`")),
        refuses<P>("message null", R"({"user_message":null})", start_refusal("invalid type: null, expected a string")),
        refuses<P>("budget negative", R"({"user_message":"hi","max_context_tokens":-1})",
                   start_refusal("invalid value: integer `-1`, expected usize")),
        refuses<P>("budget a whole float", R"({"user_message":"hi","max_context_tokens":1.0})",
                   start_refusal("invalid type: floating point `1.0`, expected usize")),
        refuses<P>("a skill name that is not a string", R"({"user_message":"hi","selected_skill_names":["a",1]})",
                   start_refusal("invalid type: integer `1`, expected a string")),
        // Members are read in key order and the first fault wins, before any
        // missing-field check.
        refuses<P>("turn_id sorts before user_message", R"({"turn_id":5,"user_message":7})",
                   start_refusal("invalid type: integer `5`, expected a string")),
        refuses<P>("access_mode sorts before attachments", R"({"attachments":null,"access_mode":1})",
                   start_refusal("invalid type: integer `1`, expected string or map")),
        refuses<P>("a bad member beats the missing message", R"({"plan_mode":"yes"})",
                   start_refusal("invalid type: string \"yes\", expected a boolean")),
        // Nested faults come through unchanged, with no path.
        refuses<P>("settings missing a member", R"({"user_message":"hi","turn_settings":{"version":1}})",
                   start_refusal("missing field `provider_kind`")),
        refuses<P>("continuation missing its reason", R"({"user_message":"hi","continuation":["t"]})",
                   start_refusal("invalid length 1, expected struct TurnContinuation with 4 elements")),
        refuses<P>("an attachment with a bad size",
                   R"({"user_message":"hi","attachments":[["a","b","c","d","12","e"]]})",
                   start_refusal("invalid type: string \"12\", expected u64")),
        refuses<P>("an attachment that is a string", R"({"user_message":"hi","attachments":["a"]})",
                   start_refusal("invalid type: string \"a\", expected struct AttachmentReference")),
    });
}

// ------------------------------------------------------------ nested records

TEST(ProtocolParamsTurnSettingsRead, VersionsAndRequiredMembers) {
    using S = TurnSettings;
    // Builds the expected record for any version while the other five required members stay fixed,
    // so a failing row can only be about the version.
    const auto with_version = [](std::uint32_t v) {
        S s = required_settings();
        s.version = v;
        return s;
    };
    // The five required members other than version, with the values of required_settings() and no
    // braces. The helper below supplies braces and the joining comma.
    const std::string rest =
        R"("provider_kind":"moradel_gateway","model_id":"m","reasoning":"high","task_mode":"plan","approval_policy":"allow_all_actions")";
    // The members passed in must not be empty or end in a comma, since one is added: "version":2
    // becomes {"version":2,"provider_kind":...}. It refers to rest by reference and so must not
    // outlive it.
    const auto object_with = [&](std::string_view members) { return "{" + std::string(members) + "," + rest + "}"; };
    // The version is limited by its 32-bit type alone: 0 and 4294967295 read, and 4294967296 is
    // refused as a value because it is still an integer, only too large. The row with the unknown
    // reasoning also lacks two members, but a bad member is reported first. Two variants are
    // listed with "or", longer lists with "one of".
    run({
        accepts("version 1", object_with(R"("version":1)"), with_version(1)),
        accepts("any version reads: 2", object_with(R"("version":2)"), with_version(2)),
        accepts("any version reads: 0", object_with(R"("version":0)"), with_version(0)),
        accepts("any version reads: the largest u32", object_with(R"("version":4294967295)"),
                with_version(4294967295U)),
        refuses<S>("version one above u32", object_with(R"("version":4294967296)"),
                   "invalid value: integer `4294967296`, expected u32"),
        refuses<S>("version negative", object_with(R"("version":-1)"), "invalid value: integer `-1`, expected u32"),
        refuses<S>("version as a whole float", object_with(R"("version":1.0)"),
                   "invalid type: floating point `1.0`, expected u32"),
        refuses<S>("version null", object_with(R"("version":null)"), "invalid type: null, expected u32"),
        refuses<S>("version as digits", object_with(R"("version":"1")"), "invalid type: string \"1\", expected u32"),

        accepts("an empty model id reads", R"([1,"moradel_gateway","","high","plan","allow_all_actions"])",
                [] {
                    // Changes one member of the fixture, so this row shows that an empty model id
                    // is kept as given and not replaced or refused.
                    S s = required_settings();
                    s.model_id = "";
                    return s;
                }()),
        refuses<S>("no version and no model: version is named", R"({"provider_kind":"moradel_gateway"})",
                   "missing field `version`"),
        refuses<S>(
            "only approval_policy missing",
            R"({"version":1,"provider_kind":"moradel_gateway","model_id":"m","reasoning":"high","task_mode":"plan"})",
            "missing field `approval_policy`"),
        refuses<S>("provider null", R"([1,null,"m","high","plan","allow_all_actions"])",
                   "invalid type: null, expected string or map"),
        refuses<S>("reasoning not one of the nine",
                   R"({"version":1,"provider_kind":"moradel_gateway","model_id":"m","reasoning":"maximum"})",
                   "unknown variant `maximum`, expected one of `auto`, `enabled`, `none`, `minimal`, `low`, "
                   "`medium`, `high`, `max`, `xhigh`"),
        refuses<S>("provider kind unknown", R"([1,"openai","m","high","plan","allow_all_actions"])",
                   "unknown variant `openai`, expected `moradel_gateway` or `custom_openai_compatible`"),
        refuses<S>("settings given as a number", "1", "invalid type: integer `1`, expected struct TurnSettings"),
        refuses<S>("settings given as null", "null", "invalid type: null, expected struct TurnSettings"),
    });
}

// The first six elements are required and the last five optional, so arrays of six to eleven
// elements are acceptable in length. The rows probe both sides of that range as well as null, type
// and range faults in the optional part.
TEST(ProtocolParamsTurnSettingsRead, OptionalSettings) {
    using S = TurnSettings;
    // A std::string copy, because the helper below joins pieces with +, which std::string_view
    // does not offer here.
    const std::string req = std::string(kRequiredSettings);
    // Reopens the required array and appends a tail, which must begin with a comma. With ",8" the
    // result ends in "allow_all_actions",8], so max_steps is the seventh element.
    const auto array_with = [&](std::string_view tail) {
        return req.substr(0, req.size() - 1) + std::string(tail) + "]";
    };
    // Leading nulls in a tail step over settings to reach the one under test: ",null,null,1" puts
    // 1 in the ninth place, automatic_compaction. Null is absence for these settings, even for the
    // boolean, unlike the plain flags of a turn. Five elements fail with length 5, the index of
    // approval_policy, yet the text speaks of 11, the size of the struct. An enumeration given as
    // an object must have exactly one key.
    run({
        accepts("six elements: every optional setting absent", req, required_settings()),
        accepts("all eleven", array_with(R"(,8,4294967295,false,"local_extraction","manual_only")"), full_settings()),
        accepts("nulls read as absent", array_with(",null,null,null,null,null"), required_settings()),
        accepts(
            "max_steps null and no automatic_compaction",
            R"({"version":1,"provider_kind":"moradel_gateway","model_id":"m","reasoning":"high","task_mode":"plan",)"
            R"("approval_policy":"allow_all_actions","max_steps":null,"unknown":{"a":1}})",
            required_settings()),
        accepts("seven elements", array_with(",8"),
                [] {
                    // Only max_steps is set, so the four settings after it must have been left
                    // absent and not filled with zero or false.
                    S s = required_settings();
                    s.max_steps = 8;
                    return s;
                }()),
        refuses<S>("five elements", R"([1,"moradel_gateway","m","high","plan"])",
                   "invalid length 5, expected struct TurnSettings with 11 elements"),
        refuses<S>("empty array", "[]", "invalid length 0, expected struct TurnSettings with 11 elements"),
        refuses<S>("twelve elements", array_with(",null,null,null,null,null,null"),
                   "invalid length 12, expected fewer elements in array"),
        refuses<S>("max_steps negative", array_with(",-1"), "invalid value: integer `-1`, expected u32"),
        refuses<S>("max_steps above u32", array_with(",4294967296"),
                   "invalid value: integer `4294967296`, expected u32"),
        refuses<S>("max_steps a whole float", array_with(",5.0"), "invalid type: floating point `5.0`, expected u32"),
        refuses<S>("tool-call limit a string", array_with(",null,\"3\""), "invalid type: string \"3\", expected u32"),
        refuses<S>("compaction as a number", array_with(",null,null,1"),
                   "invalid type: integer `1`, expected a boolean"),
        refuses<S>("attachment mode unknown", array_with(",null,null,null,\"native\""),
                   "unknown variant `native`, expected one of `auto`, `native_only`, `local_extraction`"),
        refuses<S>("skill policy in an object with two members",
                   array_with(",null,null,null,null,{\"auto\":null,\"x\":null}"),
                   "invalid value: map, expected map with a single key"),
    });
}

// The two trailing members are both optional to send but treat null differently:
// additional_direction takes it as absent, while use_current_settings falls back to false only
// when it is left out.
TEST(ProtocolParamsTurnContinuationRead, FormsAndDefaults) {
    using C = TurnContinuation;
    // The shared expectation of the first three rows, with the switch at its default of false and
    // no direction.
    const C bare{"t", ContinuationReason::RetryAfterTimeout, false, std::nullopt};
    // Elements are read from left to right and the first fault ends the read. So [null,"retry"]
    // reports the null and never gets to the unknown reason, while ["t","retry"] does. One element
    // fails with length 1, because reason at index 1 is the last required member.
    run({
        accepts("two elements: no settings switch, no direction", R"(["t","retry_after_timeout"])", bare),
        accepts("by key", R"({"reason":"retry_after_timeout","source_turn_id":"t"})", bare),
        accepts("direction null",
                R"({"reason":"retry_after_timeout","source_turn_id":"t","additional_direction":null})", bare),
        accepts("four elements", R"(["t","continue_after_cancel",true,"more tests"])",
                C{"t", ContinuationReason::ContinueAfterCancel, true, "more tests"}),
        refuses<C>("switch null is not absence", R"(["t","retry_after_timeout",null])",
                   "invalid type: null, expected a boolean"),
        refuses<C>("switch null by key",
                   R"({"reason":"retry_after_timeout","source_turn_id":"t","use_current_settings":null})",
                   "invalid type: null, expected a boolean"),
        refuses<C>("nothing: the source turn is named first", "{}", "missing field `source_turn_id`"),
        refuses<C>("no reason", R"({"source_turn_id":"t"})", "missing field `reason`"),
        refuses<C>("one element", R"(["t"])", "invalid length 1, expected struct TurnContinuation with 4 elements"),
        refuses<C>("five elements", R"(["t","retry_after_timeout",false,null,null])",
                   "invalid length 5, expected fewer elements in array"),
        refuses<C>("reason unknown", R"(["t","retry"])",
                   "unknown variant `retry`, expected one of `retry_after_failure`, `retry_after_timeout`, "
                   "`continue_after_cancel`, `continue_after_failure`, `continue_after_step_limit`"),
        refuses<C>("source turn null", R"([null,"retry"])", "invalid type: null, expected a string"),
    });
}

// With no defaults in this record, each missing element is a fault, so the length reported for a
// short array is the same as the number of elements sent.
TEST(ProtocolParamsAttachmentRead, AllSixRequired) {
    using A = AttachmentReference;
    // The size separates three faults: -1 is an integer out of range and so an invalid value, "12"
    // is a string, and 18446744073709551616 no longer fits in 64 bits and arrives as a float, so
    // the text shows it rounded as 1.8446744073709552e+19.
    run({
        accepts("by key", std::string(kAttachment), attachment()),
        accepts("by position", R"(["att-1","notes.txt","text/plain","f-1.bin",12,"abc123"])", attachment()),
        accepts("the largest size", R"(["att-1","notes.txt","text/plain","f-1.bin",18446744073709551615,"abc123"])",
                [] {
                    // The full 64-bit maximum has to survive exactly. Going through a double would
                    // round it, as the refusal for the next larger number shows.
                    A a = attachment();
                    a.file_size = std::numeric_limits<std::uint64_t>::max();
                    return a;
                }()),
        refuses<A>("no checksum", R"({"id":"a","filename":"f","mime_type":"m","file_reference":"r","file_size":1})",
                   "missing field `checksum_sha256`"),
        refuses<A>("nothing: id is named first", "{}", "missing field `id`"),
        refuses<A>("size as digits", R"(["a","f","m","r","12","c"])", "invalid type: string \"12\", expected u64"),
        refuses<A>("size negative", R"(["a","f","m","r",-1,"c"])", "invalid value: integer `-1`, expected u64"),
        refuses<A>("size beyond 64 bits", R"(["a","f","m","r",18446744073709551616,"c"])",
                   "invalid type: floating point `1.8446744073709552e+19`, expected u64"),
        refuses<A>("id null", R"([null,"f","m","r",1,"c"])", "invalid type: null, expected a string"),
        refuses<A>("five elements", R"(["a","f","m","r",1])",
                   "invalid length 5, expected struct AttachmentReference with 6 elements"),
        refuses<A>("seven elements", R"(["a","f","m","r",1,"c",null])",
                   "invalid length 7, expected fewer elements in array"),
    });
}

// ------------------------------------------------------------ writing

TEST(ProtocolParamsTurnStartWrite, GenericForm) {
    // Absent texts and the budget are null; empty lists and absent nested
    // records are left out.
    EXPECT_EQ(json::write_compact(message_only().to_value()),
              R"({"access_mode":"ask_for_approval","compact_context":false,"max_context_tokens":null,)"
              R"("plan_mode":false,"session_id":null,"turn_id":null,"user_message":"hi","workspace_root":null})");

    // Sorting applies at each level: the attachment starts with checksum_sha256 here, while its
    // direct form starts with id. The list of skill names keeps its own order and its empty entry,
    // since only keys are sorted.
    EXPECT_EQ(
        json::write_compact(full_turn().to_value()),
        R"({"access_mode":"allow_all_actions",)"
        R"("attachments":[{"checksum_sha256":"abc123","file_reference":"f-1.bin","file_size":12,)"
        R"("filename":"notes.txt","id":"att-1","mime_type":"text/plain"}],)"
        R"("compact_context":true,)"
        R"("continuation":{"additional_direction":"go on","reason":"continue_after_step_limit",)"
        R"("source_turn_id":"turn-0","use_current_settings":true},)"
        R"("max_context_tokens":32000,"plan_mode":true,"selected_skill_names":["lint",""],)"
        R"("session_id":"sess-1","turn_id":"turn-1",)"
        R"("turn_settings":{"approval_policy":"allow_all_actions","attachment_processing_mode":"local_extraction",)"
        R"("automatic_compaction":false,"max_steps":8,"max_total_tool_calls":4294967295,"model_id":"m",)"
        R"("provider_kind":"moradel_gateway","reasoning":"high","skill_activation_policy":"manual_only",)"
        R"("task_mode":"plan","version":1},)"
        R"("user_message":"hi","workspace_root":"/w"})");
}

// Checks two written forms of one record. serialize() keeps declaration order and starts with
// version, while to_value() written compactly has sorted keys and starts with approval_policy.
// Both leave out absent optional settings.
TEST(ProtocolParamsTurnSettingsWrite, DirectAndGenericForms) {
    // The example settings: custom provider, model m, automatic reasoning,
    // agent mode, asking for approval, at most 8 steps.
    TurnSettings s;
    // Only four members are assigned. The auto, agent and ask_for_approval in the expected texts
    // come from the struct's defaults, so changing a default breaks this row.
    s.version = 1;
    s.provider_kind = TurnProviderKind::CustomOpenAiCompatible;
    s.model_id = "m";
    s.max_steps = 8;
    // Each row holds the record with its two texts side by side, so a new member has to be placed
    // in both: by declaration in direct and by alphabet in generic.
    const struct {
        TurnSettings settings;
        std::string_view direct;
        std::string_view generic;
    } rows[] = {
        {s,
         R"({"version":1,"provider_kind":"custom_openai_compatible","model_id":"m","reasoning":"auto",)"
         R"("task_mode":"agent","approval_policy":"ask_for_approval","max_steps":8})",
         R"({"approval_policy":"ask_for_approval","max_steps":8,"model_id":"m",)"
         R"("provider_kind":"custom_openai_compatible","reasoning":"auto","task_mode":"agent","version":1})"},
        // No optional setting: exactly the six required members, no nulls.
        {required_settings(),
         R"({"version":1,"provider_kind":"moradel_gateway","model_id":"m","reasoning":"high","task_mode":"plan",)"
         R"("approval_policy":"allow_all_actions"})",
         R"({"approval_policy":"allow_all_actions","model_id":"m","provider_kind":"moradel_gateway",)"
         R"("reasoning":"high","task_mode":"plan","version":1})"},
        {full_settings(),
         R"({"version":1,"provider_kind":"moradel_gateway","model_id":"m","reasoning":"high","task_mode":"plan",)"
         R"("approval_policy":"allow_all_actions","max_steps":8,"max_total_tool_calls":4294967295,)"
         R"("automatic_compaction":false,"attachment_processing_mode":"local_extraction",)"
         R"("skill_activation_policy":"manual_only"})",
         R"({"approval_policy":"allow_all_actions","attachment_processing_mode":"local_extraction",)"
         R"("automatic_compaction":false,"max_steps":8,"max_total_tool_calls":4294967295,"model_id":"m",)"
         R"("provider_kind":"moradel_gateway","reasoning":"high","skill_activation_policy":"manual_only",)"
         R"("task_mode":"plan","version":1})"},
    };
    for (const auto& row : rows) {
        // Compares raw text, not parsed JSON, so a change in member order or an added space fails
        // even though it would read back as the same record.
        EXPECT_EQ(row.settings.serialize(), row.direct);
        EXPECT_EQ(json::write_compact(row.settings.to_value()), row.generic);
    }

    // The bytes are hashed, so the string escaping is fixed too.
    TurnSettings odd = required_settings();
    odd.model_id = "a\"b\\c\n\t\x01/\x7f\xc3\xa9";
    // Written as an ordinary literal because the expected text contains raw bytes such as \x7f,
    // which a raw literal could not express. Hence the doubled backslashes for those that belong
    // to the JSON.
    EXPECT_EQ(
        odd.serialize(),
        "{\"version\":1,\"provider_kind\":\"moradel_gateway\",\"model_id\":\"a\\\"b\\\\c\\n\\t\\u0001/\x7f\xc3\xa9\","
        "\"reasoning\":\"high\",\"task_mode\":\"plan\",\"approval_policy\":\"allow_all_actions\"}");
}

// An absent direction is left out of both written forms and never written as null, unlike the
// absent texts of a turn, which its generic form does write as null.
TEST(ProtocolParamsTurnContinuationWrite, DirectionOnlyWhenPresent) {
    // The switch is false on purpose: the expected texts still contain it, which shows that a
    // false flag is written and only the optional member can disappear.
    const TurnContinuation with{"t", ContinuationReason::RetryAfterFailure, false, "be brief"};
    TurnContinuation without = with;
    // The second record differs from the first in the direction alone, so any other difference
    // between the two texts would be a fault.
    without.additional_direction.reset();

    // Direct form, with the optional member last, as declared; without it the text simply ends
    // after the switch and leaves no comma behind.
    EXPECT_EQ(with.serialize(), R"({"source_turn_id":"t","reason":"retry_after_failure","use_current_settings":false,)"
                                R"("additional_direction":"be brief"})");
    EXPECT_EQ(without.serialize(),
              R"({"source_turn_id":"t","reason":"retry_after_failure","use_current_settings":false})");
    // In the generic form the direction sorts to the front, so leaving it out changes the start of
    // the text and not its end.
    EXPECT_EQ(json::write_compact(with.to_value()),
              R"({"additional_direction":"be brief","reason":"retry_after_failure","source_turn_id":"t",)"
              R"("use_current_settings":false})");
    EXPECT_EQ(json::write_compact(without.to_value()),
              R"({"reason":"retry_after_failure","source_turn_id":"t","use_current_settings":false})");

    // A null direction read in is written back without the member.
    auto read = json::parse<TurnContinuation>(R"(["t","retry_after_failure",false,null])");
    // Guards the dereference below; a failed read ends the test here.
    ASSERT_TRUE(read);
    // Null and absence become the same state when read, so writing does not reproduce the input,
    // and both spellings end in one text.
    EXPECT_EQ(read->serialize(), without.serialize());
}

// Covers the direct form only, in declaration order, for a single reference and for a list built
// from the same member texts.
TEST(ProtocolParamsAttachmentWrite, OneReferenceAndTheList) {
    EXPECT_EQ(attachment().serialize(), kAttachment);

    // Zero size and an empty checksum are values, not absence, so both must still appear in the
    // text. The quotes in the file name check that escaping also applies inside a list.
    AttachmentReference second{"att-2", "a \"b\".pdf", "application/pdf", "f-2.bin", 0, ""};
    const std::vector<AttachmentReference> list{attachment(), second};
    // The list is the single texts joined by a comma inside brackets, without spaces, so its first
    // element must equal kAttachment byte for byte.
    EXPECT_EQ(serialize_attachments(list),
              "[" + std::string(kAttachment) +
                  R"(,{"id":"att-2","filename":"a \"b\".pdf","mime_type":"application/pdf","file_reference":"f-2.bin",)"
                  R"("file_size":0,"checksum_sha256":""}])");
    // No attachments gives an empty array and not an empty string, so the result can still be
    // parsed as a list.
    EXPECT_EQ(serialize_attachments({}), "[]");
}

// Covers the report on its own and wrapped as notification data. Both are checked in the generic
// form, so the keys come out sorted whatever the order of the fields.
TEST(ProtocolParamsProcessCleanupWrite, ReportAndNotificationData) {
    // Fields are filled by position: turn, call, state, cause, detail. The expected text has them
    // in another order, because call_id and cause sort first. This is also the record that covers
    // the timeout cause.
    const ToolCallStatePayload report{"turn-1", "call-1", ProcessCleanupState::Incomplete, ProcessEndCause::Timeout,
                                      "process group still alive"};
    const std::string report_text =
        R"({"call_id":"call-1","cause":"timeout","detail":"process group still alive","state":"incomplete",)"
        R"("turn_id":"turn-1"})";
    EXPECT_EQ(json::write_compact(report.to_value()), report_text);
    // The wrapper embeds the report's text unchanged, so the turn id appears twice: once inside
    // the report and once beside it.
    EXPECT_EQ(json::write_compact(ProcessCleanupData{"turn-1", report}.to_value()),
              R"({"report":)" + report_text + R"(,"turn_id":"turn-1"})");

    // Every spelling of both enumerations.
    const struct {
        // Each row pairs a different state with a different cause. Three rows cover the three
        // states, and together with the timeout above they cover four causes, so the two
        // enumerations need not be crossed.
        ProcessCleanupState state;
        ProcessEndCause cause;
        std::string_view text;
    } spellings[] = {
        {ProcessCleanupState::Verified, ProcessEndCause::Completed,
         R"({"call_id":"c","cause":"completed","detail":"","state":"verified","turn_id":"t"})"},
        {ProcessCleanupState::Incomplete, ProcessEndCause::Cancelled,
         R"({"call_id":"c","cause":"cancelled","detail":"","state":"incomplete","turn_id":"t"})"},
        {ProcessCleanupState::Unknown, ProcessEndCause::Failed,
         R"({"call_id":"c","cause":"failed","detail":"","state":"unknown","turn_id":"t"})"},
    };
    for (const auto& row : spellings) {
        // The empty detail is still written as "", so the member is there whether or not there is
        // something to say.
        EXPECT_EQ(json::write_compact(ToolCallStatePayload{"t", "c", row.state, row.cause, ""}.to_value()), row.text);
    }
}

// ------------------------------------------------------------ round trip

constexpr int kRounds = 300;
// A fixed value, so a failing round can be run again with the same start; it is printed in the
// trace for that purpose.
constexpr std::uint64_t kSeed = 20240607;

// The turn parameter records, built from the shared generator's pieces.
class ParamsGen : public test_support::Gen {
public:
    using Gen::Gen;

    // Values are given by position, so the draws must follow the order of the struct's fields.
    // Four texts in a row would hide a swap from the compiler. A braced list is evaluated from
    // left to right, which keeps the order of the draws fixed across compilers.
    AttachmentReference attachment() { return {text(), text(), text(), text(), u64(), text()}; }

    // The direction is drawn through maybe(), so the round trip meets both records that write the
    // member and records that leave it out.
    TurnContinuation continuation() {
        return {text(), pick<ContinuationReason>(), coin(), maybe([&] { return text(); })};
    }

    // Six plain draws for the required members, then five through maybe() for the optional ones. A
    // required member added to the struct needs its draw in the same place here, or the following
    // values shift by one.
    TurnSettings settings() {
        return {u32(),
                pick<TurnProviderKind>(),
                text(),
                pick<ReasoningSelection>(),
                pick<TaskMode>(),
                pick<AccessMode>(),
                maybe([&] { return u32(); }),
                maybe([&] { return u32(); }),
                maybe([&] { return coin(); }),
                maybe([&] { return pick<AttachmentProcessingMode>(); }),
                maybe([&] { return pick<SkillActivationPolicy>(); })};
    }

    // Builds on the smaller generators, so nested records vary along with the turn. The budget's
    // lambda states json::usize as its return type so that the optional has the type of the field
    // even where u64() returns a different integer type.
    TurnStartParams turn() {
        return {maybe([&] { return text(); }),
                maybe([&] { return text(); }),
                text(),
                list([&] { return attachment(); }),
                maybe([&] { return text(); }),
                pick<AccessMode>(),
                coin(),
                coin(),
                list([&] { return text(); }),
                maybe([&]() -> json::usize { return u64(); }),
                maybe([&] { return settings(); }),
                maybe([&] { return continuation(); })};
    }

    // The state and the cause are drawn independently, so combinations beyond the hand-written
    // spellings can come up as well.
    ToolCallStatePayload report() {
        return {text(), text(), pick<ProcessCleanupState>(), pick<ProcessEndCause>(), text()};
    }

};

// Reads the generic value straight from memory, without text in between, so a fault in to_value()
// or in the reader cannot be confused with one in the writer or parser.
template <class T>
std::expected<T, std::string> through_value(json::Value v) {
    // The value is taken by copy and moved on, so the caller's own value is not affected by
    // whatever the reader does with it.
    auto got = json::read<T>(std::move(v));
    if (!got) return std::unexpected(got.error().to_string());
    return std::move(*got);
}

// A generic value as it is stored: written as compact text, read back as a
// generic value, then read as the record (the queue's road).
template <class T>
std::expected<T, std::string> through_stored_value(const json::Value& v) {
    // Going through text adds escaping and number formatting to the test: a large integer or an
    // odd string has to survive being written and parsed.
    auto reparsed = json::parse_value(json::write_compact(v));
    // Text that does not parse is a fault of the writer, and the prefix keeps it apart from a
    // record that parsed but was refused.
    if (!reparsed) return std::unexpected("not JSON: " + reparsed.error().to_string());
    return through_value<T>(std::move(*reparsed));
}

// For the forms that serialize() and serialize_attachments() write directly. The record is parsed
// from the text in one call, without a generic value being handled here.
template <class T>
std::expected<T, std::string> through_text(const std::string& text) {
    auto got = json::parse<T>(text);
    if (!got) return std::unexpected(got.error().to_string());
    return std::move(*got);
}

// T is deduced from both got and want, so the two must agree exactly; that is why callers name the
// type when they call the through_ helpers.
template <class T>
void expect_same(const std::expected<T, std::string>& got, const T& want, std::string_view form) {
    // Ends only this helper, so after one failed form the round still goes on to the next. The
    // error is streamed only on failure, when got is certain to hold one.
    ASSERT_TRUE(got) << form << ": " << got.error();
    EXPECT_EQ(*got, want) << form << ": " << json::write_compact(want);
}

// Complements the tests on fixed texts: those pin the bytes for a few records, while this one
// checks over many that what was written can be read back without loss.
TEST(ProtocolParamsTurnRoundTrip, EveryWrittenFormReadsBackEqual) {
    // One generator serves all the rounds, so a round cannot be replayed alone; to reach it again,
    // run from the seed.
    ParamsGen gen(kSeed);
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    for (int round = 0; round < kRounds; ++round) {
        // Nested inside the seed's trace, so a failure gives both the seed and the round.
        SCOPED_TRACE("round " + std::to_string(round));

        const TurnStartParams turn = gen.turn();
        // The turn is checked with and without text in between. If only the stored form fails, the
        // fault lies in writing or parsing; if both do, it lies in to_value() or the reader.
        expect_same(through_value<TurnStartParams>(turn.to_value()), turn, "turn start, generic value");
        expect_same(through_stored_value<TurnStartParams>(turn.to_value()), turn, "turn start, stored");

        const TurnSettings settings = gen.settings();
        // Settings and continuations have two written forms, so each is checked by its own road:
        // direct text through json::parse, and the generic form through the stored road.
        expect_same(through_text<TurnSettings>(settings.serialize()), settings, "settings, direct text");
        expect_same(through_stored_value<TurnSettings>(settings.to_value()), settings, "settings, generic value");

        const TurnContinuation continuation = gen.continuation();
        expect_same(through_text<TurnContinuation>(continuation.serialize()), continuation,
                    "continuation, direct text");
        expect_same(through_stored_value<TurnContinuation>(continuation.to_value()), continuation,
                    "continuation, generic value");

        // The list may come out empty, which tests "[]" as a round trip too.
        const auto attachments = gen.list([&] { return gen.attachment(); });
        expect_same(through_text<std::vector<AttachmentReference>>(serialize_attachments(attachments)), attachments,
                    "attachment list");
        // Calling front() on an empty vector is undefined, so a round without attachments skips
        // the single reference.
        if (!attachments.empty()) {
            expect_same(through_text<AttachmentReference>(attachments.front().serialize()), attachments.front(),
                        "one attachment");
        }

        const ToolCallStatePayload report = gen.report();
        // The report has only its generic form in these tests, so a single road is enough for it.
        expect_same(through_stored_value<ToolCallStatePayload>(report.to_value()), report, "clean-up report");
    }
}

}  // namespace
