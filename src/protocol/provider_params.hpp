#pragma once
// The parameters of the provider requests: listing a provider's models and
// configuring the provider a turn talks to.
//
// Each record is read from the request's `params` value with
// protocol::read_params<P>, which turns a reading failure into the method's
// own refusal text (ParamsInfo<P>::invalid). Reading checks JSON types only;
// what the values mean is judged by the dispatcher and the subsystems it
// calls.
//
// Declaration order is also the positional order of the array form and the
// order in which missing fields are reported, so it must not change. None
// of these records is ever written.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "protocol/params.hpp"

namespace protocol {

// ---------------------------------------------------------------- secrets

// An API key as the front end sent it. It reads as a string, is handed on
// to the provider through reveal(), and has no writer and no stream output:
// whatever logs or writes a params record cannot take the key with it.
class ApiKey {
public:
    ApiKey() = default;
    explicit ApiKey(std::string text) : text_(std::move(text)) {}

    [[nodiscard]] const std::string& reveal() const { return text_; }

    friend bool operator==(const ApiKey&, const ApiKey&) = default;

private:
    std::string text_;
};

// ---------------------------------------------------------------- requests

// The kind and the reasoning choice stay free text here, the empty string
// included: the dispatcher interprets them and words its own refusals.
struct ProviderModelsParams {
    std::string provider_kind;
    std::optional<std::string> custom_base_url;
    std::optional<ApiKey> api_key;
    friend bool operator==(const ProviderModelsParams&, const ProviderModelsParams&) = default;
};

struct ProviderConfigureParams {
    std::string provider_kind;
    std::string model;
    std::string reasoning_effort;
    std::optional<std::string> custom_base_url;
    std::optional<ApiKey> api_key;
    friend bool operator==(const ProviderConfigureParams&, const ProviderConfigureParams&) = default;
};

template <>
struct ParamsInfo<ProviderModelsParams> {
    static constexpr std::string_view invalid = "Invalid provider models params: {}";
};
template <>
struct ParamsInfo<ProviderConfigureParams> {
    static constexpr std::string_view invalid = "Invalid provider configuration params: {}";
};

}  // namespace protocol

// ---------------------------------------------------------------- JSON forms

// Reading only, as a string: ApiKey deliberately has no write or to_value.
template <>
struct json::Codec<protocol::ApiKey> {
    static std::string expecting() { return "a string"; }
    static bool read_text(json::TextReader& r, protocol::ApiKey& out);
    static bool read_value(json::Value&& v, protocol::ApiKey& out, json::ValueCtx& ctx);
};

template <>
struct json::Schema<protocol::ProviderModelsParams> {
    using T = protocol::ProviderModelsParams;
    static constexpr std::string_view name = "ProviderModelsParams";
    static constexpr auto fields = std::make_tuple(
        json::required("provider_kind", &T::provider_kind),
        json::optional("custom_base_url", &T::custom_base_url),
        json::optional("api_key", &T::api_key));
};

template <>
struct json::Schema<protocol::ProviderConfigureParams> {
    using T = protocol::ProviderConfigureParams;
    static constexpr std::string_view name = "ProviderConfigureParams";
    static constexpr auto fields = std::make_tuple(
        json::required("provider_kind", &T::provider_kind),
        json::required("model", &T::model),
        json::required("reasoning_effort", &T::reasoning_effort),
        json::optional("custom_base_url", &T::custom_base_url),
        json::optional("api_key", &T::api_key));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_PROTOCOL_PROVIDER_PARAMS_ROADS(mode)              \
    VEZ_VALUE_READER(mode, protocol::ProviderModelsParams)    \
    VEZ_VALUE_READER(mode, protocol::ProviderConfigureParams)
VEZ_PROTOCOL_PROVIDER_PARAMS_ROADS(VEZ_ROADS_EXTERN)
