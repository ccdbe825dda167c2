/*
 * Answers the two provider requests, which meet in the shared ServerState. Discovery settles the
 * kind, then the base URL, then the key that may go to it, queries the endpoint and replaces that
 * kind's part of the model catalog. Configuration looks the chosen model up in that catalog,
 * checks the reasoning effort against the result and only then writes the settings and the key.
 * Discovery leaves the active provider, the model, the base URL and the stored keys as they were;
 * of the configuration it changes only the capabilities record.
 */
#include "server/configuration/provider_methods.hpp"

#include "http/client.hpp"
#include "json/enum.hpp"
#include "protocol/error_codes.hpp"
#include "providers/base_url.hpp"
#include "providers/capabilities.hpp"
#include "providers/model_discovery.hpp"
#include "providers/model_provider.hpp"
#include "server/server_state.hpp"
#include "server/turn/turn_settings.hpp"

namespace server {

namespace {

using records::ProviderKind;

// Shared by both handlers; the kind is echoed exactly as the request spelled it.
MethodOutcome unsupported_kind(const std::string& kind) {
    return untraced_error(protocol::error_code::kInvalidParams, "Unsupported provider kind: " + kind);
}

// provider/models also accepts the kinds' display names.
std::optional<ProviderKind> discovery_kind(std::string_view name) {
    if (name == "moradel_gateway" || name == "Moradel Gateway") return ProviderKind::MoradelGateway;
    if (name == "custom_openai_compatible" || name == "OpenAI Compatible") return ProviderKind::CustomOpenAiCompatible;
    return std::nullopt;
}

// Stricter than discovery_kind: "OpenAI Compatible" can list models but is refused here.
std::optional<ProviderKind> configure_kind(std::string_view name) {
    if (name == "moradel_gateway") return ProviderKind::MoradelGateway;
    if (name == "custom_openai_compatible") return ProviderKind::CustomOpenAiCompatible;
    return std::nullopt;
}

// Returns a reference to the slot itself, so discovery_key can read through it and
// handle_provider_configure can assign through it.
std::optional<protocol::ApiKey>& stored_key(ApiKeys& keys, ProviderKind kind) {
    return kind == ProviderKind::CustomOpenAiCompatible ? keys.custom : keys.moradel;
}

// The key a discovery against `base_url` carries. A key the request gives
// goes where the request says. A stored key goes only to the origin of the
// base URL it is configured with: a request naming another server, another
// port or plain HTTP (the default local endpoint included) never gets it.
std::optional<std::string> discovery_key(ServerState& state, ProviderKind kind,
                                         const std::optional<protocol::ApiKey>& given, std::string_view base_url) {
    // A given key is returned before the origin check and is used for this one discovery; it is
    // not stored.
    if (given) return given->reveal();
    const auto& stored = stored_key(state.api_keys, kind);
    if (!stored) return std::nullopt;
    const std::string_view configured = kind == ProviderKind::CustomOpenAiCompatible
                                            ? std::string_view(state.provider_config.custom.base_url)
                                            : providers::gateway_base_url();
    // For the gateway kind the handler passes gateway_base_url() too, so both sides come from the
    // same source; the comparison decides for the custom kind, where the request may name any URL.
    // Without a match the discovery goes out with no key instead of failing.
    if (!providers::same_origin(base_url, configured)) return std::nullopt;
    return stored->reveal();
}

std::optional<records::ModelCapabilityMetadata>& configured_capabilities(records::NonSecretConfig& config,
                                                                        ProviderKind kind) {
    return kind == ProviderKind::CustomOpenAiCompatible ? config.custom.capabilities : config.moradel.capabilities;
}

const std::string& configured_model(const records::NonSecretConfig& config, ProviderKind kind) {
    return kind == ProviderKind::CustomOpenAiCompatible ? config.custom.model : config.moradel.model;
}

// A client whose limit covers the whole exchange; one with default settings
// when that cannot be built.
std::expected<std::shared_ptr<http::Client>, http::HttpError> discovery_client() {
    http::ClientOptions options;
    options.connect_timeout = kDiscoveryTimeout;
    options.total_timeout = kDiscoveryTimeout;
    auto client = http::Client::create(options);
    // The first error is dropped here. Only a failure of the fallback client reaches the caller,
    // and that fallback runs without the limits set above.
    if (client) return client;
    return http::Client::create();
}

// A client that cannot be built becomes an ordinary result with `error` set, so the handler has
// one path for this and for whatever the discovery itself reports.
providers::ModelDiscoveryResult discover(const std::optional<std::string>& key, std::string_view base_url) {
    auto client = discovery_client();
    if (!client) {
        providers::ModelDiscoveryResult failed;
        failed.error = client.error().to_string();
        return failed;
    }
    return providers::discover_provider_models(key, base_url, **client);
}

// All four keys are present in every answer; "error" is null when nothing went wrong, so a client
// can test it without checking that it exists.
json::Value models_result(const providers::ModelDiscoveryResult& discovered) {
    json::Array models;
    for (const std::string& model : discovered.models) models.emplace_back(model);
    json::Object capabilities;
    for (const auto& [model, record] : discovered.model_capabilities) capabilities.set(model, json::to_value(record));
    return json::Value(json::Object{
        {"error", discovered.error ? json::Value(*discovered.error) : json::Value(nullptr)},
        {"model_capabilities", std::move(capabilities)},
        {"models", std::move(models)},
        {"supported", discovered.supported},
    });
}

}  // namespace

// Only an unknown kind yields an error outcome. A failed discovery still answers normally, with
// its message in the "error" field, and still updates the catalog below.
MethodOutcome handle_provider_models(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                     protocol::ProviderModelsParams p) {
    const auto kind = discovery_kind(p.provider_kind);
    if (!kind) return unsupported_kind(p.provider_kind);

    // The request's own base URL or the default local endpoint; never the
    // configured one.
    std::string base_url;
    if (*kind == ProviderKind::MoradelGateway) {
        base_url = std::string(providers::gateway_base_url());
    } else {
        base_url = p.custom_base_url ? *p.custom_base_url : std::string(providers::kDefaultCustomBaseUrl);
    }
    // The base URL has to be settled first, because it decides whether the stored key may be sent.
    const auto key = discovery_key(state, *kind, p.api_key, base_url);
    const providers::ModelDiscoveryResult discovered = discover(key, base_url);

    const std::string kind_name(json::enum_name(*kind));
    // This kind's old entries go before the new ones are added, so a model that is no longer
    // described does not linger: with a and b known and an answer describing only b, a is gone. A
    // result without records leaves the kind empty. Entries of the other kind stay.
    std::erase_if(state.model_catalog, [&](const auto& entry) { return entry.first.first == kind_name; });
    for (const auto& [model, record] : discovered.model_capabilities) {
        state.model_catalog[{kind_name, model}] = record;
    }
    auto& capabilities = configured_capabilities(state.provider_config, *kind);
    // Cleared first, so the configured model keeps no outdated record when discovery is
    // unsupported or does not describe that model.
    capabilities.reset();
    if (discovered.supported) {
        auto found = discovered.model_capabilities.find(configured_model(state.provider_config, *kind));
        if (found != discovered.model_capabilities.end()) capabilities = found->second;
    }
    return models_result(discovered);
}

MethodOutcome handle_provider_configure(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                        protocol::ProviderConfigureParams p) {
    const auto kind = configure_kind(p.provider_kind);
    if (!kind) return unsupported_kind(p.provider_kind);
    auto effort = providers::parse_reasoning_effort(p.reasoning_effort);
    if (!effort) {
        return untraced_error(protocol::error_code::kInvalidParams, "Invalid reasoning effort: " + effort.error());
    }

    // Looked up for the requested model, not the one configured so far, and before the
    // configuration changes. The same record serves the check below and is then stored with the
    // model.
    auto capabilities = find_model_capabilities(state.model_catalog, state.provider_config, *kind, p.model);
    // Only the check matters here: the configuration keeps the parsed effort.
    auto checked = resolve_reasoning_for_kind(*kind, p.model, *effort, capabilities);
    if (!checked) return untraced_error(protocol::error_code::kInvalidParams, std::move(checked.error()));

    // Nothing is stored before every check passed.
    const bool custom = *kind == ProviderKind::CustomOpenAiCompatible;
    // Only the chosen kind's section is written. The other kind keeps its model, effort and
    // capabilities, so switching back finds them in place.
    records::NonSecretConfig& config = state.provider_config;
    config.active_provider = *kind;
    std::string effective_base_url;
    if (custom) {
        config.custom.model = p.model;
        config.custom.reasoning_effort = *effort;
        config.custom.capabilities = std::move(capabilities);
        // Without a base URL in the request the earlier one stays, and the answer reports that
        // one. In the gateway branch a custom_base_url in the request is ignored.
        if (p.custom_base_url) config.custom.base_url = *p.custom_base_url;
        effective_base_url = config.custom.base_url;
    } else {
        config.moradel.model = p.model;
        config.moradel.reasoning_effort = *effort;
        config.moradel.capabilities = std::move(capabilities);
        effective_base_url = std::string(providers::gateway_base_url());
    }
    // An absent key keeps the stored one; there is no way to clear it.
    if (p.api_key) stored_key(state.api_keys, *kind) = std::move(p.api_key);

    // A closed channel means the loop is ending; nothing is left to wake.
    (void)state.queue->wake_if_waiting();

    return json::Value(json::Object{
        {"active_model", p.model},
        {"active_provider", json::enum_name(*kind)},
        {"effective_base_url", std::move(effective_base_url)},
        {"status", "configured"},
    });
}

}  // namespace server
