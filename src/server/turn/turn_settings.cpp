/*
 * Settles what a turn runs with: the request's optional settings or the server's configuration
 * become one complete set, together with a provider configuration and a JSON record of the
 * outcome. resolve_turn_settings validates, looks up the model's capabilities, resolves reasoning
 * against them, and only then fills gaps and builds its results. The provider configuration it
 * returns has the form init_turn_provider takes, with the active kind choosing both the entry and
 * the key. Failures come back as message strings, and the server's configuration and catalog are
 * only read.
 */
#include "server/turn/turn_settings.hpp"

#include "json/enum.hpp"
#include "json/utf8.hpp"
#include "platform/try.hpp"
#include "providers/capabilities.hpp"
#include "server/request_defaults_and_checks.hpp"

namespace server {

namespace {

using records::NormalizedReasoning;
using records::ProviderKind;
using records::TurnProviderKind;

// The two enumerations name the same kinds in the same order.
ProviderKind to_provider_kind(TurnProviderKind kind) {
    return kind == TurnProviderKind::CustomOpenAiCompatible ? ProviderKind::CustomOpenAiCompatible
                                                            : ProviderKind::MoradelGateway;
}

TurnProviderKind to_turn_provider_kind(ProviderKind kind) {
    return kind == ProviderKind::CustomOpenAiCompatible ? TurnProviderKind::CustomOpenAiCompatible
                                                        : TurnProviderKind::MoradelGateway;
}

// The selection names the nine reasoning values in the order they share.
records::ReasoningSelection to_selection(NormalizedReasoning reasoning) {
    // The cast carries the bare number across, so reordering or inserting a value in just one of
    // the enumerations would still compile and silently select a different effort.
    return static_cast<records::ReasoningSelection>(static_cast<std::uint8_t>(reasoning));
}

// Defaults of the optional settings: smaller limits when the front end sent
// settings but left them out, the server's own otherwise.
struct Defaults {
    std::uint32_t max_steps;
    std::uint32_t max_total_tool_calls;
};
constexpr Defaults kRequestSettingsDefaults{24, 32};
constexpr Defaults kServerDefaults{64, 64};

// Keeps the choice that was made ("selected") beside the one that applies ("effective"), since
// resolution may change it. An unknown default effort or mandatory flag is written as null, so the
// keys are present either way.
json::Value reasoning_resolution(const providers::ReasoningResolution& resolution) {
    json::Array efforts;
    for (NormalizedReasoning effort : resolution.efforts) efforts.push_back(providers::to_value(effort));
    return json::Value(json::Object{
        {"default_effort",
         resolution.default_effort ? providers::to_value(*resolution.default_effort) : json::Value(nullptr)},
        {"effective", providers::to_value(resolution.effective)},
        {"mandatory", resolution.mandatory ? json::Value(*resolution.mandatory) : json::Value(nullptr)},
        {"metadata_known", resolution.metadata_known},
        {"selected", providers::to_value(resolution.requested)},
        {"supported_efforts", std::move(efforts)},
        {"wire_behavior", resolution.effective == NormalizedReasoning::Auto ? "provider_default" : "explicit"},
    });
}

}  // namespace

std::optional<records::ModelCapabilityMetadata> find_model_capabilities(const ModelCatalog& catalog,
                                                                        const records::NonSecretConfig& config,
                                                                        ProviderKind kind, std::string_view model_id) {
    // The catalog is keyed by the kind's name and the model id together, so the same model id
    // under the other kind does not match.
    if (const auto* found = find_by_key_pair(catalog, json::enum_name(kind), model_id)) return *found;
    return select_provider_entry(config, kind, model_id);
}

// Callers pass the normalized form, which is turned back into a selection because both resolvers
// take one.
std::expected<providers::ReasoningResolution, std::string> resolve_reasoning_for_kind(
    ProviderKind kind, std::string_view model_id, NormalizedReasoning reasoning,
    const std::optional<records::ModelCapabilityMetadata>& capabilities) {
    if (kind == ProviderKind::CustomOpenAiCompatible) {
        return providers::resolve_reasoning_selection(model_id, to_selection(reasoning), capabilities);
    }
    return providers::resolve_gateway_reasoning_selection(model_id, to_selection(reasoning), capabilities);
}

// access_mode and plan_mode count only when the request carries no settings; otherwise
// approval_policy and task_mode decide. settle_settings copies the resulting modes back into the
// request, so the two agree afterwards.
std::expected<ResolvedTurnSettings, std::string> resolve_turn_settings(
    const std::optional<protocol::TurnSettings>& requested, const records::NonSecretConfig& config,
    const ModelCatalog& catalog, records::AccessMode access_mode, bool plan_mode) {
    protocol::TurnSettings settings;
    Defaults defaults = kServerDefaults;
    if (requested) {
        if (requested->version != 1) {
            return std::unexpected("Unsupported TurnSettings version " + std::to_string(requested->version) +
                                   "; this runtime supports version 1");
        }
        // Padding is refused, not removed: "m1 " trims to "m1", which differs, so the request
        // fails. Emptiness needs its own test because an empty id equals its trimmed form.
        if (requested->model_id.empty() || json::trim_unicode_space(requested->model_id) != requested->model_id) {
            return std::unexpected(std::string("TurnSettings model_id must be nonempty and trimmed"));
        }
        settings = *requested;
        defaults = kRequestSettingsDefaults;
    } else {
        const bool custom = config.active_provider == ProviderKind::CustomOpenAiCompatible;
        settings.provider_kind = to_turn_provider_kind(config.active_provider);
        settings.model_id = custom ? config.custom.model : config.moradel.model;
        settings.reasoning = to_selection(custom ? config.custom.reasoning_effort : config.moradel.reasoning_effort);
        settings.task_mode = plan_mode ? records::TaskMode::Plan : records::TaskMode::Agent;
        settings.approval_policy = access_mode;
    }
    settings.version = 1;

    const ProviderKind kind = to_provider_kind(settings.provider_kind);
    const bool custom = kind == ProviderKind::CustomOpenAiCompatible;
    // Must come before the reasoning step, which judges the choice against this record; the same
    // record is later stored in the provider entry.
    const auto capabilities = find_model_capabilities(catalog, config, kind, settings.model_id);
    auto resolution = VEZ_TRY(resolve_reasoning_for_kind(
        kind, settings.model_id, providers::normalize(settings.reasoning), capabilities));

    // The settings keep the requested choice, while the provider entry below gets the effective
    // one.
    settings.reasoning = to_selection(resolution.requested);
    // Each limit is filled on its own: settings with 10 steps and no tool call limit end with 10
    // and 32, and a request without settings gets 64 and 64.
    if (!settings.max_steps) settings.max_steps = defaults.max_steps;
    if (!settings.max_total_tool_calls) settings.max_total_tool_calls = defaults.max_total_tool_calls;
    if (!settings.automatic_compaction) settings.automatic_compaction = true;
    if (!settings.attachment_processing_mode) settings.attachment_processing_mode = records::AttachmentProcessingMode::Auto;
    if (!settings.skill_activation_policy) settings.skill_activation_policy = records::SkillActivationPolicy::Auto;

    ResolvedTurnSettings out;
    out.provider_config = config;
    out.provider_config.active_provider = kind;
    if (custom) {
        out.provider_config.custom.model = settings.model_id;
        out.provider_config.custom.reasoning_effort = resolution.effective;
        // Assigned even when nothing was found, so a turn on another model does not inherit the
        // configured model's capabilities.
        out.provider_config.custom.capabilities = capabilities;
    } else {
        out.provider_config.moradel.model = settings.model_id;
        out.provider_config.moradel.reasoning_effort = resolution.effective;
        out.provider_config.moradel.capabilities = capabilities;
    }
    // Taken after every default is filled and before the settings are moved out below. The
    // resolution is added to this JSON form only, not to the typed settings.
    out.settings_value = settings.to_value();
    out.settings_value.as_object().set("reasoning_resolution", reasoning_resolution(resolution));
    out.settings = std::move(settings);
    return out;
}

std::expected<std::shared_ptr<providers::ModelProvider>, std::string> init_turn_provider(
    const records::NonSecretConfig& config, const ApiKeys& api_keys) {
    // An absent key is passed on as absent, leaving the provider's create to accept or refuse it.
    // Only the active kind's key is revealed.
    auto key_text = [](const std::optional<protocol::ApiKey>& key) -> std::optional<std::string> {
        if (!key) return std::nullopt;
        return key->reveal();
    };
    if (config.active_provider == ProviderKind::CustomOpenAiCompatible) {
        auto provider = providers::OpenAiCompatibleProvider::create(config, key_text(api_keys.custom));
        if (!provider) return std::unexpected("Could not initialize OpenAI-compatible provider: " + provider.error().to_string());
        return std::shared_ptr<providers::ModelProvider>(std::move(*provider));
    }
    auto provider = providers::MoradelGatewayProvider::create(config, key_text(api_keys.moradel));
    if (!provider) return std::unexpected("Could not initialize Moradel Gateway provider: " + provider.error().to_string());
    return std::shared_ptr<providers::ModelProvider>(std::move(*provider));
}

}  // namespace server
