/*
 * Decides which reasoning effort a request carries, given the user's selection and what is
 * recorded about the model. The general resolver turns the record into a list of efforts and a
 * default, then either settles on an effective effort or returns a sentence saying why it cannot.
 * The gateway variant runs the general one and then also refuses explicit selections that no
 * metadata backs. Small membership tests over the request parameters tell callers which form of
 * the reasoning setting a model takes. Nothing here keeps state between calls.
 */
#include "providers/capabilities.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/core.h>

#include "json/enum.hpp"
#include "platform/ascii.hpp"

namespace providers {

using records::NormalizedReasoning;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// An absent list counts as an empty one.
bool contains(const std::optional<std::vector<std::string>>& list, std::string_view text) {
    return list.has_value() && contains(*list, text);
}

bool contains(const std::vector<NormalizedReasoning>& list, NormalizedReasoning value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The default effort when the model names none (or names one it does not
// declare). enabled and none are never chosen this way.
constexpr std::array kDefaultEffortPreference{
    NormalizedReasoning::Low,  NormalizedReasoning::Medium,  NormalizedReasoning::High,
    NormalizedReasoning::Max,  NormalizedReasoning::Minimal, NormalizedReasoning::XHigh,
};

// Passes the selection through as both requested and effective. metadata_known stays false, which
// is what the gateway's rule looks at; a caller that did check the selection must set it.
ReasoningResolution unchecked(NormalizedReasoning selection) {
    ReasoningResolution out;
    out.requested = selection;
    out.effective = selection;
    return out;
}

std::string unsupported_effort(NormalizedReasoning effort, std::string_view model_id) {
    return fmt::format("reasoning effort '{}' is unsupported for model '{}'", wire_name(effort), model_id);
}

}  // namespace

records::CustomOpenAiConfig default_custom_openai_config() {
    records::CustomOpenAiConfig config;
    config.base_url = std::string(kDefaultCustomBaseUrl);
    config.model = std::string(kDefaultModel);
    return config;
}

records::NonSecretConfig default_non_secret_config() {
    records::NonSecretConfig config;
    config.active_provider = records::ProviderKind::MoradelGateway;
    config.moradel.model = std::string(kDefaultModel);
    config.custom = default_custom_openai_config();
    return config;
}

std::expected<NormalizedReasoning, std::string> parse_reasoning_effort(std::string_view text) {
    // Lower-casing ASCII is enough: the only other characters whose lower
    // case is a single ASCII letter (the Kelvin sign) cannot complete any
    // accepted word, so full Unicode lower-casing would accept nothing more.
    const std::string lowered = platform::ascii_lowered(text);
    if (lowered == "on") return NormalizedReasoning::Enabled;
    if (auto found = json::detail::find_variant<NormalizedReasoning>(lowered)) return *found;
    return std::unexpected(fmt::format("Unknown reasoning effort: {}", text));
}

// The cast goes by position, so the two enums must keep the same values in the same order;
// reordering one alone would silently turn one effort into another.
NormalizedReasoning normalize(records::ReasoningSelection selection) {
    return static_cast<NormalizedReasoning>(std::to_underlying(selection));
}

std::string_view wire_name(NormalizedReasoning reasoning) { return json::enum_name(reasoning); }

json::Value to_value(NormalizedReasoning reasoning) { return json::Value(wire_name(reasoning)); }

// Works from least to most knowledge: no record, a record without a reasoning section, then a full
// section. Only the last can make the effective effort differ from the requested one, and only for
// an automatic selection.
std::expected<ReasoningResolution, std::string> resolve_reasoning_selection(
    std::string_view model_id, records::ReasoningSelection selection,
    const std::optional<records::ModelCapabilityMetadata>& capabilities) {
    const NormalizedReasoning s = normalize(selection);

    if (!capabilities.has_value()) {
        // Without a record only Enabled is refused here, as it names no effort to send; the other
        // selections pass unchecked.
        if (s == NormalizedReasoning::Enabled) {
            return std::unexpected(fmt::format(
                "reasoning capabilities for model '{}' are unavailable; refresh the model catalog before explicitly "
                "enabling reasoning",
                model_id));
        }
        return unchecked(s);
    }
    const records::ModelCapabilityMetadata& caps = *capabilities;
    // A record that names no model is accepted for whichever model is selected.
    if (caps.model_id.has_value() && *caps.model_id != model_id) {
        return std::unexpected(fmt::format("reasoning metadata does not match selected model '{}'", model_id));
    }

    if (!caps.reasoning.has_value()) {
        // Such a record says nothing about reasoning, so it counts as no metadata.
        if (!caps.supported_reasoning_efforts.has_value()) return unchecked(s);
        const auto& listed = *caps.supported_reasoning_efforts;
        // Enabled and None must be listed here like a named effort; only Auto passes regardless.
        if (s != NormalizedReasoning::Auto && !contains(listed, s)) {
            return std::unexpected(unsupported_effort(s, model_id));
        }
        ReasoningResolution out = unchecked(s);
        out.efforts = listed;
        out.metadata_known = true;
        return out;
    }

    const records::ModelReasoningCapabilities& r = *caps.reasoning;
    std::vector<NormalizedReasoning> efforts;
    for (const std::string& text : r.supported_efforts) {
        auto parsed = parse_reasoning_effort(text);
        // Names this program cannot read are skipped rather than failing the whole record, and
        // Auto is no effort to send.
        if (!parsed || *parsed == NormalizedReasoning::Auto) continue;
        // Only neighbours are compared: low, low, high becomes low, high, while low, high, low
        // keeps all three.
        if (!efforts.empty() && efforts.back() == *parsed) continue;
        efforts.push_back(*parsed);
    }

    std::optional<NormalizedReasoning> default_effort;
    if (r.default_effort.has_value()) {
        auto parsed = parse_reasoning_effort(*r.default_effort);
        // A declared default counts only if the model also lists it; otherwise the preference
        // order below decides.
        if (parsed && contains(efforts, *parsed)) default_effort = *parsed;
    }
    if (!default_effort.has_value()) {
        // With high and medium listed and no usable default, Low is tried first and missed, then
        // Medium is taken. A list of only enabled and none leaves the default empty.
        for (NormalizedReasoning candidate : kDefaultEffortPreference) {
            if (contains(efforts, candidate)) {
                default_effort = candidate;
                break;
            }
        }
    }

    // Three states: true, false and not stated. An unset value equals neither true nor false, so
    // both comparisons below fail for it.
    const std::optional<bool> mandatory = r.mandatory;
    const auto& parameters = caps.supported_parameters;
    const auto requires_no_effort = [&] {
        return fmt::format("model '{}' requires reasoning but declares no supported effort", model_id);
    };
    const auto is_mandatory = [&] { return fmt::format("reasoning is mandatory for model '{}'", model_id); };

    NormalizedReasoning effective = NormalizedReasoning::Auto;
    if (s == NormalizedReasoning::Auto) {
        if (mandatory == false) {
            effective = NormalizedReasoning::Auto;
        } else if (!mandatory.has_value()) {
            if (!r.default_enabled.has_value()) {
                // Neither the obligation nor the usual state is known, yet efforts exist, so Auto
                // has no clear meaning. Without efforts there is nothing to choose and Auto
                // stands.
                if (!efforts.empty()) {
                    return std::unexpected(fmt::format(
                        "reasoning metadata for model '{}' is incomplete; select a declared effort or refresh model "
                        "capabilities",
                        model_id));
                }
            } else if (*r.default_enabled) {
                if (!default_effort.has_value()) return std::unexpected(requires_no_effort());
                effective = *default_effort;
            }
        } else {
            if (!default_effort.has_value()) return std::unexpected(requires_no_effort());
            // Only a declared default can be None, as the preference order does not contain it.
            if (*default_effort == NormalizedReasoning::None) return std::unexpected(is_mandatory());
            effective = *default_effort;
        }
    } else if ((s == NormalizedReasoning::Enabled || s == NormalizedReasoning::None) && mandatory == false &&
               contains(parameters, "reasoning")) {
        // Switching reasoning on or off needs no declared effort; no
        // parameter check either, "reasoning" is known to be accepted.
        ReasoningResolution out{efforts, true, mandatory, s, s, default_effort};
        return out;
    } else if (!contains(efforts, s)) {
        // This test comes before the mandatory one, so None on a model that does not list it is
        // reported as unsupported, even where reasoning is mandatory.
        return std::unexpected(unsupported_effort(s, model_id));
    } else if (mandatory == true && s == NormalizedReasoning::None) {
        return std::unexpected(is_mandatory());
    } else {
        effective = s;
    }

    // An absent parameter list blocks nothing; only a list that is present and names neither
    // parameter does. Auto skips the test.
    if (effective != NormalizedReasoning::Auto && parameters.has_value() &&
        !contains(*parameters, "reasoning_effort") && !contains(*parameters, "reasoning")) {
        return std::unexpected(
            fmt::format("model '{}' does not declare a supported reasoning request parameter", model_id));
    }
    // Requested and effective differ when Auto was resolved: Auto with a default of Medium gives
    // requested Auto, effective Medium.
    return ReasoningResolution{std::move(efforts), true, mandatory, s, effective, default_effort};
}

std::expected<ReasoningResolution, std::string> resolve_gateway_reasoning_selection(
    std::string_view model_id, records::ReasoningSelection selection,
    const std::optional<records::ModelCapabilityMetadata>& capabilities) {
    auto resolved = resolve_reasoning_selection(model_id, selection, capabilities);
    if (!resolved) return resolved;
    // With no record, Enabled has already failed above with its own message; a selection such as
    // Low passes there and is stopped here.
    if (resolved->requested == NormalizedReasoning::Auto || resolved->metadata_known) return resolved;
    return std::unexpected(fmt::format(
        "reasoning capabilities for model '{}' are unavailable; refresh the Gateway model catalog before selecting an "
        "explicit effort",
        model_id));
}

bool supports_reasoning_parameter(const std::optional<std::vector<std::string>>& parameters) {
    return contains(parameters, "reasoning");
}

// A model that lists both parameters gets false from this test and from the next one, so callers
// must handle the case where neither form is preferred.
bool prefers_reasoning_object(const std::optional<std::vector<std::string>>& parameters) {
    return contains(parameters, "reasoning") && !contains(parameters, "reasoning_effort");
}

bool prefers_reasoning_effort_field(const std::optional<std::vector<std::string>>& parameters) {
    return contains(parameters, "reasoning_effort") && !contains(parameters, "reasoning");
}

bool efforts_include_none(std::span<const std::string> efforts) {
    return std::find(efforts.begin(), efforts.end(), "none") != efforts.end();
}

}  // namespace providers
