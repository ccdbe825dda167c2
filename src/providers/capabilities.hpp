#pragma once
// What a model can do, and which reasoning a request for it carries.
// Plain data and pure functions: safe from any thread.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "records/enums.hpp"
#include "records/provider_config.hpp"

namespace providers {

// The configuration before any provider/configure: the gateway active, both
// models "default-model", reasoning auto, no capability records, and the
// custom endpoint a local server.
records::NonSecretConfig default_non_secret_config();
records::CustomOpenAiConfig default_custom_openai_config();
inline constexpr std::string_view kDefaultCustomBaseUrl = "http://127.0.0.1:8080/v1";
inline constexpr std::string_view kDefaultModel = "default-model";

// A configured effort name: any letter case, "on" for "enabled". Fails with
// "Unknown reasoning effort: {}" holding the text as given.
std::expected<records::NormalizedReasoning, std::string> parse_reasoning_effort(std::string_view text);

// A turn's selection names the same nine values in the same order.
records::NormalizedReasoning normalize(records::ReasoningSelection selection);

std::string_view wire_name(records::NormalizedReasoning reasoning);
// The wire name as a JSON string.
json::Value to_value(records::NormalizedReasoning reasoning);

struct ReasoningResolution {
    std::vector<records::NormalizedReasoning> efforts;
    bool metadata_known = false;
    std::optional<bool> mandatory;
    records::NormalizedReasoning requested = records::NormalizedReasoning::Auto;
    records::NormalizedReasoning effective = records::NormalizedReasoning::Auto;
    std::optional<records::NormalizedReasoning> default_effort;

    friend bool operator==(const ReasoningResolution&, const ReasoningResolution&) = default;
};

// Checks a selection against a model's capability record; the error is a
// complete sentence naming `model_id` (the model the request will name).
std::expected<ReasoningResolution, std::string> resolve_reasoning_selection(
    std::string_view model_id, records::ReasoningSelection selection,
    const std::optional<records::ModelCapabilityMetadata>& capabilities);

// The gateway's stricter rule: an explicit selection needs reasoning metadata.
std::expected<ReasoningResolution, std::string> resolve_gateway_reasoning_selection(
    std::string_view model_id, records::ReasoningSelection selection,
    const std::optional<records::ModelCapabilityMetadata>& capabilities);

// Exact, case-sensitive membership tests over a model's request parameters;
// an absent list gives false.
bool supports_reasoning_parameter(const std::optional<std::vector<std::string>>& parameters);
bool prefers_reasoning_object(const std::optional<std::vector<std::string>>& parameters);
bool prefers_reasoning_effort_field(const std::optional<std::vector<std::string>>& parameters);
bool efforts_include_none(std::span<const std::string> efforts);

}  // namespace providers
