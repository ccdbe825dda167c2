#pragma once
// Every turn runs with one fixed, complete set of settings, computed when it
// is admitted: from the settings the request carries, or else from the
// server's provider configuration and the request's access and plan modes.
// Nothing here changes any state; the turn keeps its own copies, so a later
// provider/configure never affects an admitted turn.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "protocol/turn_params.hpp"
#include "providers/capabilities.hpp"
#include "providers/model_provider.hpp"
#include "records/provider_config.hpp"
#include "server/configuration/provider_state.hpp"

namespace server {

struct ResolvedTurnSettings {
    // Every field present, version 1.
    protocol::TurnSettings settings;
    // The server's configuration with the turn's provider kind active and
    // that entry holding the turn's model, effective reasoning and the
    // capabilities found for the model; the other entry unchanged.
    records::NonSecretConfig provider_config;
    // What "turn_started" records: the settings' generic form with
    // "reasoning_resolution" added.
    json::Value settings_value;
};

// What is known about a model: the catalog's record for (kind, model), else
// the kind's configured record when the model is the configured one, else
// nothing.
std::optional<records::ModelCapabilityMetadata> find_model_capabilities(const ModelCatalog& catalog,
                                                                        const records::NonSecretConfig& config,
                                                                        records::ProviderKind kind,
                                                                        std::string_view model_id);

// A reasoning choice checked against a model with the kind's rules (the
// gateway refuses an explicit effort for a model it knows nothing about).
std::expected<providers::ReasoningResolution, std::string> resolve_reasoning_for_kind(
    records::ProviderKind kind, std::string_view model_id, records::NormalizedReasoning reasoning,
    const std::optional<records::ModelCapabilityMetadata>& capabilities);

// Refusals are whole messages: the version first, then the model id, then
// the reasoning rule of the provider kind.
std::expected<ResolvedTurnSettings, std::string> resolve_turn_settings(
    const std::optional<protocol::TurnSettings>& requested, const records::NonSecretConfig& config,
    const ModelCatalog& catalog, records::AccessMode access_mode, bool plan_mode);

// The turn's provider from its configuration and the server's key for the
// active kind.
std::expected<std::shared_ptr<providers::ModelProvider>, std::string> init_turn_provider(
    const records::NonSecretConfig& config, const ApiKeys& api_keys);

}  // namespace server
