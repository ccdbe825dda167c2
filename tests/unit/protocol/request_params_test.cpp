// Parameters of "initialize", the provider, skill and QA budget requests:
// both forms of every record with the exact reading texts, the values read,
// the full refusal messages on the direct and the background roads, and the
// readers the dispatcher's method table carries. None of these records is
// written, so there is nothing to round-trip.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "protocol/initialize_params.hpp"
#include "protocol/provider_params.hpp"
#include "protocol/qa_budget_params.hpp"
#include "protocol/skill_params.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"
#include "support/read_outcome.hpp"
#include "support/json_fixtures.hpp"

namespace {

using test_support::kOk;
using test_support::value_outcome;
using records::SkillManagementScope;

using test_support::parse_json;

// Parses the text, reads it as P and hands the record over for comparison. ASSERT macros return
// void and cannot be used in a function with a result, so a refusal is recorded with EXPECT and a
// default P comes back; the caller's comparison then runs on that default. P therefore has to be
// default constructible.
template <class P>
P read_ok(std::string_view text) {
    auto read = json::read<P>(parse_json(text));
    EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().to_string());
    return read ? std::move(*read) : P{};
}

// The refusal text of a read, or "ok".
template <class T>
std::string refusal(const std::expected<T, std::string>& read) {
    // The record itself is dropped here; a test that needs its values has to read it another way.
    return read ? std::string(kOk) : read.error();
}

// The same source in its two accepted forms, which the tests use in place of each other. Being
// std::string, they can be joined with + to the raw literals around them, which two literals could
// not.
const std::string kSource = R"({"owner":"octo","repository":"skills","path":"skills/pdf","requested_ref":"main"})";
const std::string kSourceArray = R"(["octo","skills","skills/pdf","main"])";
const std::string kTarget = R"({"id":"pdf","name":"pdf","scope":"workspace"})";

// A "qa_budget/enable" object with every member valid, one member replaced
// by `value` (or left out when `value` is empty).
std::string qa_enable_with(std::string_view key = "", std::optional<std::string_view> value = "") {
    // Values are JSON text and are pasted in as they stand, so a string value needs its own
    // quotes: R"("")" gives an empty string, while "" would leave nothing after the colon. Called
    // without arguments, the key is empty, matches no member and the object stays valid. A key
    // that is not in this list likewise changes nothing, so rows must spell it exactly.
    const std::array<std::pair<std::string_view, std::string_view>, 10> members{{
        {"scope_id", R"("qa-1")"},
        {"max_requests", "10"},
        {"max_output_tokens_per_request", "2048"},
        {"max_estimated_input_tokens_per_request", "9000"},
        {"max_reported_input_tokens", "50000"},
        {"baseline_reported_input_tokens", "1"},
        {"baseline_cached_input_tokens", "2"},
        {"baseline_output_tokens", "3"},
        {"prior_unresolved_requests", "0"},
        {"operator_authorized", "true"},
    }};
    std::string out = "{";
    for (const auto& [k, v] : members) {
        std::string_view shown = v;
        if (k == key) {
            // std::nullopt leaves the member out together with its comma.
            if (!value) continue;
            shown = *value;
        }
        // A length above 1 means that a member already follows the opening brace. Testing the
        // length, not the index, keeps the commas right when the first member, scope_id, is left
        // out.
        if (out.size() > 1) out += ',';
        out += '"' + std::string(k) + "\":" + std::string(shown);
    }
    return out + "}";
}

// The reader is a plain function pointer, which hides the record type, so rows for different
// records can share one table and one loop.
struct ReadRow {
    std::string (*read)(std::string_view);
    std::string input;
    std::string expected;  // "ok" or the reading error's text
};

// EXPECT lets the remaining rows run after a mismatch, and the printed input tells which row it
// was.
void check_rows(const std::vector<ReadRow>& rows) {
    for (const auto& row : rows) EXPECT_EQ(row.read(row.input), row.expected) << row.input;
}

// ------------------------------------------------------------ reading texts

TEST(ProtocolParamsRead, Initialize) {
    // Naming one instantiation of the template yields a pointer of the type that ReadRow::read
    // holds.
    const auto init = &value_outcome<protocol::InitializeParams>;
    // In an object an optional member may be absent or null. In an array only the last of the five
    // may be absent: four elements read, three do not, though the refusal still names five. A
    // wrong kind is reported ahead of a missing member, because the members present are read
    // first: with client_name given, client_version absent and workspace_root true, the refusal is
    // about the boolean.
    check_rows({
        {init, R"({"client_name":"ide","client_version":"1.0"})", "ok"},
        {init, R"({"client_name":"","client_version":"","storage_root":null,"qa_budget_storage_root":null})", "ok"},
        {init, R"(["ide","1.0",null,null])", "ok"},
        {init, R"(["ide","1.0","/w","/s","/q"])", "ok"},
        {init, R"(["ide","1.0",null])", "invalid length 3, expected struct InitializeParams with 5 elements"},
        {init, R"(["ide"])", "invalid length 1, expected struct InitializeParams with 5 elements"},
        {init, R"(["ide","1.0",null,null,null,null])", "invalid length 6, expected fewer elements in array"},
        {init, "null", "invalid type: null, expected struct InitializeParams"},
        {init, "{}", "missing field `client_name`"},
        {init, R"({"client_name":"ide"})", "missing field `client_version`"},
        // keys are compared byte for byte; the other spelling is skipped
        {init, R"({"Client_name":"ide","client_version":"1.0"})", "missing field `client_name`"},
        // members are taken in key order, so the first wrong one by key wins
        {init, R"({"client_version":1,"client_name":2})", "invalid type: integer `2`, expected a string"},
        {init, R"({"client_name":"ide","client_version":"1.0","storage_root":7})",
         "invalid type: integer `7`, expected a string"},
        {init, R"({"client_name":"ide","workspace_root":true})", "invalid type: boolean `true`, expected a string"},
    });
}

// Unlike initialize, these arrays need their full length even though the trailing members are
// optional: ["k","u"] is refused, and a caller without a key must write null in its place.
TEST(ProtocolParamsRead, Providers) {
    const auto models = &value_outcome<protocol::ProviderModelsParams>;
    const auto configure = &value_outcome<protocol::ProviderConfigureParams>;
    // Empty strings pass, because reading checks kinds and presence, not whether a provider or
    // model is usable. null is refused for reasoning_effort, which is required, but accepted for
    // the optional custom_base_url.
    check_rows({
        {models, R"({"provider_kind":"moradel_gateway"})", "ok"},
        {models, R"({"provider_kind":"","custom_base_url":null,"api_key":null})", "ok"},
        // `api_key` sorts before the missing `provider_kind`
        {models, R"({"api_key":5})", "invalid type: integer `5`, expected a string"},
        {models, R"({"custom_base_url":"http://h"})", "missing field `provider_kind`"},
        {models, R"(["k",null,null])", "ok"},
        {models, R"(["k","u"])", "invalid length 2, expected struct ProviderModelsParams with 3 elements"},
        {models, R"(["k",null,null,null])", "invalid length 4, expected fewer elements in array"},
        {models, R"("k")", R"(invalid type: string "k", expected struct ProviderModelsParams)"},

        {configure, R"({"provider_kind":"","model":"","reasoning_effort":""})", "ok"},
        {configure, R"({"provider_kind":"k","model":"m"})", "missing field `reasoning_effort`"},
        {configure, R"({"provider_kind":"k","model":"m","reasoning_effort":null})",
         "invalid type: null, expected a string"},
        {configure, R"({"provider_kind":"k","model":"m","reasoning_effort":"high","api_key":["sk"]})",
         "invalid type: sequence, expected a string"},
        {configure, R"(["k","m","auto",null,"sk"])", "ok"},
        {configure, R"(["k","m","auto",null])",
         "invalid length 4, expected struct ProviderConfigureParams with 5 elements"},
        {configure, "[]", "invalid length 0, expected struct ProviderConfigureParams with 5 elements"},
        {configure, "{}", "missing field `provider_kind`"},
    });
}

// The record has no members, so nothing inside an object can be wrong, not even a user_initiated
// of the wrong kind. An array is measured against zero elements, so a single one is already too
// many.
TEST(ProtocolParamsRead, SkillListTakesAnyObjectOrAnEmptyArray) {
    const auto list = &value_outcome<protocol::SkillListParams>;
    check_rows({
        {list, "{}", "ok"},
        {list, R"({"anything":[1,{"x":null}],"user_initiated":"no"})", "ok"},
        {list, "[]", "ok"},
        {list, "[1]", "invalid length 1, expected fewer elements in array"},
        {list, "[null,null]", "invalid length 2, expected fewer elements in array"},
        {list, R"("x")", R"(invalid type: string "x", expected struct SkillListParams)"},
        {list, "null", "invalid type: null, expected struct SkillListParams"},
    });
}

// The target is read by the same rules in both forms; its faults come back
// as they are, with no mention of the enclosing member.
TEST(ProtocolParamsRead, SkillManagementAndItsTarget) {
    const auto manage = &value_outcome<protocol::SkillManagementParams>;
    // The flag may be absent in both forms, which makes a one-element array valid, but it may not
    // be null: absence selects the default, while null is a wrong kind. The inner target has no
    // such member, so its array needs exactly three elements. A scope is accepted as a string or
    // as a one-key map with a null value, {"workspace":null}, and its name is compared with its
    // letter case.
    check_rows({
        {manage, R"({"target":)" + kTarget + "}", "ok"},
        {manage, "[" + kTarget + "]", "ok"},
        {manage, "[" + kTarget + ",true]", "ok"},
        {manage, "[" + kTarget + ",true,1]", "invalid length 3, expected fewer elements in array"},
        {manage, "[]", "invalid length 0, expected struct SkillManagementParams with 2 elements"},
        {manage, R"({"user_initiated":true})", "missing field `target`"},
        {manage, R"({"target":)" + kTarget + R"(,"user_initiated":"true"})",
         R"(invalid type: string "true", expected a boolean)"},
        {manage, R"({"target":)" + kTarget + R"(,"user_initiated":null})", "invalid type: null, expected a boolean"},
        {manage, R"({"target":["pdf","pdf","global"]})", "ok"},
        {manage, R"({"target":{"id":"","name":"","scope":{"workspace":null}}})", "ok"},
        {manage, R"({"target":["pdf","pdf"]})", "invalid length 2, expected struct SkillManagementTarget with 3 elements"},
        {manage, R"({"target":{"id":"pdf","name":"pdf"}})", "missing field `scope`"},
        {manage, R"({"target":{"id":"pdf","name":"pdf","scope":"Global"}})",
         "unknown variant `Global`, expected `global` or `workspace`"},
        {manage, R"({"target":{"id":"pdf","name":"pdf","scope":null}})", "invalid type: null, expected string or map"},
        {manage, R"({"target":"pdf"})", R"(invalid type: string "pdf", expected struct SkillManagementTarget)"},
        // a key in another letter case names no field and is skipped
        {manage, R"({"Target":)" + kTarget + "}", "missing field `target`"},
    });
}

TEST(ProtocolParamsRead, SkillInspectAndItsSource) {
    const auto inspect = &value_outcome<protocol::SkillInspectParams>;
    // The array order is source, user_initiated, operation_id, and the last two may be absent: one
    // element reads, three read, four are too many. The nested source is stricter and needs its
    // four elements or its four named members. operation_id takes null as absent; a number there
    // is refused, not converted to text.
    check_rows({
        {inspect, R"({"source":)" + kSource + "}", "ok"},
        {inspect, R"({"source":)" + kSourceArray + "}", "ok"},
        {inspect, "[" + kSource + "]", "ok"},
        {inspect, "[" + kSourceArray + R"(,true,"op-1"])", "ok"},
        {inspect, "[" + kSource + R"(,false,"op",1])", "invalid length 4, expected fewer elements in array"},
        {inspect, "[]", "invalid length 0, expected struct SkillInspectParams with 3 elements"},
        {inspect, R"({"source":)" + kSource + R"(,"operation_id":null})", "ok"},
        {inspect, R"({"source":)" + kSource + R"(,"operation_id":7})", "invalid type: integer `7`, expected a string"},
        {inspect, R"({"source":5})", "invalid type: integer `5`, expected struct GitHubSkillSourceParams"},
        {inspect, R"({"source":["octo","skills","skills/pdf"]})",
         "invalid length 3, expected struct GitHubSkillSourceParams with 4 elements"},
        {inspect, R"({"source":["octo","skills","skills/pdf","main","x"]})",
         "invalid length 5, expected fewer elements in array"},
        {inspect, R"({"source":{"owner":"octo","repository":"skills","path":"p"}})", "missing field `requested_ref`"},
        {inspect, R"({"source":{"owner":"octo","repository":"skills","requested_ref":"main"}})", "missing field `path`"},
        {inspect, R"({"source":{"owner":"","repository":"","path":"","requested_ref":""}})", "ok"},
        {inspect, R"({"operation_id":"op"})", "missing field `source`"},
    });
}

TEST(ProtocolParamsRead, SkillInstallAndUpdate) {
    const auto install = &value_outcome<protocol::SkillInstallParams>;
    const auto update = &value_outcome<protocol::SkillUpdateParams>;
    // The two records put the flag in different places: install is scope, source, user_initiated,
    // operation_id, while update is target, source, expected_commit_sha, user_initiated. So true
    // as the third element is the flag in one and a wrong kind in the other. In update, source
    // sorts before target, so in object form a faulty source is reported ahead of a faulty target.
    check_rows({
        {install, R"({"scope":"global","source":)" + kSource + "}", "ok"},
        {install, R"({"scope":"workspace","source":)" + kSourceArray + "}", "ok"},
        {install, R"(["workspace",)" + kSource + "]", "ok"},
        {install, R"(["workspace"])", "invalid length 1, expected struct SkillInstallParams with 4 elements"},
        {install, R"({"scope":"Global","source":)" + kSource + "}",
         "unknown variant `Global`, expected `global` or `workspace`"},
        // `scope` sorts before `source`: its fault is the one reported
        {install, R"({"scope":"x","source":5})", "unknown variant `x`, expected `global` or `workspace`"},
        {install, R"({"source":)" + kSource + "}", "missing field `scope`"},
        {install, R"({"scope":"global","source":)" + kSource + R"(,"user_initiated":1})",
         "invalid type: integer `1`, expected a boolean"},

        {update, R"({"target":)" + kTarget + R"(,"source":)" + kSource + "}", "ok"},
        {update, R"({"target":)" + kTarget + R"(,"source":)" + kSource + R"(,"expected_commit_sha":null})", "ok"},
        {update, R"({"target":)" + kTarget + R"(,"source":)" + kSource + R"(,"user_initiated":null})",
         "invalid type: null, expected a boolean"},
        {update, R"({"target":)" + kTarget + R"(,"source":{"owner":"o","repository":"r","path":"p"}})",
         "missing field `requested_ref`"},
        {update, "[" + kTarget + "," + kSource + "]", "ok"},
        {update, "[" + kTarget + "]", "invalid length 1, expected struct SkillUpdateParams with 4 elements"},
        {update, "[" + kTarget + "," + kSource + ",null,false,1]", "invalid length 5, expected fewer elements in array"},
        {update, R"({"source":)" + kSource + "}", "missing field `target`"},
    });
}

TEST(ProtocolParamsRead, SkillCancel) {
    const auto cancel = &value_outcome<protocol::SkillCancelParams>;
    // An empty or blank id reads, since the reader does not judge contents. operation_id is
    // required here and null is refused, whereas inspect, where the same member is optional,
    // accepts null.
    check_rows({
        {cancel, R"({"operation_id":""})", "ok"},
        {cancel, R"({"operation_id":"  "})", "ok"},
        {cancel, R"(["op"])", "ok"},
        {cancel, "{}", "missing field `operation_id`"},
        {cancel, R"({"OPERATION_ID":"op"})", "missing field `operation_id`"},
        {cancel, R"({"operation_id":null})", "invalid type: null, expected a string"},
        {cancel, "[]", "invalid length 0, expected struct SkillCancelParams with 1 element"},
        {cancel, R"(["op",1])", "invalid length 2, expected fewer elements in array"},
    });
}

TEST(ProtocolParamsRead, QaBudgetEnableCountsAndPresence) {
    const auto enable = &value_outcome<protocol::QaBudgetEnableParams>;
    // The bounds are those of the unsigned types: 4294967295 is the largest u32 and one more is
    // refused; 18446744073709551615 is the largest u64 and reads. An integer out of range is an
    // invalid value, while a number written with a point or an exponent is an invalid type even
    // when it is whole, so 1e3 is refused and shown as 1000.0. Zero requests and a false
    // authorization both read; whether they are acceptable is not decided by the reader.
    check_rows({
        {enable, qa_enable_with(), "ok"},
        {enable, qa_enable_with("max_output_tokens_per_request", "4294967295"), "ok"},
        {enable, qa_enable_with("max_output_tokens_per_request", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {enable, qa_enable_with("max_output_tokens_per_request", "-1"), "invalid value: integer `-1`, expected u32"},
        {enable, qa_enable_with("max_output_tokens_per_request", "1.5"),
         "invalid type: floating point `1.5`, expected u32"},
        {enable, qa_enable_with("max_requests", "18446744073709551615"), "ok"},
        {enable, qa_enable_with("max_requests", "0"), "ok"},
        {enable, qa_enable_with("max_requests", "-1"), "invalid value: integer `-1`, expected u64"},
        {enable, qa_enable_with("max_requests", "1.0"), "invalid type: floating point `1.0`, expected u64"},
        {enable, qa_enable_with("max_requests", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
        {enable, qa_enable_with("max_requests", R"("5")"), R"(invalid type: string "5", expected u64)"},
        {enable, qa_enable_with("baseline_output_tokens", "null"), "invalid type: null, expected u64"},
        // no member has a default: leaving one out is a refusal
        {enable, qa_enable_with("prior_unresolved_requests", std::nullopt), "missing field `prior_unresolved_requests`"},
        {enable, qa_enable_with("operator_authorized", std::nullopt), "missing field `operator_authorized`"},
        {enable, qa_enable_with("operator_authorized", "null"), "invalid type: null, expected a boolean"},
        {enable, qa_enable_with("scope_id", std::nullopt), "missing field `scope_id`"},
        {enable, qa_enable_with("scope_id", R"("")"), "ok"},
        {enable, R"(["s",1,2,3,4,5,6,7,8,false])", "ok"},
        {enable, R"(["s",1,2,3,4,5,6,7,8])", "invalid length 9, expected struct QaBudgetEnableParams with 10 elements"},
        {enable, R"(["s",1,2,3,4,5,6,7,8,false,null])", "invalid length 11, expected fewer elements in array"},
        {enable, "true", "invalid type: boolean `true`, expected struct QaBudgetEnableParams"},
    });
}

TEST(ProtocolParamsRead, QaBudgetScopeAndAuthorization) {
    const auto scope = &value_outcome<protocol::QaBudgetScopeParams>;
    const auto auth = &value_outcome<protocol::QaBudgetAuthorizationParams>;
    // operator_authorized must be present as a real boolean, but false reads as well as true, so a
    // caller has to look at the value. With both members wrong, operator_authorized sorts before
    // scope_id and its fault is the one shown.
    check_rows({
        {scope, R"({"scope_id":"s","operator_authorized":false})", "ok"},
        {scope, R"(["s",true])", "ok"},
        {scope, R"({"scope_id":"s"})", "missing field `operator_authorized`"},
        {scope, R"(["s"])", "invalid length 1, expected struct QaBudgetScopeParams with 2 elements"},
        {scope, R"({"scope_id":1,"operator_authorized":"yes"})", R"(invalid type: string "yes", expected a boolean)"},

        {auth, R"({"operator_authorized":true})", "ok"},
        {auth, "[false]", "ok"},
        {auth, "{}", "missing field `operator_authorized`"},
        {auth, R"({"operator_authorized":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {auth, "[]", "invalid length 0, expected struct QaBudgetAuthorizationParams with 1 element"},
        {auth, "[true,true]", "invalid length 2, expected fewer elements in array"},
        {auth, "null", "invalid type: null, expected struct QaBudgetAuthorizationParams"},
    });
}

// ------------------------------------------------------------ values read

TEST(ProtocolParamsValues, InitializeAbsentAndPositional) {
    // Absent members, and in the array form nulls and a missing fifth element, come out as empty
    // optionals, so the two inputs give equal records.
    const auto minimal = read_ok<protocol::InitializeParams>(R"({"client_name":"ide","client_version":"1.0"})");
    EXPECT_EQ(minimal, (protocol::InitializeParams{"ide", "1.0", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(read_ok<protocol::InitializeParams>(R"(["ide","1.0",null,null])"), minimal);

    // Five different texts, so that two fields swapped in the positional reader could not go
    // unnoticed.
    EXPECT_EQ(read_ok<protocol::InitializeParams>(R"(["ide","1.0","/w","/s","/q"])"),
              (protocol::InitializeParams{"ide", "1.0", "/w", "/s", "/q"}));
}

TEST(ProtocolParamsValues, ProviderKeyIsKeptForTheProviderOnly) {
    // The capitals and the space in the provider kind are kept; recognising a kind is not the
    // reader's work. The key is held in a type of its own, and the test gets at its text through
    // reveal().
    const auto models = read_ok<protocol::ProviderModelsParams>(R"(["OpenAI Compatible","http://h/v1","sk-1"])");
    EXPECT_EQ(models.provider_kind, "OpenAI Compatible");
    EXPECT_EQ(models.custom_base_url, "http://h/v1");
    ASSERT_TRUE(models.api_key);
    EXPECT_EQ(models.api_key->reveal(), "sk-1");

    // One optional member is null and the other absent: both give an empty optional.
    const auto bare = read_ok<protocol::ProviderModelsParams>(R"({"provider_kind":"k","custom_base_url":null})");
    EXPECT_FALSE(bare.custom_base_url);
    EXPECT_FALSE(bare.api_key);

    const auto configure = read_ok<protocol::ProviderConfigureParams>(
        R"({"provider_kind":"custom_openai_compatible","model":"m","reasoning_effort":"XHigh","api_key":"sk-2"})");
    EXPECT_EQ(configure.reasoning_effort, "XHigh");  // not interpreted here
    EXPECT_FALSE(configure.custom_base_url);
    ASSERT_TRUE(configure.api_key);
    EXPECT_EQ(configure.api_key->reveal(), "sk-2");
}

// The positional source is owner, repository, path, requested_ref.
TEST(ProtocolParamsValues, SkillSourceTargetAndDefaults) {
    const protocol::GitHubSkillSourceParams source{"octo", "skills", "skills/pdf", "main"};
    const protocol::SkillManagementTarget target{"pdf", "pdf", SkillManagementScope::Workspace};

    // An object may hold its source as an array, and an array may hold its source as an object;
    // the form is chosen separately at each level. Members not sent come out as false for the flag
    // and empty for operation_id.
    EXPECT_EQ(read_ok<protocol::SkillInstallParams>(R"({"scope":"workspace","source":)" + kSourceArray + "}"),
              (protocol::SkillInstallParams{SkillManagementScope::Workspace, source, false, std::nullopt}));
    EXPECT_EQ(read_ok<protocol::SkillInstallParams>(R"(["global",)" + kSource + R"(,true,"op-7"])"),
              (protocol::SkillInstallParams{SkillManagementScope::Global, source, true, "op-7"}));

    EXPECT_EQ(read_ok<protocol::SkillInspectParams>("[" + kSourceArray + "]"),
              (protocol::SkillInspectParams{source, false, std::nullopt}));

    EXPECT_EQ(read_ok<protocol::SkillUpdateParams>("[" + kTarget + "," + kSource + "]"),
              (protocol::SkillUpdateParams{target, source, std::nullopt, false}));
    // Here the outer form is an object and the target inside it is positional. The two trailing
    // members are found by name, so the order they have in the array form plays no part.
    EXPECT_EQ(read_ok<protocol::SkillUpdateParams>(R"({"target":["pdf","pdf","workspace"],"source":)" + kSource +
                                                   R"(,"expected_commit_sha":"abc","user_initiated":true})"),
              (protocol::SkillUpdateParams{target, source, "abc", true}));

    EXPECT_EQ(read_ok<protocol::SkillManagementParams>("[" + kTarget + ",true]"),
              (protocol::SkillManagementParams{target, true}));
    EXPECT_EQ(read_ok<protocol::SkillManagementParams>(R"({"target":)" + kTarget + "}"),
              (protocol::SkillManagementParams{target, false}));
}

TEST(ProtocolParamsValues, QaBudgetFieldsInPositionalOrder) {
    // Array order and C++ order differ: scope_id is the first JSON element, but in the record the
    // eight counts form a group that is initialised first, followed by scope_id and the flag. The
    // distinct numbers show each count landing in its own field, and the two maxima show that
    // neither width is cut short: 4294967295 for the 32-bit count and 18446744073709551615 for the
    // last 64-bit one.
    EXPECT_EQ(read_ok<protocol::QaBudgetEnableParams>(R"(["s",1,4294967295,3,4,5,6,7,18446744073709551615,true])"),
              (protocol::QaBudgetEnableParams{
                  {1, std::numeric_limits<std::uint32_t>::max(), 3, 4, 5, 6, 7, std::numeric_limits<std::uint64_t>::max()},
                  "s",
                  true}));
    // The expected numbers are the defaults in qa_enable_with, taken in the order of its members,
    // and have to change with them.
    EXPECT_EQ(read_ok<protocol::QaBudgetEnableParams>(qa_enable_with()),
              (protocol::QaBudgetEnableParams{{10, 2048, 9000, 50000, 1, 2, 3, 0}, "qa-1", true}));
    EXPECT_EQ(read_ok<protocol::QaBudgetScopeParams>(R"(["s",true])"), (protocol::QaBudgetScopeParams{"s", true}));
}

// ------------------------------------------------------------ secrets

template <class T>
concept HasJsonWriter = requires(json::Writer& w, const T& v) { json::Codec<T>::write(w, v); };
// True when the call would compile; nothing is run. Both concepts are spelled with the codec's
// member names, write and to_value, so they have to follow if those are renamed.
template <class T>
concept HasGenericForm = requires(const T& v) { json::Codec<T>::to_value(v); };

// Checked by the compiler, not at run time: giving the key's codec either of the two functions
// stops the build of this test.
static_assert(!HasJsonWriter<protocol::ApiKey>, "an API key must never be written");
static_assert(!HasGenericForm<protocol::ApiKey>, "an API key must never become a generic value");

// A refusal describes what did not read; a key that read never shows.
TEST(ProtocolParamsSecrets, RefusalsNeverQuoteAKeyThatRead) {
    // Each input holds a key that reads and one other fault: a provider kind of the wrong type, a
    // fourth array element, a list as the base URL.
    const std::string inputs[] = {
        R"({"api_key":"sk-live-123","provider_kind":5})",
        R"(["k","u","sk-live-123",9])",
        R"({"api_key":"sk-live-123","custom_base_url":[]})",
    };
    for (const auto& input : inputs) {
        const auto read = protocol::read_params<protocol::ProviderModelsParams>(parse_json(input));
        ASSERT_FALSE(read) << input;
        // Looking for the prefix alone also catches a refusal that quotes a shortened key.
        EXPECT_EQ(read.error().find("sk-live"), std::string::npos) << read.error();
    }
    // Here the whole text is fixed: the null reasoning_effort is described, with nothing about the
    // key two places further on.
    const auto read = protocol::read_params<protocol::ProviderConfigureParams>(
        parse_json(R"(["k","m",null,null,"sk-live-123"])"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Invalid provider configuration params: invalid type: null, expected a string");
}

// The key reads from text too, with the string type's own refusal.
TEST(ProtocolParamsSecrets, KeyReadsFromText) {
    // json::parse takes the text itself, where read_ok hands over a json::Value, so the key's type
    // is exercised through both entry points.
    const auto read = json::parse<protocol::ProviderModelsParams>(R"({"provider_kind":"k","api_key":"sk-3"})");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->api_key);
    EXPECT_EQ(read->api_key->reveal(), "sk-3");

    // The same wrong value is given to the key and to an ordinary string member; equal messages
    // show that the key's type adds no wording of its own.
    const auto as_key = json::parse<protocol::ProviderModelsParams>(R"({"provider_kind":"k","api_key":12})");
    const auto as_url = json::parse<protocol::ProviderModelsParams>(R"({"provider_kind":"k","custom_base_url":12})");
    ASSERT_FALSE(as_key);
    ASSERT_FALSE(as_url);
    EXPECT_EQ(as_key.error().message, "invalid type: integer `12`, expected a string");
    EXPECT_EQ(as_key.error().message, as_url.error().message);
    // Positions are compared as a difference: the two inputs are alike except for the member name
    // before the value, 15 characters against 7, so the columns must lie 8 apart.
    ASSERT_TRUE(as_key.error().position);
    ASSERT_TRUE(as_url.error().position);
    // The same place relative to the end of the value.
    EXPECT_EQ(as_url.error().position->column - as_key.error().position->column,
              std::string_view("custom_base_url").size() - std::string_view("api_key").size());
}

// ------------------------------------------------------------ refusal messages

struct RefusalRow {
    // Takes a parsed value, unlike ReadRow::read, because read_params starts from params that have
    // been parsed already.
    std::string (*read)(const json::Value&);
    std::string params;
    std::string expected;
};

// The record type alone selects the opening words of the refusal in read_params. That is enough
// where a record has one message, as with the skill target that details, enable and their
// neighbours share.
template <class P>
std::string direct(const json::Value& params) {
    return refusal(protocol::read_params<P>(params));
}

// Discovery reads the same record as inspection, so the type cannot tell them apart and a separate
// function supplies the other words.
std::string discovery(const json::Value& params) { return refusal(protocol::read_skill_discovery_params(params)); }

TEST(ProtocolParamsRefusal, EachRecordInItsMethodsWords) {
    // Each expected refusal is the opening words, a colon and the reading error in the form the
    // tables above fix. The openings follow no single pattern, "skill target" and "QA budget reset
    // parameters" among them, so they are spelled out in full instead of being built from the
    // method's name.
    const RefusalRow rows[] = {
        {&direct<protocol::InitializeParams>, "null",
         "Invalid initialize params: invalid type: null, expected struct InitializeParams"},
        {&direct<protocol::ProviderModelsParams>, "{}", "Invalid provider models params: missing field `provider_kind`"},
        {&direct<protocol::ProviderConfigureParams>, R"({"provider_kind":"k","model":"m"})",
         "Invalid provider configuration params: missing field `reasoning_effort`"},
        {&direct<protocol::SkillListParams>, "5",
         "Invalid skill list params: invalid type: integer `5`, expected struct SkillListParams"},
        {&direct<protocol::SkillManagementParams>, R"({"target":)" + kTarget + R"(,"user_initiated":"yes"})",
         R"(Invalid skill target: invalid type: string "yes", expected a boolean)"},
        {&direct<protocol::SkillInspectParams>, R"({"source":5})",
         "Invalid skill inspect params: invalid type: integer `5`, expected struct GitHubSkillSourceParams"},
        {&discovery, R"({"source":5})",
         "Invalid skill discovery params: invalid type: integer `5`, expected struct GitHubSkillSourceParams"},
        {&discovery, R"({"source":)" + kSource + "}", "ok"},
        {&direct<protocol::SkillInstallParams>, R"({"scope":"Global","source":)" + kSource + "}",
         "Invalid skill install params: unknown variant `Global`, expected `global` or `workspace`"},
        {&direct<protocol::SkillUpdateParams>, "[" + kTarget + "]",
         "Invalid skill update params: invalid length 1, expected struct SkillUpdateParams with 4 elements"},
        {&direct<protocol::SkillCancelParams>, "{}", "Invalid skill cancel params: missing field `operation_id`"},
        {&direct<protocol::QaBudgetEnableParams>, qa_enable_with("max_output_tokens_per_request", "4294967296"),
         "Invalid QA budget activation parameters: invalid value: integer `4294967296`, expected u32"},
        {&direct<protocol::QaBudgetScopeParams>, R"({"scope_id":"s"})",
         "Invalid QA budget reset parameters: missing field `operator_authorized`"},
        {&direct<protocol::QaBudgetAuthorizationParams>, "{}",
         "Invalid QA budget disable parameters: missing field `operator_authorized`"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.read(parse_json(row.params)), row.expected) << row.params;
}

// The request keeps its own params: the management requests look at them
// again after reading.
TEST(ProtocolParamsRefusal, ReadingLeavesTheParamsUntouched) {
    // The extra member names no field; reading skips it, and it must still be there afterwards.
    // Comparing with a copy taken beforehand would show a value moved out of the params or a
    // member dropped.
    const json::Value params = parse_json(R"({"target":)" + kTarget + R"(,"user_initiated":true,"extra":[1]})");
    const json::Value before = params;
    ASSERT_TRUE(protocol::read_params<protocol::SkillManagementParams>(params));
    EXPECT_EQ(params, before);
}

// The method name decides which record is read on this road, so it is part of the row.
struct BackgroundRow {
    std::string method;
    std::string params;
    std::string expected;  // "ok" or the refusal
};

TEST(ProtocolParamsBackground, RefusalsShareTheInspectionWords) {
    // For skills/discover the same faulty source, 5, gives "Invalid skill discovery params"
    // through read_skill_discovery_params and "Invalid skill inspect params" here, so the two
    // readers cannot stand in for each other without changing the answer.
    const BackgroundRow rows[] = {
        {"skills/install", R"({"scope":"global","source":5,"operation_id":"op"})",
         "Invalid skill install params: invalid type: integer `5`, expected struct GitHubSkillSourceParams"},
        {"skills/install", R"({"source":)" + kSource + R"(,"operation_id":"op"})",
         "Invalid skill install params: missing field `scope`"},
        {"skills/inspect", R"({"source":5,"operation_id":"op"})",
         "Invalid skill inspect params: invalid type: integer `5`, expected struct GitHubSkillSourceParams"},
        // discovery refuses in the inspection's words on this road
        {"skills/discover", R"({"source":5,"operation_id":"op"})",
         "Invalid skill inspect params: invalid type: integer `5`, expected struct GitHubSkillSourceParams"},
        {"skills/discover", R"({"operation_id":null})", "Invalid skill inspect params: missing field `source`"},
        {"skills/inspect", R"({"source":)" + kSource + R"(,"operation_id":"op"})", "ok"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(refusal(protocol::read_background_skill_params(row.method, parse_json(row.params))), row.expected)
            << row.method << " " << row.params;
    }
}

TEST(ProtocolParamsBackground, MethodChoosesTheRecord) {
    const protocol::GitHubSkillSourceParams source{"octo", "skills", "skills/pdf", "main"};

    // The result is a variant, so the alternative is checked before std::get, which throws on the
    // wrong one.
    auto install = protocol::read_background_skill_params(
        "skills/install", parse_json(R"({"scope":"workspace","source":)" + kSource + R"(,"operation_id":"op-1"})"));
    ASSERT_TRUE(install);
    ASSERT_TRUE(std::holds_alternative<protocol::SkillInstallParams>(*install));
    EXPECT_EQ(std::get<protocol::SkillInstallParams>(*install),
              (protocol::SkillInstallParams{SkillManagementScope::Workspace, source, false, "op-1"}));

    // Both methods give the inspection record, and its type does not say which of them was asked;
    // a caller that needs to know has to keep the method name. The null operation_id comes out
    // empty.
    for (const std::string method : {"skills/discover", "skills/inspect"}) {
        auto inspect = protocol::read_background_skill_params(
            method, parse_json(R"({"source":)" + kSourceArray + R"(,"user_initiated":true,"operation_id":null})"));
        ASSERT_TRUE(inspect) << method;
        ASSERT_TRUE(std::holds_alternative<protocol::SkillInspectParams>(*inspect)) << method;
        EXPECT_EQ(std::get<protocol::SkillInspectParams>(*inspect),
                  (protocol::SkillInspectParams{source, true, std::nullopt}));
    }
}

// ------------------------------------------------------------ the dispatcher's table

// Bad params for every method that reads a record: null, the one value no
// record takes. The text names the method's own message and its record.
const std::map<std::string_view, std::string> kNullRefusals = {
    {"initialize", "Invalid initialize params: invalid type: null, expected struct InitializeParams"},
    {"session/open", "Invalid session open params: invalid type: null, expected struct SessionOpenParams"},
    {"session/create", "Invalid session create params: invalid type: null, expected struct SessionCreateParams"},
    {"session/rename", "Invalid session rename params: invalid type: null, expected struct SessionRenameParams"},
    {"session/delete", "Invalid session delete params: invalid type: null, expected struct SessionDeleteParams"},
    {"session/context_budget",
     "Invalid session context budget params: invalid type: null, expected struct SessionContextBudgetParams"},
    {"session/compact", "Invalid session compact params: invalid type: null, expected struct SessionCompactParams"},
    {"provider/models", "Invalid provider models params: invalid type: null, expected struct ProviderModelsParams"},
    {"provider/configure",
     "Invalid provider configuration params: invalid type: null, expected struct ProviderConfigureParams"},
    {"turn/start", "Invalid turn start params: invalid type: null, expected struct TurnStartParams"},
    {"turn/steer", "Invalid steering params: invalid type: null, expected struct TurnSteerParams"},
    {"approval/respond",
     "Invalid approval respond params: invalid type: null, expected struct ApprovalRespondParams"},
    {"user/input/respond", "Invalid user input response: invalid type: null, expected struct UserInputRespondParams"},
    {"queue/list", "Invalid queue list params: invalid type: null, expected struct QueueListParams"},
    {"queue/edit", "Invalid queue edit params: invalid type: null, expected struct QueueEditParams"},
    {"queue/remove", "Invalid queue remove params: invalid type: null, expected struct QueueRemoveParams"},
    {"queue/reorder", "Invalid queue reorder params: invalid type: null, expected struct QueueReorderParams"},
    {"queue/retry", "Invalid queue retry params: invalid type: null, expected struct QueueRetryParams"},
    {"queue/steer", "Invalid queue steer params: invalid type: null, expected struct QueueSteerParams"},
    {"skills/list", "Invalid skill list params: invalid type: null, expected struct SkillListParams"},
    {"skills/discover", "Invalid skill discovery params: invalid type: null, expected struct SkillInspectParams"},
    {"skills/inspect", "Invalid skill inspect params: invalid type: null, expected struct SkillInspectParams"},
    {"skills/install", "Invalid skill install params: invalid type: null, expected struct SkillInstallParams"},
    {"skills/update", "Invalid skill update params: invalid type: null, expected struct SkillUpdateParams"},
    {"skills/cancel", "Invalid skill cancel params: invalid type: null, expected struct SkillCancelParams"},
    {"skills/details", "Invalid skill target: invalid type: null, expected struct SkillManagementParams"},
    {"skills/enable", "Invalid skill target: invalid type: null, expected struct SkillManagementParams"},
    {"skills/disable", "Invalid skill target: invalid type: null, expected struct SkillManagementParams"},
    {"skills/review", "Invalid skill target: invalid type: null, expected struct SkillManagementParams"},
    {"skills/uninstall", "Invalid skill target: invalid type: null, expected struct SkillManagementParams"},
    {"skills/integrity/check", "Invalid skill target: invalid type: null, expected struct SkillManagementParams"},
    {"skills/trust/approve", "Invalid skill target: invalid type: null, expected struct SkillManagementParams"},
    {"skills/trust/revoke", "Invalid skill target: invalid type: null, expected struct SkillManagementParams"},
    {"qa_budget/enable",
     "Invalid QA budget activation parameters: invalid type: null, expected struct QaBudgetEnableParams"},
    {"qa_budget/disable",
     "Invalid QA budget disable parameters: invalid type: null, expected struct QaBudgetAuthorizationParams"},
    {"qa_budget/reset_unused",
     "Invalid QA budget reset parameters: invalid type: null, expected struct QaBudgetScopeParams"},
};

// Methods that never read their params into a record.
const std::set<std::string_view> kReadless = {"session/list", "turn/cancel", "skills/refresh", "qa_budget/status"};

// Runs the reader that the dispatcher's table holds for the method. An unknown method and an entry
// without a reader both give "no reader", which matches no expected refusal and so fails the
// comparison.
std::string table_refusal(std::string_view method, std::string_view params) {
    const auto* entry = server::find_method(method);
    if (entry == nullptr || entry->read_params == nullptr) return "no reader";
    return refusal(entry->read_params(parse_json(params)));
}

// Walks the table itself, not the lists above, so a method added to the table must also be entered
// in one of them: in kReadless if it has no reader, otherwise in kNullRefusals with its text. Null
// fails at the record itself, before a member is looked at, and so brings out both the method's
// words and the record's name.
TEST(ProtocolParamsMethodTable, EveryReaderRefusesInItsMethodsWords) {
    for (const auto& entry : server::method_table()) {
        if (kReadless.contains(entry.name)) {
            EXPECT_EQ(entry.read_params, nullptr) << entry.name;
            continue;
        }
        const auto expected = kNullRefusals.find(entry.name);
        // ASSERT, because the iterator is followed on the next line.
        ASSERT_NE(expected, kNullRefusals.end()) << entry.name << " has no expected refusal";
        EXPECT_EQ(table_refusal(entry.name, "null"), expected->second) << entry.name;
    }
}

// The table tells discovery from inspection although both read one record.
TEST(ProtocolParamsMethodTable, SharedRecordsKeepTheirMethodsWords) {
    EXPECT_EQ(table_refusal("skills/discover", R"({"source":5})"),
              "Invalid skill discovery params: invalid type: integer `5`, expected struct GitHubSkillSourceParams");
    EXPECT_EQ(table_refusal("skills/inspect", R"({"source":5})"),
              "Invalid skill inspect params: invalid type: integer `5`, expected struct GitHubSkillSourceParams");
    // A fault inside the nested target carries the method's opening words and then names the
    // target's record, not the enclosing one.
    EXPECT_EQ(table_refusal("skills/trust/revoke", R"({"target":["a","b"]})"),
              "Invalid skill target: invalid length 2, expected struct SkillManagementTarget with 3 elements");
}

TEST(ProtocolParamsMethodTable, ReaderGivesTheMethodsRecord) {
    // Meant for methods known to have a reader: both pointers are followed without a test.
    const auto read = [](std::string_view method, std::string_view params) {
        return server::find_method(method)->read_params(parse_json(params));
    };
    const auto install = read("skills/install", R"({"scope":"global","source":)" + kSource + "}");
    ASSERT_TRUE(install);
    EXPECT_TRUE(std::holds_alternative<protocol::SkillInstallParams>(*install));

    const auto enable = read("qa_budget/enable", qa_enable_with());
    ASSERT_TRUE(enable);
    // 9000 is the default that qa_enable_with writes for this member, so a reader that put a
    // neighbouring count here would be noticed.
    EXPECT_EQ(std::get<protocol::QaBudgetEnableParams>(*enable).max_estimated_input_tokens_per_request, 9000u);

    // A one-element array leaves the flag to its default; the name shows that the nested target
    // came through.
    const auto details = read("skills/details", "[" + kTarget + "]");
    ASSERT_TRUE(details);
    EXPECT_EQ(std::get<protocol::SkillManagementParams>(*details).target.name, "pdf");

    const auto list = read("skills/list", "[]");
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::holds_alternative<protocol::SkillListParams>(*list));
}

// A queued prompt re-enters "turn/start" wrapped in "request"; a front
// end's params are the record itself.
TEST(ProtocolParamsMethodTable, TurnStartReadsTheWrappedRequest) {
    // Gives the message on success and the refusal otherwise, so each check below compares one
    // string in either case.
    const auto user_message = [](std::string_view params) -> std::string {
        auto read = server::find_method("turn/start")->read_params(parse_json(params));
        if (!read) return read.error();
        return std::get<protocol::TurnStartParams>(*read).user_message;
    };
    EXPECT_EQ(user_message(R"({"user_message":"direct"})"), "direct");
    EXPECT_EQ(user_message(R"({"_queue_dispatch":true,"request":{"user_message":"queued"}})"), "queued");
    EXPECT_EQ(user_message(R"({"_queue_dispatch":true,"request":{"user_message":5}})"),
              "Invalid turn start params: invalid type: integer `5`, expected a string");
    // The presence of "request" is what counts, not its contents and not the _queue_dispatch mark,
    // which is absent here: null is taken as the record and refused, and the user_message beside
    // it is not used as a fallback.
    EXPECT_EQ(user_message(R"({"request":null,"user_message":"ignored"})"),
              "Invalid turn start params: invalid type: null, expected struct TurnStartParams");
    // user_message is the third element of the positional form.
    EXPECT_EQ(user_message(R"([null,null,"positional"])"), "positional");
}

// What a method answers once it looks at a refusal: -32602, no data.
TEST(ProtocolParamsMethodTable, RefusalBecomesInvalidParams) {
    // A default json::Value is null, so this is the refusal listed for skills/cancel above.
    const auto refused = server::find_method("skills/cancel")->read_params(json::Value());
    ASSERT_FALSE(refused);
    // invalid_params gives a MethodOutcome that holds an error, and the reader's text becomes its
    // message unchanged.
    const server::MethodOutcome outcome = server::invalid_params(refused.error());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error, (protocol::ProtocolError{-32602,
                                                        "Invalid skill cancel params: invalid type: null, expected "
                                                        "struct SkillCancelParams",
                                                        std::nullopt}));
}

// A reader alone changes no answer: with no body, bad params still get the
// unknown-method answer.
TEST(ProtocolParamsMethodTable, UnbuiltMethodsStillAnswerMethodNotFound) {
    // Covers the methods whose table entry has a reader but no handler; one that gets a handler
    // drops out by itself.
    for (const auto& [method, refusal_text] : kNullRefusals) {
        if (server::find_method(method)->handler != nullptr) continue;
        // A fresh state for each method, so that no request can influence the next.
        server::ServerState state;
        // Anything written to stderr while the request is handled is kept out of the test output.
        // The capture ends before the first ASSERT, because leaving the test with it open would
        // break the next capture: only one may exist at a time.
        testing::internal::CaptureStderr();
        auto answer = server::handle_request(state, protocol::ProtocolRequest{"r", std::string(method), json::Value()});
        (void)testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer) << method;
        // The params are null, which the reader refuses; the expected -32601 in place of -32602
        // shows that the missing handler takes precedence.
        EXPECT_EQ(answer->serialize(), R"({"version":"0.1","id":"r","error":{"code":-32601,"message":"Method not found: )" +
                                           std::string(method) + R"("}})");
    }
}

}  // namespace
