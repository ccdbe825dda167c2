#pragma once
// Which model provider is configured, and what one model can do.
//
// The configuration travels only as a generic value (inside a durable queued
// prompt); the capability record is also written directly as compact text
// (the turn's execution intent). None of these records has a field for an
// API key: the key lives only in the provider object, so it can never reach
// a queue file, a journal or a notification. An `api_key` member met while
// reading is just an unknown key and is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "json/record_roads.hpp"
#include "records/enums.hpp"

namespace records {

struct ModelReasoningCapabilities {
    std::optional<bool> mandatory;
    std::optional<bool> default_enabled;
    // As the provider states them: not reasoning names, any letter case.
    std::vector<std::string> supported_efforts;
    std::optional<std::string> default_effort;

    // Compact text, declaration order.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const ModelReasoningCapabilities&, const ModelReasoningCapabilities&) = default;
};

// Every member is optional; a record with nothing set is valid and is
// written as {}. An empty list that is present stays present ([]).
struct ModelCapabilityMetadata {
    std::optional<std::string> model_id;
    std::optional<std::uint64_t> context_window_tokens;
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<std::vector<NormalizedReasoning>> supported_reasoning_efforts;
    std::optional<ModelReasoningCapabilities> reasoning;
    std::optional<std::vector<std::string>> reasoning_options;
    // A free text: it need not be a reasoning name.
    std::optional<std::string> resolved_default_reasoning;
    std::optional<std::vector<std::string>> supported_parameters;
    std::optional<bool> tool_calling;
    std::optional<std::vector<std::string>> input_modalities;
    std::optional<bool> native_pdf_input;
    std::optional<CapabilityProvenance> provenance;

    // Compact text, declaration order, absent members left out.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const ModelCapabilityMetadata&, const ModelCapabilityMetadata&) = default;
};

struct MoradelGatewayConfig {
    std::string model;
    NormalizedReasoning reasoning_effort = NormalizedReasoning::Auto;
    std::optional<ModelCapabilityMetadata> capabilities;

    friend bool operator==(const MoradelGatewayConfig&, const MoradelGatewayConfig&) = default;
};

struct CustomOpenAiConfig {
    std::string base_url;  // not examined here; the provider checks the scheme when it builds a request
    std::string model;
    NormalizedReasoning reasoning_effort = NormalizedReasoning::Auto;
    std::optional<ModelCapabilityMetadata> capabilities;

    friend bool operator==(const CustomOpenAiConfig&, const CustomOpenAiConfig&) = default;
};

// Both entries are always present, whichever one is active.
struct NonSecretConfig {
    ProviderKind active_provider = ProviderKind::MoradelGateway;
    MoradelGatewayConfig moradel;
    CustomOpenAiConfig custom;

    friend bool operator==(const NonSecretConfig&, const NonSecretConfig&) = default;
};

}  // namespace records

// Every capability member is defaulted rather than optional: a short array
// leaves the rest absent instead of failing, so these two records have no
// array-length refusal at all.
template <>
struct json::Schema<records::ModelReasoningCapabilities> {
    using T = records::ModelReasoningCapabilities;
    static constexpr std::string_view name = "ModelReasoningCapabilities";
    static constexpr auto fields = std::make_tuple(
        json::defaulted("mandatory", &T::mandatory).omit_if_absent(),
        json::defaulted("default_enabled", &T::default_enabled).omit_if_absent(),
        // A list, not an optional list: null is refused, and it is always
        // written, as [] when empty.
        json::defaulted("supported_efforts", &T::supported_efforts),
        json::defaulted("default_effort", &T::default_effort).omit_if_absent());
};

template <>
struct json::Schema<records::ModelCapabilityMetadata> {
    using T = records::ModelCapabilityMetadata;
    static constexpr std::string_view name = "ModelCapabilityMetadata";
    static constexpr auto fields = std::make_tuple(
        json::defaulted("model_id", &T::model_id).omit_if_absent(),
        json::defaulted("context_window_tokens", &T::context_window_tokens).omit_if_absent(),
        json::defaulted("max_output_tokens", &T::max_output_tokens).omit_if_absent(),
        json::defaulted("supported_reasoning_efforts", &T::supported_reasoning_efforts).omit_if_absent(),
        json::defaulted("reasoning", &T::reasoning).omit_if_absent(),
        json::defaulted("reasoning_options", &T::reasoning_options).omit_if_absent(),
        json::defaulted("resolved_default_reasoning", &T::resolved_default_reasoning).omit_if_absent(),
        json::defaulted("supported_parameters", &T::supported_parameters).omit_if_absent(),
        json::defaulted("tool_calling", &T::tool_calling).omit_if_absent(),
        json::defaulted("input_modalities", &T::input_modalities).omit_if_absent(),
        json::defaulted("native_pdf_input", &T::native_pdf_input).omit_if_absent(),
        json::defaulted("provenance", &T::provenance).omit_if_absent());
};

// `capabilities` is defaulted so that a positional form may stop before it.
template <>
struct json::Schema<records::MoradelGatewayConfig> {
    using T = records::MoradelGatewayConfig;
    static constexpr std::string_view name = "MoradelGatewayConfig";
    static constexpr auto fields = std::make_tuple(
        json::required("model", &T::model),
        json::required("reasoning_effort", &T::reasoning_effort),
        json::defaulted("capabilities", &T::capabilities).omit_if_absent());
};

template <>
struct json::Schema<records::CustomOpenAiConfig> {
    using T = records::CustomOpenAiConfig;
    static constexpr std::string_view name = "CustomOpenAiConfig";
    static constexpr auto fields = std::make_tuple(
        json::required("base_url", &T::base_url),
        json::required("model", &T::model),
        json::required("reasoning_effort", &T::reasoning_effort),
        json::defaulted("capabilities", &T::capabilities).omit_if_absent());
};

template <>
struct json::Schema<records::NonSecretConfig> {
    using T = records::NonSecretConfig;
    static constexpr std::string_view name = "NonSecretConfig";
    static constexpr auto fields = std::make_tuple(
        json::required("active_provider", &T::active_provider),
        json::required("moradel", &T::moradel),
        json::required("custom", &T::custom));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_PROVIDER_CONFIG_ROADS(mode)                 \
    VEZ_VALUE_READER(mode, records::ModelReasoningCapabilities) \
    VEZ_WRITER(mode, records::ModelReasoningCapabilities)       \
    VEZ_VALUE_WRITER(mode, records::ModelReasoningCapabilities) \
    VEZ_VALUE_READER(mode, records::ModelCapabilityMetadata)    \
    VEZ_WRITER(mode, records::ModelCapabilityMetadata)          \
    VEZ_VALUE_WRITER(mode, records::ModelCapabilityMetadata)    \
    VEZ_VALUE_READER(mode, records::MoradelGatewayConfig)       \
    VEZ_VALUE_WRITER(mode, records::MoradelGatewayConfig)       \
    VEZ_VALUE_READER(mode, records::CustomOpenAiConfig)         \
    VEZ_VALUE_WRITER(mode, records::CustomOpenAiConfig)         \
    VEZ_VALUE_READER(mode, records::NonSecretConfig)            \
    VEZ_VALUE_WRITER(mode, records::NonSecretConfig)
VEZ_RECORDS_PROVIDER_CONFIG_ROADS(VEZ_ROADS_EXTERN)
