// Turn settings resolution: the checks in their order, every default, where
// capability metadata comes from, and what is recorded for the turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/turn/turn_settings.hpp"

namespace {

using protocol::TurnSettings;
using records::NormalizedReasoning;
using records::ReasoningSelection;

// Builds a version 1 request for the custom provider kind. Step limits, compaction, attachment and
// skill fields stay unset, so a test sees what the resolver fills in. The approval policy here
// deliberately differs from the AskForApproval default of Fixture::resolve; that difference tells
// whether the settings or the separate access argument won.
TurnSettings request_settings(std::string model, ReasoningSelection reasoning = ReasoningSelection::Auto) {
    TurnSettings s;
    s.version = 1;
    s.provider_kind = records::TurnProviderKind::CustomOpenAiCompatible;
    s.model_id = std::move(model);
    s.reasoning = reasoning;
    s.task_mode = records::TaskMode::Agent;
    s.approval_policy = records::AccessMode::AllowAllActions;
    return s;
}

// Metadata for a model whose reasoning may be turned off and that lists the efforts low and high.
// Against this record Low and High resolve while Max is refused; the refusal and precedence tests
// below depend on exactly that split.
records::ModelCapabilityMetadata reasoning_model(std::string id) {
    records::ModelCapabilityMetadata caps;
    caps.model_id = std::move(id);
    records::ModelReasoningCapabilities r;
    r.mandatory = false;
    r.supported_efforts = {"low", "high"};
    r.default_effort = "high";
    caps.reasoning = r;
    return caps;
}

struct Fixture {
    // Tests change config and catalog before calling resolve, which reads both as they are at that
    // moment. The catalog is keyed by provider kind name plus model id, so one model id can have
    // separate records per kind.
    records::NonSecretConfig config = providers::default_non_secret_config();
    server::ModelCatalog catalog;

    std::expected<server::ResolvedTurnSettings, std::string> resolve(
        const std::optional<TurnSettings>& requested, records::AccessMode access = records::AccessMode::AskForApproval,
        bool plan = false) {
        return server::resolve_turn_settings(requested, config, catalog, access, plan);
    }
};

TEST(TurnSettingsResolution, RefusalsInTheirOrder) {
    Fixture f;
    // Both the version and the model id are wrong here. Getting the version message shows that the
    // version is checked before the model id.
    auto settings = request_settings(" padded");
    settings.version = 2;
    EXPECT_EQ(f.resolve(settings).error(), "Unsupported TurnSettings version 2; this runtime supports version 1");
    // Version 0 is refused like 2, so the check is for equality with 1 and not for an upper bound.
    settings.version = 0;
    EXPECT_EQ(f.resolve(settings).error(), "Unsupported TurnSettings version 0; this runtime supports version 1");
    // The last sample starts with the UTF-8 bytes of U+00A0, the no-break space. Trimming
    // therefore has to recognise Unicode blanks; a check for ASCII spaces alone would let it
    // through.
    for (const std::string bad : {"", " m", "m ", "m\n", "\xc2\xa0m"}) {
        EXPECT_EQ(f.resolve(request_settings(bad)).error(), "TurnSettings model_id must be nonempty and trimmed") << bad;
    }
    // Blanks matter at the ends alone; a model id may contain them in the middle.
    EXPECT_TRUE(f.resolve(request_settings("model with inner blanks")));
    // The reasoning rule of the kind, after both checks passed.
    EXPECT_EQ(f.resolve(request_settings("m", ReasoningSelection::Enabled)).error(),
              "reasoning capabilities for model 'm' are unavailable; refresh the model catalog before explicitly "
              "enabling reasoning");
    // Missing metadata is judged per provider kind: the gateway refuses an explicit effort such as
    // High, whereas the custom kind lets one pass (see model "x" further down) and refuses
    // Enabled.
    auto gateway = request_settings("g", ReasoningSelection::High);
    gateway.provider_kind = records::TurnProviderKind::MoradelGateway;
    EXPECT_EQ(f.resolve(gateway).error(),
              "reasoning capabilities for model 'g' are unavailable; refresh the Gateway model catalog before "
              "selecting an explicit effort");
    // Once metadata is known the effort is compared with the model's list. The record offers low
    // and high, so max fails with a different message from the one for missing metadata.
    f.catalog[{"custom_openai_compatible", "r"}] = reasoning_model("r");
    EXPECT_EQ(f.resolve(request_settings("r", ReasoningSelection::Max)).error(),
              "reasoning effort 'max' is unsupported for model 'r'");
}

TEST(TurnSettingsResolution, DefaultsWithAndWithoutRequestSettings) {
    Fixture f;
    // Without request settings the access mode and plan flag passed beside them decide: plan=true
    // becomes TaskMode::Plan, and AllowAllActions becomes the approval policy.
    auto from_server = f.resolve(std::nullopt, records::AccessMode::AllowAllActions, true);
    ASSERT_TRUE(from_server);
    const TurnSettings& s = from_server->settings;
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.provider_kind, records::TurnProviderKind::MoradelGateway);
    EXPECT_EQ(s.model_id, "default-model");
    EXPECT_EQ(s.task_mode, records::TaskMode::Plan);
    EXPECT_EQ(s.approval_policy, records::AccessMode::AllowAllActions);
    // The limits depend on where the settings came from: 64 steps and 64 tool calls here, but 24
    // and 32 when a request sends settings with those fields unset.
    EXPECT_EQ(s.max_steps, 64u);
    EXPECT_EQ(s.max_total_tool_calls, 64u);
    EXPECT_EQ(s.automatic_compaction, true);
    EXPECT_EQ(s.attachment_processing_mode, records::AttachmentProcessingMode::Auto);
    EXPECT_EQ(s.skill_activation_policy, records::SkillActivationPolicy::Auto);
    EXPECT_EQ(f.resolve(std::nullopt)->settings.task_mode, records::TaskMode::Agent);

    // With settings: their own choices; the request's modes are ignored.
    auto with_settings = f.resolve(request_settings("m"), records::AccessMode::AskForApproval, true);
    // The assertion has to come before the dereferences below, because a refused resolution holds
    // an error and no settings.
    ASSERT_TRUE(with_settings);
    // The call passed plan=true and AskForApproval, yet the result keeps Agent and AllowAllActions
    // from request_settings.
    EXPECT_EQ(with_settings->settings.task_mode, records::TaskMode::Agent);
    EXPECT_EQ(with_settings->settings.approval_policy, records::AccessMode::AllowAllActions);
    EXPECT_EQ(with_settings->settings.max_steps, 24u);
    EXPECT_EQ(with_settings->settings.max_total_tool_calls, 32u);

    // Each optional field gets a value unlike its default, for example 3 steps instead of 24.
    // Comparing the whole struct then catches a default that overwrites a given value.
    auto given = request_settings("m");
    given.max_steps = 3;
    given.max_total_tool_calls = 4;
    given.automatic_compaction = false;
    given.attachment_processing_mode = records::AttachmentProcessingMode::NativeOnly;
    given.skill_activation_policy = records::SkillActivationPolicy::Disabled;
    auto kept = f.resolve(given);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->settings, given);
}

TEST(TurnSettingsResolution, RecordsTheResolutionWithoutMetadata) {
    Fixture f;
    auto resolved = f.resolve(request_settings("unknown"));
    ASSERT_TRUE(resolved);
    // Compares the whole compact text, so an added, renamed or reordered field fails here. Unknown
    // metadata is recorded as null for default_effort and mandatory and as an empty effort list,
    // which keeps "not known" apart from "not mandatory".
    EXPECT_EQ(json::write_compact(resolved->settings_value),
              R"({"approval_policy":"allow_all_actions","attachment_processing_mode":"auto",)"
              R"("automatic_compaction":true,"max_steps":24,"max_total_tool_calls":32,"model_id":"unknown",)"
              R"("provider_kind":"custom_openai_compatible","reasoning":"auto","reasoning_resolution":)"
              R"({"default_effort":null,"effective":"auto","mandatory":null,"metadata_known":false,"selected":"auto",)"
              R"("supported_efforts":[],"wire_behavior":"provider_default"},"skill_activation_policy":"auto",)"
              R"("task_mode":"agent","version":1})");
    EXPECT_EQ(resolved->provider_config.active_provider, records::ProviderKind::CustomOpenAiCompatible);
    // The requested model id is copied into the custom section of the provider config, while the
    // gateway section must come through unchanged.
    EXPECT_EQ(resolved->provider_config.custom.model, "unknown");
    EXPECT_EQ(resolved->provider_config.custom.capabilities, std::nullopt);
    EXPECT_EQ(resolved->provider_config.moradel, f.config.moradel);
}

TEST(TurnSettingsResolution, CapabilitiesComeFromTheCatalogThenTheConfiguredEntry) {
    Fixture f;
    // The configured entry's record applies only to its own model.
    f.config.custom.model = "r";
    // The catalog is still empty, so this record is the sole source of metadata, and it counts
    // because config.custom.model equals the requested "r".
    f.config.custom.capabilities = reasoning_model("r");
    auto from_entry = f.resolve(request_settings("r", ReasoningSelection::Low));
    ASSERT_TRUE(from_entry);
    EXPECT_EQ(from_entry->provider_config.custom.capabilities, reasoning_model("r"));
    EXPECT_EQ(from_entry->provider_config.custom.reasoning_effort, NormalizedReasoning::Low);
    const json::Value* resolution = from_entry->settings_value.find("reasoning_resolution");
    // Low was selected although the model's default is high. The record keeps both, and
    // wire_behavior changes from provider_default to explicit because an effort was chosen.
    EXPECT_EQ(json::write_compact(*resolution),
              R"({"default_effort":"high","effective":"low","mandatory":false,"metadata_known":true,)"
              R"("selected":"low","supported_efforts":["low","high"],"wire_behavior":"explicit"})");
    // The configured entry is for "r", so "other" resolves without capabilities. Low is still
    // accepted, since there is no list to check it against.
    auto other = f.resolve(request_settings("other", ReasoningSelection::Low));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->provider_config.custom.capabilities, std::nullopt);
    EXPECT_EQ(other->settings_value.find("reasoning_resolution")->find("metadata_known")->as_bool(), false);

    // The catalog wins over the entry.
    auto catalog_record = reasoning_model("r");
    // The catalog record offers max alone and the configured entry low and high. Low failing while
    // Max passes shows replacement: a merged list would accept both, and precedence for the entry
    // would reverse the results.
    catalog_record.reasoning->supported_efforts = {"max"};
    f.catalog[{"custom_openai_compatible", "r"}] = catalog_record;
    EXPECT_FALSE(f.resolve(request_settings("r", ReasoningSelection::Low)));
    EXPECT_TRUE(f.resolve(request_settings("r", ReasoningSelection::Max)));
    // A record under the other kind's name does not apply.
    f.catalog.clear();
    // The model id matches but the kind half of the key does not, and the configured entry still
    // names "r". Neither source applies, so High passes unchecked and no capabilities are
    // attached.
    f.catalog[{"moradel_gateway", "x"}] = reasoning_model("x");
    auto elsewhere = f.resolve(request_settings("x", ReasoningSelection::High));
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->provider_config.custom.capabilities, std::nullopt);
}

TEST(TurnSettingsProvider, BuildsTheActiveKind) {
    records::NonSecretConfig config = providers::default_non_secret_config();
    auto gateway = server::init_turn_provider(config, {});
    ASSERT_TRUE(gateway);
    EXPECT_EQ((*gateway)->kind_name(), "moradel_gateway");
    // The active_provider field is the one thing changed between the two calls, so it alone
    // selects which provider is built.
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    auto custom = server::init_turn_provider(config, {});
    ASSERT_TRUE(custom);
    EXPECT_EQ((*custom)->kind_name(), "custom_openai_compatible");
}

}  // namespace
