// Provider configuration and model capability records: how they are read
// from generic values (object and array forms, refusals), and the two
// written forms (direct compact text in declaration order, generic value
// with sorted keys, absent members left out).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "records/provider_config.hpp"
#include "support/read_outcome.hpp"

namespace {

using namespace records;
using test_support::kOk;
using test_support::read_via_value;
using test_support::value_outcome;

// Shared tail of the unknown-variant messages in the Refusals table. Rows append it after
// `expected ` and compare whole strings, so spelling, backticks and order all count; `xhigh` comes
// after `max` here.
const std::string kReasoningNames =
    "one of `auto`, `enabled`, `none`, `minimal`, `low`, `medium`, `high`, `max`, `xhigh`";

// A record with every member set, and its three texts.
ModelCapabilityMetadata full_capabilities() {
    // Two members are set to false on purpose: `mandatory` and `native_pdf_input` must still be
    // written, because absence is decided by the optional being empty and not by the value being
    // false. `supported_reasoning_efforts` holds enumeration values, while `supported_efforts`
    // inside `reasoning` holds plain strings, which is why `On` can stand there with its capital
    // letter. The three texts below must change together with this record.
    return ModelCapabilityMetadata{
        .model_id = "m1",
        .context_window_tokens = 128000,
        .max_output_tokens = 4096,
        .supported_reasoning_efforts = std::vector{NormalizedReasoning::Low, NormalizedReasoning::XHigh},
        .reasoning =
            ModelReasoningCapabilities{
                .mandatory = false,
                .default_enabled = true,
                .supported_efforts = {"low", "On"},
                .default_effort = "low",
            },
        .reasoning_options = std::vector<std::string>{"auto", "low"},
        .resolved_default_reasoning = "low",
        .supported_parameters = std::vector<std::string>{"tools", "reasoning"},
        .tool_calling = true,
        .input_modalities = std::vector<std::string>{"text", "image"},
        .native_pdf_input = false,
        .provenance = CapabilityProvenance::ProviderReported,
    };
}

// The direct form follows declaration order at both levels, so inside `reasoning` the key
// `mandatory` comes first and `default_effort` last. Reordering members of either struct changes
// these bytes.
constexpr std::string_view kFullDirect =
    R"({"model_id":"m1","context_window_tokens":128000,"max_output_tokens":4096,)"
    R"("supported_reasoning_efforts":["low","xhigh"],)"
    R"("reasoning":{"mandatory":false,"default_enabled":true,"supported_efforts":["low","On"],"default_effort":"low"},)"
    R"("reasoning_options":["auto","low"],"resolved_default_reasoning":"low",)"
    R"("supported_parameters":["tools","reasoning"],"tool_calling":true,"input_modalities":["text","image"],)"
    R"("native_pdf_input":false,"provenance":"provider_reported"})";

// Same content with the keys sorted at both levels: `supported_parameters` precedes
// `supported_reasoning_efforts` because p sorts before r, and `reasoning` precedes
// `reasoning_options` because it is a prefix of it. Only keys are sorted; list elements such as
// `text`, `image` keep their order.
constexpr std::string_view kFullSorted =
    R"({"context_window_tokens":128000,"input_modalities":["text","image"],"max_output_tokens":4096,)"
    R"("model_id":"m1","native_pdf_input":false,"provenance":"provider_reported",)"
    R"("reasoning":{"default_effort":"low","default_enabled":true,"mandatory":false,"supported_efforts":["low","On"]},)"
    R"("reasoning_options":["auto","low"],"resolved_default_reasoning":"low",)"
    R"("supported_parameters":["tools","reasoning"],"supported_reasoning_efforts":["low","xhigh"],"tool_calling":true})";

// Twelve elements, one per member in declaration order, with the nested reasoning record as a
// four-element array of its own. Position is the only link to a member here, so a member inserted
// in the middle of the struct shifts the meaning of the elements after it.
constexpr std::string_view kFullPositional =
    R"(["m1",128000,4096,["low","xhigh"],[false,true,["low","On"],"low"],["auto","low"],"low",)"
    R"(["tools","reasoning"],true,["text","image"],false,"provider_reported"])";

// Writes one record through both roads and checks that they differ only in key order, then covers
// the two edge cases: a record with nothing set, and lists that are present but empty.
TEST(RecordsProviderConfigWrite, CapabilitiesDirectAndValueForms) {
    const ModelCapabilityMetadata full = full_capabilities();
    // `serialize()` yields text straight from the record; the next line goes through a generic
    // value first, and that step is what brings the keys into sorted order.
    EXPECT_EQ(full.serialize(), kFullDirect);
    EXPECT_EQ(json::write_compact(json::to_value(full)), kFullSorted);

    // Nothing set: an empty object in both forms, never a list of nulls.
    EXPECT_EQ(ModelCapabilityMetadata{}.serialize(), "{}");
    EXPECT_EQ(json::write_compact(json::to_value(ModelCapabilityMetadata{})), "{}");

    // Present but empty lists stay present.
    ModelCapabilityMetadata lists;
    // `emplace()` without arguments turns the absent list into a present one with no elements. The
    // two lists are filled in the opposite order to the expected text, which shows that the output
    // order comes from the declaration and not from the assignments.
    lists.supported_parameters.emplace();
    lists.supported_reasoning_efforts.emplace();
    EXPECT_EQ(lists.serialize(), R"({"supported_reasoning_efforts":[],"supported_parameters":[]})");
}

// `supported_efforts` has no absent state, unlike its three neighbours, so even a default record
// writes it as `[]`. That makes the smallest reasoning record different from the `{}` of an empty
// capability record.
TEST(RecordsProviderConfigWrite, ReasoningAlwaysWritesItsEffortList) {
    EXPECT_EQ(ModelReasoningCapabilities{}.serialize(), R"({"supported_efforts":[]})");
    EXPECT_EQ(json::write_compact(json::to_value(ModelReasoningCapabilities{})), R"({"supported_efforts":[]})");
    // `default_enabled` is left empty between two written members, so the text must close the gap
    // without a null or a stray comma. `mandatory` and `default_effort` then stand on either side
    // of the effort list, in declaration order.
    const ModelReasoningCapabilities some{
        .mandatory = true, .default_enabled = std::nullopt, .supported_efforts = {}, .default_effort = "x"};
    EXPECT_EQ(some.serialize(), R"({"mandatory":true,"supported_efforts":[],"default_effort":"x"})");
}

TEST(RecordsProviderConfigWrite, ConfigurationValueFormSortsKeysAndLeavesOutAbsentCapabilities) {
    // The two providers differ in `capabilities` on purpose: `moradel` holds a present record with
    // nothing set, which is written as `{}`, while `custom` holds none, so its key disappears.
    // Reading keeps the same distinction, so the two states must not be merged.
    const NonSecretConfig config{
        .active_provider = ProviderKind::CustomOpenAiCompatible,
        .moradel = {.model = "g", .reasoning_effort = NormalizedReasoning::Auto, .capabilities = ModelCapabilityMetadata{}},
        .custom = {.base_url = "http://127.0.0.1:8080/v1",
                   .model = "m",
                   .reasoning_effort = NormalizedReasoning::High,
                   .capabilities = std::nullopt},
    };
    // Sorting applies at both levels: `custom` comes before `moradel` although it is declared
    // after it, and `capabilities` comes before `model` inside the gateway part.
    EXPECT_EQ(json::write_compact(json::to_value(config)),
              R"({"active_provider":"custom_openai_compatible",)"
              R"("custom":{"base_url":"http://127.0.0.1:8080/v1","model":"m","reasoning_effort":"high"},)"
              R"("moradel":{"capabilities":{},"model":"g","reasoning_effort":"auto"}})");
}

// Reads the three texts of the full record back and expects the same result, so key order carries
// no meaning on reading, and an array stands for an object when its elements follow declaration
// order.
TEST(RecordsProviderConfigRead, CapabilitiesObjectAndArrayFormsGiveTheSameRecord) {
    for (const std::string_view text : {kFullDirect, kFullSorted, kFullPositional}) {
        SCOPED_TRACE(text);
        const auto read = read_via_value<ModelCapabilityMetadata>(text);
        // The assertion must come before the dereference below: it leaves the test on a refusal,
        // and using `*read` on a result that holds an error is undefined.
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_TRUE(*read == full_capabilities()) << read->serialize();
    }
}

// No member of the capability record is required, so a missing key, an explicit null, and an array
// that stops early all mean absent. The array `[null,null]` covers the first two positions and
// leaves the other ten unset.
TEST(RecordsProviderConfigRead, AbsentNullAndShortFormsLeaveMembersAbsent) {
    for (const std::string_view text : {"{}", "[]", R"({"model_id":null,"tool_calling":null})", "[null,null]"}) {
        SCOPED_TRACE(text);
        const auto read = read_via_value<ModelCapabilityMetadata>(text);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_TRUE(*read == ModelCapabilityMetadata{});
        // A null that was read does not come back as a null: once in the record it is plain
        // absence, and the key is dropped on writing.
        EXPECT_EQ(read->serialize(), "{}");
    }

    // Position 0 is `model_id` and stays absent through the null; position 1 is
    // `context_window_tokens` and receives 5. The null is needed as a placeholder, since without
    // it the 5 would land on `model_id`.
    const auto short_array = read_via_value<ModelCapabilityMetadata>(R"([null,5])");
    ASSERT_TRUE(short_array) << short_array.error().to_string();
    EXPECT_EQ(short_array->context_window_tokens, 5u);

    // An empty reasoning object is a reasoning record with no efforts, and
    // writes back holding only the (empty) effort list.
    const auto reasoning = read_via_value<ModelCapabilityMetadata>(R"({"reasoning":{}})");
    ASSERT_TRUE(reasoning) << reasoning.error().to_string();
    // Stops here if the nested record is absent, because the lines below dereference it.
    ASSERT_TRUE(reasoning->reasoning.has_value());
    EXPECT_TRUE(*reasoning->reasoning == ModelReasoningCapabilities{});
    EXPECT_EQ(reasoning->reasoning->serialize(), R"({"supported_efforts":[]})");
    EXPECT_EQ(reasoning->serialize(), R"({"reasoning":{"supported_efforts":[]}})");
}

// These members are plain strings, so `turbo`, `On` and `HIGH` pass and keep their case. The same
// kind of name in `supported_reasoning_efforts` is refused, as the rows for `turbo` and `High` in
// Refusals show.
TEST(RecordsProviderConfigRead, FreeTextsAreNotCheckedAsReasoningNames) {
    const auto read = read_via_value<ModelCapabilityMetadata>(
        R"({"resolved_default_reasoning":"whatever","reasoning":{"supported_efforts":["On","turbo"],"default_effort":"HIGH"}})");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->resolved_default_reasoning, "whatever");
    // The extra parentheses around the vector are required: the preprocessor does not treat braces
    // as grouping, so the comma between the two elements would otherwise split the macro argument.
    EXPECT_EQ(read->reasoning->supported_efforts, (std::vector<std::string>{"On", "turbo"}));
    EXPECT_EQ(read->reasoning->default_effort, "HIGH");
}

// An API key given to any of these records is an unknown key: skipped on
// reading, so it can never be written out again.
TEST(RecordsProviderConfigRead, ApiKeyIsSkippedAndNeverWritten) {
    // The key is planted at the top level and in both nested records, since each record type skips
    // unknown keys in its own reader.
    const auto read = read_via_value<NonSecretConfig>(
        R"({"active_provider":"moradel_gateway","api_key":"sk-top",)"
        R"("moradel":{"model":"g","reasoning_effort":"auto","api_key":"sk-gateway"},)"
        R"("custom":{"base_url":"u","model":"m","reasoning_effort":"low","api_key":"sk-custom"}})");
    ASSERT_TRUE(read) << read.error().to_string();
    const NonSecretConfig expected{
        .active_provider = ProviderKind::MoradelGateway,
        .moradel = {.model = "g", .reasoning_effort = NormalizedReasoning::Auto, .capabilities = std::nullopt},
        .custom = {.base_url = "u", .model = "m", .reasoning_effort = NormalizedReasoning::Low, .capabilities = std::nullopt},
    };
    // Equality with a record built without any key shows that the skipped members left no trace in
    // the fields that were read.
    EXPECT_TRUE(*read == expected);
    const std::string written = json::write_compact(json::to_value(*read));
    // Two searches are needed: this one looks for the key name, the next for the prefix `sk-`
    // shared by the three planted values, which would also catch a value that surfaced under a
    // different key.
    EXPECT_EQ(written.find("api_key"), std::string::npos) << written;
    EXPECT_EQ(written.find("sk-"), std::string::npos) << written;
}

TEST(RecordsProviderConfigRead, ConfigurationPositionalForms) {
    // Three of four elements: the trailing `capabilities` may be left off because it is optional,
    // and the result equals a record where it is explicitly empty.
    const auto custom = read_via_value<CustomOpenAiConfig>(R"(["u","m","max"])");
    ASSERT_TRUE(custom) << custom.error().to_string();
    EXPECT_TRUE(*custom == (CustomOpenAiConfig{.base_url = "u", .model = "m", .reasoning_effort = NormalizedReasoning::Max,
                                               .capabilities = std::nullopt}));

    // Nested records may be arrays inside an array. `{"enabled":null}` is the map form of an
    // enumeration value, with the variant name as its single key and null as its content. The
    // third gateway element `{}` gives a present, empty capability record, whereas the closing
    // null of the custom part gives none.
    const auto config = read_via_value<NonSecretConfig>(
        R"(["custom_openai_compatible",["g",{"enabled":null},{}],["u","m","none",null]])");
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->active_provider, ProviderKind::CustomOpenAiCompatible);
    EXPECT_EQ(config->moradel.reasoning_effort, NormalizedReasoning::Enabled);
    // Comparing the optional with a record is true only if the optional holds one, so this also
    // proves that `{}` was not read as absent.
    EXPECT_TRUE(config->moradel.capabilities == ModelCapabilityMetadata{});
    EXPECT_EQ(config->custom.reasoning_effort, NormalizedReasoning::None);
    EXPECT_FALSE(config->custom.capabilities.has_value());
}

// One table row. The plain function pointer hides the record type, which lets rows for five
// different records share a single array and a single loop.
struct RefusalRow {
    std::string (*read)(std::string_view);
    // A view is enough because the rows point it at string literals, which live as long as the
    // program. An input built at run time would need an owning string, as in `TextRow` of the
    // session tests.
    std::string_view input;
    // Owning, because some expected texts are put together at run time from `kReasoningNames`.
    std::string expected;
};

// Pins the exact refusal text for the value reader. These messages carry no position, and an error
// in a nested record is reported without naming the outer member: a `custom` object lacking
// `base_url` gives the same text as reading that record alone.
TEST(RecordsProviderConfigRead, Refusals) {
    const auto caps = &value_outcome<ModelCapabilityMetadata>;
    const auto reasoning = &value_outcome<ModelReasoningCapabilities>;
    const auto gateway = &value_outcome<MoradelGatewayConfig>;
    const auto custom = &value_outcome<CustomOpenAiConfig>;
    const auto config = &value_outcome<NonSecretConfig>;
    const std::string ok(kOk);
    // Worked limits: 4294967295 is the largest u32 and passes, one more is refused;
    // 18446744073709551615 is the largest u64 and passes. An integer out of range is an invalid
    // value, while a number written with a point or exponent is an invalid type even when whole,
    // so `1e3` is reported as `1000.0`. Arrays fail as too short only if a required member is
    // missing: `["g","auto"]` is accepted for the gateway, `["g"]` is not. The short message names
    // the full width, counting the optional member too.
    const RefusalRow rows[] = {
        // widths and kinds of the counts
        {caps, R"({"max_output_tokens":4294967295})", ok},
        {caps, R"({"max_output_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {caps, R"({"max_output_tokens":-1})", "invalid value: integer `-1`, expected u32"},
        {caps, R"({"context_window_tokens":18446744073709551615})", ok},
        {caps, R"({"context_window_tokens":128000.0})", "invalid type: floating point `128000.0`, expected u64"},
        {caps, R"({"context_window_tokens":1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {caps, R"({"context_window_tokens":-1})", "invalid value: integer `-1`, expected u64"},
        {caps, R"({"context_window_tokens":"8k"})", R"(invalid type: string "8k", expected u64)"},
        // scalar kinds
        {caps, R"({"tool_calling":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {caps, R"({"model_id":7})", "invalid type: integer `7`, expected a string"},
        {caps, R"({"input_modalities":"text"})", R"(invalid type: string "text", expected a sequence)"},
        {caps, R"({"input_modalities":["text",null]})", "invalid type: null, expected a string"},
        // enumerations
        {caps, R"({"supported_reasoning_efforts":["high","turbo"]})", "unknown variant `turbo`, expected " + kReasoningNames},
        {caps, R"({"supported_reasoning_efforts":["High"]})", "unknown variant `High`, expected " + kReasoningNames},
        {caps, R"({"supported_reasoning_efforts":[null]})", "invalid type: null, expected string or map"},
        {caps, R"({"supported_reasoning_efforts":[{"low":null}]})", ok},
        {caps, R"({"provenance":"guessed"})",
         "unknown variant `guessed`, expected one of `user_configured`, `provider_documented`, `provider_reported`"},
        // the nested reasoning record
        {caps, R"({"reasoning":5})", "invalid type: integer `5`, expected struct ModelReasoningCapabilities"},
        {caps, R"({"reasoning":{"supported_efforts":null}})", "invalid type: null, expected a sequence"},
        {reasoning, R"({"supported_efforts":null})", "invalid type: null, expected a sequence"},
        {reasoning, R"({"mandatory":null,"default_enabled":null,"default_effort":null})", ok},
        {reasoning, R"({"mandatory":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {reasoning, R"([true,false,[],"x",5])", "invalid length 5, expected fewer elements in array"},
        // whole-record kinds and lengths
        {caps, R"("x")", R"(invalid type: string "x", expected struct ModelCapabilityMetadata)"},
        {caps, "null", "invalid type: null, expected struct ModelCapabilityMetadata"},
        {caps, "[null,null,null,null,null,null,null,null,null,null,null,null,null]",
         "invalid length 13, expected fewer elements in array"},
        // required members, first missing in declaration order
        {custom, "{}", "missing field `base_url`"},
        {custom, R"({"model":"m","reasoning_effort":"auto"})", "missing field `base_url`"},
        {custom, R"({"base_url":"u"})", "missing field `model`"},
        {custom, R"({"base_url":"u","model":"m"})", "missing field `reasoning_effort`"},
        {custom, R"({"base_url":"u","model":"m","reasoning_effort":"auto","capabilities":null})", ok},
        {custom, R"({"base_url":null,"model":"m","reasoning_effort":"auto"})", "invalid type: null, expected a string"},
        // members are met in key order: base_url before model
        {custom, R"({"model":1,"base_url":2,"reasoning_effort":"auto"})", "invalid type: integer `2`, expected a string"},
        {custom, R"(["u","m"])", "invalid length 2, expected struct CustomOpenAiConfig with 4 elements"},
        {custom, R"(["u","m","auto",null,null])", "invalid length 5, expected fewer elements in array"},
        {gateway, "{}", "missing field `model`"},
        {gateway, R"({"model":"g"})", "missing field `reasoning_effort`"},
        {gateway, R"({"model":"g","reasoning_effort":"High"})", "unknown variant `High`, expected " + kReasoningNames},
        {gateway, R"({"model":"g","reasoning_effort":5})", "invalid type: integer `5`, expected string or map"},
        {gateway, "[]", "invalid length 0, expected struct MoradelGatewayConfig with 3 elements"},
        {gateway, R"(["g"])", "invalid length 1, expected struct MoradelGatewayConfig with 3 elements"},
        {gateway, R"(["g","auto"])", ok},
        {gateway, R"({"model":"g","reasoning_effort":"auto","capabilities":[]})", ok},
        {gateway, R"({"model":"g","reasoning_effort":"auto","capabilities":"none"})",
         R"(invalid type: string "none", expected struct ModelCapabilityMetadata)"},
        {config, "{}", "missing field `active_provider`"},
        {config, R"({"active_provider":"moradel_gateway"})", "missing field `moradel`"},
        {config, R"({"active_provider":"moradel_gateway","moradel":["g","auto"]})", "missing field `custom`"},
        {config, R"({"active_provider":"openai","moradel":["g","auto"],"custom":["u","m","auto"]})",
         "unknown variant `openai`, expected `moradel_gateway` or `custom_openai_compatible`"},
        {config, R"({"active_provider":"moradel_gateway","moradel":null,"custom":["u","m","auto"]})",
         "invalid type: null, expected struct MoradelGatewayConfig"},
        {config, R"({"active_provider":"moradel_gateway","moradel":["g","auto"],"custom":{"model":"m"}})",
         "missing field `base_url`"},
        {config, "[]", "invalid length 0, expected struct NonSecretConfig with 3 elements"},
        {config, R"(["moradel_gateway",["g","auto"]])", "invalid length 2, expected struct NonSecretConfig with 3 elements"},
        {config, R"(["moradel_gateway",["g","auto"],["u","m","auto"],{}])",
         "invalid length 4, expected fewer elements in array"},
        {config, "true", "invalid type: boolean `true`, expected struct NonSecretConfig"},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.input);
        // Success is compared as text as well: accepted rows expect `kOk`, so a row that is
        // wrongly accepted or refused fails here and shows what the reader returned. The
        // expectation does not stop the loop, so the remaining rows still run.
        EXPECT_EQ(row.read(row.input), row.expected);
    }
}

}  // namespace
