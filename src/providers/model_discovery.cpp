/*
 * Turns one GET of a provider's models list into sorted model ids, plus a capability record for
 * each id whose entry reports something. The base URL is first mapped to the list's address, then
 * the answer passes through the transport, status and JSON checks in that order, and the entries
 * are read member by member. A missing or wrongly typed member leaves its capability unset instead
 * of failing the entry, so "not reported" stays distinct from a reported false or zero. The
 * derived reasoning options come last, because they are worked out from the members already
 * collected.
 */
#include "providers/model_discovery.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "json/utf8.hpp"
#include "platform/ascii.hpp"
#include "providers/base_url.hpp"
#include "providers/capabilities.hpp"

namespace providers {

namespace {

// Leaves `supported` false and both collections empty, so a caller that tests `supported` and one
// that tests `error` agree about a failure.
ModelDiscoveryResult failure(std::string message) {
    ModelDiscoveryResult out;
    out.error = std::move(message);
    return out;
}

// Only a value the parser classed as U64 passes. The string "4096", or a number it gave another
// kind, counts as not reported.
std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
    if (v == nullptr || v->kind() != json::Kind::U64) return std::nullopt;
    return v->as_u64();
}

// Keeps three states apart: true, false and not reported. An empty optional does not satisfy `==
// false`, which the option rules in parse_catalog_entry rely on.
std::optional<bool> boolean(const json::Value* v) {
    if (v == nullptr || !v->is_bool()) return std::nullopt;
    return v->as_bool();
}

// Elements that are not strings are dropped without failing the list: ["low", 3, "high"] gives low
// and high. Order and repeats are kept.
std::vector<std::string> strings_of(const json::Array& array) {
    std::vector<std::string> out;
    for (const json::Value& element : array) {
        if (const std::string* s = element.if_string()) out.push_back(*s);
    }
    return out;
}

// The entry's own list wins; the one under `architecture` is consulted only when the first is
// absent or no array. An array with nothing recognised in it gives an empty list, not nullopt, and
// so still counts as a report.
std::optional<std::vector<std::string>> input_modalities_of(const json::Value& entry) {
    const json::Value* list = entry.find("input_modalities");
    if (list == nullptr || !list->is_array()) {
        const json::Value* architecture = entry.find("architecture");
        list = architecture != nullptr ? architecture->find("input_modalities") : nullptr;
    }
    if (list == nullptr || !list->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (std::string text : strings_of(list->as_array())) {
        // Trimmed and lowered before the comparison, so " Image " is kept as image, while audio is
        // dropped.
        text = platform::ascii_lowered(json::trim_unicode_space(text));
        if (text == "text" || text == "image" || text == "pdf") out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

// The query of the base URL is carried over behind the new path. A path ending in
// /v1/chat/completions becomes /v1/models, one that already ends in /models is kept, and /v1 gets
// /models appended.
std::expected<std::string, ProviderError> build_models_url(std::string_view base_url) {
    auto base = split_base_url(base_url);
    if (!base) return std::unexpected(base.error());
    const std::string& path = base->path;
    constexpr std::string_view kChat = "/chat/completions";
    if (path.ends_with(kChat)) return path.substr(0, path.size() - kChat.size()) + "/models" + base->query;
    if (path.ends_with("/models")) return path + base->query;
    return path + "/models" + base->query;
}

std::optional<records::ModelCapabilityMetadata> parse_catalog_entry(std::string_view model_id,
                                                                    const json::Value& entry) {
    records::ModelCapabilityMetadata caps;
    if (const json::Value* r = entry.find("reasoning"); r != nullptr && r->is_object()) {
        records::ModelReasoningCapabilities reasoning;
        reasoning.mandatory = boolean(r->find("mandatory"));
        reasoning.default_enabled = boolean(r->find("default_enabled"));
        if (const json::Value* efforts = r->find("supported_efforts"); efforts != nullptr && efforts->is_array()) {
            reasoning.supported_efforts = strings_of(efforts->as_array());
        }
        if (const json::Value* d = r->find("default_effort"); d != nullptr && d->is_string()) {
            reasoning.default_effort = d->as_string();
        }
        // Recorded even when none of its members could be read: the mere presence of a `reasoning`
        // object counts as a report.
        caps.reasoning = std::move(reasoning);
    }
    if (const json::Value* p = entry.find("supported_parameters"); p != nullptr && p->is_array()) {
        caps.supported_parameters = strings_of(p->as_array());
    }
    caps.context_window_tokens = non_negative_integer(entry.find("context_length"));
    if (const json::Value* top = entry.find("top_provider"); top != nullptr) {
        const auto max = non_negative_integer(top->find("max_completion_tokens"));
        // A limit above 4294967295 is treated as not reported. The cast alone would wrap and turn
        // 4294967296 into 0.
        if (max && *max <= std::numeric_limits<std::uint32_t>::max()) {
            caps.max_output_tokens = static_cast<std::uint32_t>(*max);
        }
    }
    caps.input_modalities = input_modalities_of(entry);
    caps.native_pdf_input = boolean(entry.find("native_pdf_input"));
    caps.tool_calling = boolean(entry.find("tool_calling"));
    // An explicit `tool_calling`, even false, outranks the parameter list. The list can only raise
    // an unreported value to true; a list without "tools" leaves it unknown.
    if (!caps.tool_calling && caps.supported_parameters && std::ranges::find(*caps.supported_parameters, "tools") != caps.supported_parameters->end()) {
        caps.tool_calling = true;
    }

    // A capability read above has to appear in this test, or an entry reporting nothing else would
    // be discarded. An entry with only an id ends here and its model is listed without a record.
    if (!caps.reasoning && !caps.supported_parameters && !caps.context_window_tokens && !caps.max_output_tokens &&
        !caps.input_modalities && !caps.native_pdf_input && !caps.tool_calling) {
        return std::nullopt;
    }
    caps.model_id = std::string(model_id);
    caps.provenance = records::CapabilityProvenance::ProviderReported;
    if (caps.reasoning) {
        const records::ModelReasoningCapabilities& r = *caps.reasoning;
        std::vector<std::string> options;
        for (const std::string& text : r.supported_efforts) {
            // Efforts that do not parse are skipped. Auto is held back because the rule after the
            // loop decides whether it is offered.
            auto parsed = parse_reasoning_effort(text);
            if (parsed && *parsed != records::NormalizedReasoning::Auto) options.emplace_back(wire_name(*parsed));
        }
        // Auto is offered when `mandatory` is false, or when it is unreported but
        // `default_enabled` is given, whichever value that has. With neither member reported it is
        // left out.
        if (r.mandatory != true && (r.mandatory == false || r.default_enabled.has_value())) options.emplace_back("auto");
        // Plain on and off need both `mandatory` false and a `reasoning` parameter. Parsed efforts
        // low and high then give low, high, auto, none, enabled; a none already listed is not
        // added twice.
        if (r.mandatory == false && caps.supported_parameters && std::ranges::find(*caps.supported_parameters, "reasoning") != caps.supported_parameters->end()) {
            if (std::ranges::find(options, "none") == options.end()) options.emplace_back("none");
            options.emplace_back("enabled");
        }
        caps.reasoning_options = std::move(options);
        // The resolver is handed the record itself, so this comes after the options are stored. If
        // it fails, the default is left unset and the record is still returned.
        auto resolved = resolve_reasoning_selection(model_id, records::ReasoningSelection::Auto, caps);
        if (resolved) caps.resolved_default_reasoning = std::string(wire_name(resolved->effective));
    }
    return caps;
}

ModelDiscoveryResult discover_provider_models(const std::optional<std::string>& api_key, std::string_view base_url,
                                              const http::Client& client, std::stop_token stop) {
    auto url = build_models_url(base_url);
    if (!url) return failure(url.error().to_string());

    http::Request request;
    request.method = "GET";
    request.url = std::move(*url);
    if (api_key && !api_key->empty()) request.headers.push_back({"Authorization", "Bearer " + *api_key});

    auto exchange = client.send(std::move(request), std::move(stop));
    if (!exchange) {
        const http::HttpError& e = exchange.error();
        switch (e.kind) {
            case http::HttpErrorKind::Timeout:
                return failure("Connection Error: Timeout connecting to /models endpoint: " + e.message);
            case http::HttpErrorKind::Connect:
                return failure("Connection Error: Network/DNS error connecting to /models endpoint: " + e.message);
            // Cancelled has no case of its own, so a stopped request is worded like any other
            // failed connection.
            default: return failure("Connection Error: Failed to connect to /models endpoint: " + e.message);
        }
    }
    const std::uint16_t status = exchange->response().status;
    if (status < 200 || status > 299) {
        if (status == 401 || status == 403) {
            return failure(
                fmt::format("HTTP {} Auth Error: API key invalid or unauthorized for model discovery.", status));
        }
        if (status == 404 || status == 405) {
            return failure(
                fmt::format("HTTP {} Endpoint Unsupported: /models endpoint not supported by this provider.", status));
        }
        if (status == 429) return failure("HTTP 429 Rate Limited: Provider model discovery rate limited.");
        if (status >= 500 && status <= 599) {
            return failure(fmt::format("HTTP {} Server Error: Provider server error during model discovery.", status));
        }
        // What is left: statuses below 200, redirects, and client errors not named above, such as
        // 302 or 418.
        return failure(fmt::format("HTTP {} Provider Error: Unexpected response for /models.", status));
    }

    auto body = exchange->read_all(kModelsAnswerLimit);
    if (!body) return failure("Invalid Schema: Invalid JSON in /models response: " + body.error().message);
    auto answer = json::parse_value(*body);
    if (!answer) return failure("Invalid Schema: Invalid JSON in /models response: " + answer.error().to_string());

    const json::Array* entries = nullptr;
    // Takes both {"data": [...]} and a bare array; any other JSON leaves `entries` null and ends
    // in the no-ids failure. The pointer refers into `answer`, which has to outlive the loop.
    if (const json::Value* data = answer->find("data"); data != nullptr && data->is_array()) {
        entries = &data->as_array();
    } else if (answer->is_array()) {
        entries = &answer->as_array();
    }
    ModelDiscoveryResult out;
    if (entries != nullptr) {
        for (const json::Value& entry : *entries) {
            const json::Value* id = entry.find("id");
            if (id == nullptr || !id->is_string() || id->as_string().empty()) continue;
            out.models.push_back(id->as_string());
            if (auto caps = parse_catalog_entry(id->as_string(), entry)) {
                // When an id is listed twice, the later record replaces the earlier one, but a
                // later entry that reports nothing leaves it in place.
                out.model_capabilities.insert_or_assign(id->as_string(), std::move(*caps));
            }
        }
    }
    if (out.models.empty()) return failure("Invalid Schema: No model IDs found in response data array.");
    // std::unique removes only neighbouring repeats, so the sort comes first: b, a, b becomes a,
    // b, b and then a, b.
    std::sort(out.models.begin(), out.models.end());
    out.models.erase(std::unique(out.models.begin(), out.models.end()), out.models.end());
    out.supported = true;
    return out;
}

}  // namespace providers
