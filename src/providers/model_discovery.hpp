#pragma once
// Asks an endpoint which models it offers and derives a capability record
// for each from the same answer. Discovery never fails: every failure is a
// short message in the result.

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/client.hpp"
#include "json/json.hpp"
#include "providers/provider_error.hpp"
#include "records/provider_config.hpp"

namespace providers {

struct ModelDiscoveryResult {
    std::vector<std::string> models;  // sorted by bytes, no repeats
    std::map<std::string, records::ModelCapabilityMetadata> model_capabilities;
    bool supported = false;
    std::optional<std::string> error;

    friend bool operator==(const ModelDiscoveryResult&, const ModelDiscoveryResult&) = default;
};

// The models URL of a base URL.
std::expected<std::string, ProviderError> build_models_url(std::string_view base_url);

// The capability record one entry of a models answer tells, if it tells
// anything at all.
std::optional<records::ModelCapabilityMetadata> parse_catalog_entry(std::string_view model_id,
                                                                    const json::Value& entry);

// One GET of the models list. The Authorization header is sent only with a
// non-empty key.
ModelDiscoveryResult discover_provider_models(const std::optional<std::string>& api_key, std::string_view base_url,
                                              const http::Client& client, std::stop_token stop = {});

// The largest models answer read.
inline constexpr std::size_t kModelsAnswerLimit = 16U << 20;

}  // namespace providers

// The provider/models answer: the capability map as an object keyed by
// model id; `error` left out on success.
template <>
struct json::Schema<providers::ModelDiscoveryResult> {
    using T = providers::ModelDiscoveryResult;
    static constexpr std::string_view name = "ModelDiscoveryResult";
    static constexpr auto fields = std::make_tuple(
        json::required("models", &T::models),
        json::required("model_capabilities", &T::model_capabilities),
        json::required("supported", &T::supported),
        json::optional("error", &T::error).omit_if_absent());
};
