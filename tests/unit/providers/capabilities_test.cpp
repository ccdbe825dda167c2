// Effort parsing, reasoning resolution against capability records, the
// gateway's stricter variant and the request-parameter tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "providers/capabilities.hpp"

namespace {

using namespace providers;
using records::ModelCapabilityMetadata;
using records::ModelReasoningCapabilities;
using records::NormalizedReasoning;
using records::ReasoningSelection;
using Params = std::optional<std::vector<std::string>>;

// Words match without regard to case, but the input is not trimmed. The error repeats the input as
// given, so " high" yields two spaces after the colon: one from the message and one from the
// input.
TEST(ProviderCapabilities, ParseReasoningEffort) {
    EXPECT_EQ(parse_reasoning_effort("HIGH"), NormalizedReasoning::High);
    EXPECT_EQ(parse_reasoning_effort("High"), NormalizedReasoning::High);
    // "on" is a second spelling of Enabled. The resolver accepts it in a model's declared efforts
    // too, as the "enabled declared as On" row below shows.
    EXPECT_EQ(parse_reasoning_effort("On"), NormalizedReasoning::Enabled);
    EXPECT_EQ(parse_reasoning_effort("enabled"), NormalizedReasoning::Enabled);
    EXPECT_EQ(parse_reasoning_effort("xhigh"), NormalizedReasoning::XHigh);
    EXPECT_EQ(parse_reasoning_effort("auto"), NormalizedReasoning::Auto);
    EXPECT_EQ(parse_reasoning_effort(" high").error(), "Unknown reasoning effort:  high");
    EXPECT_EQ(parse_reasoning_effort("").error(), "Unknown reasoning effort: ");
    // The Kelvin sign lower-cases to k, which completes no accepted word.
    EXPECT_FALSE(parse_reasoning_effort("\xE2\x84\xAA").has_value());
}

TEST(ProviderCapabilities, Defaults) {
    const auto config = default_non_secret_config();
    EXPECT_EQ(config.active_provider, records::ProviderKind::MoradelGateway);
    EXPECT_EQ(config.moradel.model, "default-model");
    EXPECT_EQ(config.custom.model, "default-model");
    EXPECT_EQ(config.custom.base_url, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(config.custom.reasoning_effort, NormalizedReasoning::Auto);
    // Unset capabilities mean that no record exists, which the resolver treats differently from a
    // record whose fields are empty.
    EXPECT_FALSE(config.moradel.capabilities.has_value());
    EXPECT_EQ(json::write_compact(to_value(NormalizedReasoning::XHigh)), "\"xhigh\"");
}

// The braced records passed in read, in order: mandatory, enabled by default, declared efforts,
// default effort. An empty brace in the first two leaves that fact unstated, which is not the same
// as false. Leaving out params likewise means the request parameters are unknown, not that there
// are none. The model id stays unset, and the rows built this way never hit the mismatch error.
std::optional<ModelCapabilityMetadata> with_reasoning(ModelReasoningCapabilities r, Params params = std::nullopt) {
    ModelCapabilityMetadata caps;
    caps.reasoning = std::move(r);
    caps.supported_parameters = std::move(params);
    return caps;
}

// One row: capabilities, selection, and either the effective reasoning or
// the error text (with {} standing for the model "m").
struct ResolveCase {
    const char* label;
    std::optional<ModelCapabilityMetadata> caps;
    ReasoningSelection selection;
    // This field chooses the branch in the loop: a value means the call must succeed, and nullopt
    // means it must fail with the error text. Auto is a real value here, so a row expecting Auto
    // is a success row.
    std::optional<NormalizedReasoning> effective;
    std::string error;
};

TEST(ProviderCapabilities, ResolveTable) {
    // Without a record only the bare Enabled is refused. A concrete effort such as High, or None,
    // passes through unchecked.
    const std::string unavailable =
        "reasoning capabilities for model 'm' are unavailable; refresh the model catalog before explicitly enabling "
        "reasoning";
    // The id "a" differs from the requested "m", and that alone fails the call, even for Auto.
    ModelCapabilityMetadata other_model;
    other_model.model_id = "a";
    // This record lists its efforts at the top level and has no reasoning block. High then
    // resolves although the parameters name only "tools", while the same parameters beside a
    // reasoning block make the "default enabled, no parameter" row fail.
    ModelCapabilityMetadata listed;
    listed.supported_reasoning_efforts = {{NormalizedReasoning::Low, NormalizedReasoning::High}};
    listed.supported_parameters = {{"tools"}};

    // Neighbouring rows often differ in one fact. With efforts {"high"}, Auto becomes High when
    // reasoning is on by default, stays Auto when that flag is false, and fails when the
    // parameters are known but name no reasoning one. Enabled against {"low"} passes if mandatory
    // is explicitly false, but fails if mandatory is unstated, unless the list itself declares
    // "On".
    const std::vector<ResolveCase> cases = {
        {"no record, enabled", std::nullopt, ReasoningSelection::Enabled, {}, unavailable},
        {"no record, high", std::nullopt, ReasoningSelection::High, NormalizedReasoning::High, {}},
        {"no record, none", std::nullopt, ReasoningSelection::None, NormalizedReasoning::None, {}},
        {"other model", other_model, ReasoningSelection::Auto, {}, "reasoning metadata does not match selected model 'm'"},
        {"empty record accepts enabled", ModelCapabilityMetadata{}, ReasoningSelection::Enabled,
         NormalizedReasoning::Enabled, {}},
        {"listed, medium", listed, ReasoningSelection::Medium, {}, "reasoning effort 'medium' is unsupported for model 'm'"},
        {"listed, high without parameters", listed, ReasoningSelection::High, NormalizedReasoning::High, {}},
        {"mandatory default none", with_reasoning({true, {}, {"none", "high"}, "none"}), ReasoningSelection::Auto, {},
         "reasoning is mandatory for model 'm'"},
        {"mandatory only none", with_reasoning({true, {}, {"none"}, {}}), ReasoningSelection::Auto, {},
         "model 'm' requires reasoning but declares no supported effort"},
        {"incomplete", with_reasoning({{}, {}, {"low"}, {}}), ReasoningSelection::Auto, {},
         "reasoning metadata for model 'm' is incomplete; select a declared effort or refresh model capabilities"},
        {"no efforts, auto", with_reasoning({{}, {}, {}, {}}), ReasoningSelection::Auto, NormalizedReasoning::Auto, {}},
        {"default enabled", with_reasoning({{}, true, {"high"}, {}}), ReasoningSelection::Auto, NormalizedReasoning::High,
         {}},
        {"default enabled, no parameter", with_reasoning({{}, true, {"high"}, {}}, Params{{"tools"}}),
         ReasoningSelection::Auto, {}, "model 'm' does not declare a supported reasoning request parameter"},
        {"default enabled false", with_reasoning({{}, false, {"high"}, {}}), ReasoningSelection::Auto,
         NormalizedReasoning::Auto, {}},
        {"enabled switch", with_reasoning({false, {}, {"low"}, {}}, Params{{"reasoning"}}), ReasoningSelection::Enabled,
         NormalizedReasoning::Enabled, {}},
        {"enabled without mandatory", with_reasoning({{}, {}, {"low"}, {}}, Params{{"reasoning"}}),
         ReasoningSelection::Enabled, {}, "reasoning effort 'enabled' is unsupported for model 'm'"},
        {"enabled declared as On", with_reasoning({{}, {}, {"On"}, {}}, Params{{"reasoning"}}),
         ReasoningSelection::Enabled, NormalizedReasoning::Enabled, {}},
        {"none when mandatory", with_reasoning({true, {}, {"none", "low"}, {}}), ReasoningSelection::None, {},
         "reasoning is mandatory for model 'm'"},
        {"mandatory auto picks default", with_reasoning({true, {}, {"medium", "high"}, {}}), ReasoningSelection::Auto,
         NormalizedReasoning::Medium, {}},
    };
    for (const auto& c : cases) {
        // All rows share the same assertions, so the label is what identifies the failing row in
        // the output.
        SCOPED_TRACE(c.label);
        auto got = resolve_reasoning_selection("m", c.selection, c.caps);
        if (c.effective.has_value()) {
            // The streamed error() is evaluated only when the assertion fails, so it is not called
            // on a successful result.
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->effective, *c.effective);
            // The request is kept beside the outcome: in the "default enabled" row, requested is
            // Auto while effective is High.
            EXPECT_EQ(got->requested, normalize(c.selection));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(ProviderCapabilities, EffortsAndDefaultEffort) {
    // Declared efforts are filtered in their given order: "bogus" does not parse, "AUTO" parses
    // but is no concrete effort, and the second "low" is a duplicate. High and Low remain.
    auto got = resolve_reasoning_selection("m", ReasoningSelection::Low,
                                           with_reasoning({false, {}, {"High", "bogus", "AUTO", "low", "low"}, {}}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->efforts, (std::vector{NormalizedReasoning::High, NormalizedReasoning::Low}));
    // With no default declared, Low is chosen although High comes first, so declaration order does
    // not decide.
    EXPECT_EQ(got->default_effort, NormalizedReasoning::Low);
    EXPECT_TRUE(got->metadata_known);
    EXPECT_EQ(got->mandatory, false);

    // The result is dereferenced without a check, so each record passed in must resolve under
    // Auto. Stating mandatory as false ensures that here; left unstated, these lists would fail as
    // incomplete.
    const auto default_of = [](ModelReasoningCapabilities r) {
        return resolve_reasoning_selection("m", ReasoningSelection::Auto, with_reasoning(std::move(r)))->default_effort;
    };
    // A declared default outside the declared efforts is ignored, and the choice falls back to
    // Low.
    EXPECT_EQ(default_of({false, {}, {"low", "high"}, "max"}), NormalizedReasoning::Low);
    EXPECT_EQ(default_of({false, {}, {"low", "high"}, "HIGH"}), NormalizedReasoning::High);
    EXPECT_EQ(default_of({false, {}, {"minimal", "xhigh"}, {}}), NormalizedReasoning::Minimal);
    // Neither Enabled nor None can serve as a default effort, so nothing is left to choose.
    EXPECT_EQ(default_of({false, {}, {"enabled", "none"}, {}}), std::nullopt);

    auto unchecked = resolve_reasoning_selection("m", ReasoningSelection::High, std::nullopt);
    ASSERT_TRUE(unchecked.has_value());
    EXPECT_FALSE(unchecked->metadata_known);
    EXPECT_TRUE(unchecked->efforts.empty());
    EXPECT_FALSE(unchecked->default_effort.has_value());
}

TEST(ProviderCapabilities, GatewayVariantNeedsMetadataForExplicitSelections) {
    // The optional holds a record with nothing filled in. The general rule accepts Enabled for it,
    // whereas the gateway variant accepts only Auto among the selections tried here.
    const std::optional<ModelCapabilityMetadata> empty = ModelCapabilityMetadata{};
    EXPECT_TRUE(resolve_gateway_reasoning_selection("m", ReasoningSelection::Auto, empty).has_value());
    for (auto selection : {ReasoningSelection::High, ReasoningSelection::Enabled, ReasoningSelection::None}) {
        auto got = resolve_gateway_reasoning_selection("m", selection, empty);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(),
                  "reasoning capabilities for model 'm' are unavailable; refresh the Gateway model catalog before "
                  "selecting an explicit effort");
    }
    EXPECT_TRUE(resolve_gateway_reasoning_selection("m", ReasoningSelection::Low,
                                                    with_reasoning({false, {}, {"low"}, {}}))
                    .has_value());
    // An error of the general rule comes through unchanged.
    EXPECT_EQ(resolve_gateway_reasoning_selection("m", ReasoningSelection::Enabled, std::nullopt).error(),
              "reasoning capabilities for model 'm' are unavailable; refresh the model catalog before explicitly "
              "enabling reasoning");
}

// Each preference holds only when its parameter is listed without the other. With both listed,
// both functions return false, and an unknown list also gives false.
TEST(ProviderCapabilities, ParameterTests) {
    EXPECT_TRUE(prefers_reasoning_object(Params{{"reasoning"}}));
    EXPECT_FALSE(prefers_reasoning_object(Params{{"reasoning", "reasoning_effort"}}));
    EXPECT_FALSE(prefers_reasoning_object(std::nullopt));
    EXPECT_TRUE(prefers_reasoning_effort_field(Params{{"reasoning_effort"}}));
    EXPECT_FALSE(prefers_reasoning_effort_field(Params{{"reasoning", "reasoning_effort"}}));
    EXPECT_FALSE(prefers_reasoning_effort_field(std::nullopt));
    EXPECT_TRUE(supports_reasoning_parameter(Params{{"tools", "reasoning"}}));
    // Parameter names are compared with case, unlike effort words in parse_reasoning_effort.
    EXPECT_FALSE(supports_reasoning_parameter(Params{{"Reasoning"}}));
    EXPECT_FALSE(supports_reasoning_parameter(std::nullopt));
    const std::vector<std::string> efforts{"low", "none"};
    EXPECT_TRUE(efforts_include_none(efforts));
    // This check is also case-sensitive, so "None" does not count as "none".
    EXPECT_FALSE(efforts_include_none(std::vector<std::string>{"None"}));
}

}  // namespace
