#pragma once
// What the server keeps about the model providers besides their
// configuration: the API keys `provider/configure` was given and what
// `provider/models` learned about the models. Turn settings are resolved from
// these without the rest of the server state.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "protocol/provider_params.hpp"
#include "records/provider_config.hpp"

namespace server {

// The API keys, kept apart from the provider configuration: they never
// reach storage, a queue record or a notification.
struct ApiKeys {
    std::optional<protocol::ApiKey> moradel;  // the gateway's key
    std::optional<protocol::ApiKey> custom;   // the custom endpoint's key
};

// (provider kind name, model id) → what discovery learned about the model.
using ModelCatalog = std::map<std::pair<std::string, std::string>, records::ModelCapabilityMetadata, std::less<>>;

}  // namespace server
