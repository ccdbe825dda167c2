/*
 * Makes turn ids, looks up session metadata and model capabilities, and checks names and folders.
 * The turn id counter is the only state kept here. The lookups report absence with an empty
 * result, while the checks return a message as their error.
 */
#include "server/request_defaults_and_checks.hpp"

#include <atomic>
#include <system_error>

#include "json/utf8.hpp"
#include "platform/clock.hpp"
#include "records/enums.hpp"
#include "server/server_state.hpp"

namespace server {

namespace fs = std::filesystem;

std::string default_turn_id(std::uint64_t now_ms) {
    // Both overloads end here and share this counter, which starts at 0: the first two calls, both
    // at 5 ms, give "turn-5-0" and "turn-5-1".
    static std::atomic<std::uint64_t> counter{0};
    return "turn-" + std::to_string(now_ms) + "-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

std::string default_turn_id() { return default_turn_id(platform::unix_millis_now()); }

std::optional<records::SessionMetadata> load_session_metadata_opt(const ServerState& state,
                                                                  std::string_view session_id) {
    if (!state.session_store) return std::nullopt;
    auto metadata = state.session_store->load_metadata(session_id);
    if (!metadata) return std::nullopt;
    return std::move(*metadata);
}

std::optional<std::uint64_t> resolve_context_budget(const ServerState& state, std::string_view session_id) {
    auto metadata = load_session_metadata_opt(state, session_id);
    return metadata ? metadata->max_context_tokens : std::nullopt;
}

// The result points into the catalog, so it is good only while that entry stays there; null means
// there is no record.
const records::ModelCapabilityMetadata* find_by_key_pair(const ModelCatalog& catalog, std::string_view kind_name,
                                                         std::string_view model_id) {
    auto it = catalog.find(std::pair<std::string, std::string>(kind_name, model_id));
    return it == catalog.end() ? nullptr : &it->second;
}

std::optional<records::ModelCapabilityMetadata> select_provider_entry(const records::NonSecretConfig& config,
                                                                      records::ProviderKind kind,
                                                                      std::string_view model_id) {
    // Every kind other than the custom one is looked up in the entry below. A different model
    // gives an empty result even when the entry holds capabilities.
    if (kind == records::ProviderKind::CustomOpenAiCompatible) {
        return config.custom.model == model_id ? config.custom.capabilities : std::nullopt;
    }
    return config.moradel.model == model_id ? config.moradel.capabilities : std::nullopt;
}

std::expected<std::string, std::string> printable_name_or_none(std::string_view name) {
    const std::string invalid = "skill identity is invalid";
    if (name.empty() || name.size() > 256) return std::unexpected(invalid);
    for (std::size_t pos = 0; pos < name.size();) {
        // The call advances pos, so the test sees whole characters: "À" is the bytes C3 80, and 80
        // alone would be refused, but U+00C0 passes. The limit of 256 above counts bytes.
        const char32_t cp = json::next_code_point(name, pos);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::unexpected(invalid);
    }
    return std::string(name);
}

std::expected<fs::path, std::string> validate_workspace_root(const fs::path& root) {
    std::error_code ec;
    // Resolving needs an existing path, so a missing folder already fails here.
    fs::path resolved = fs::canonical(root, ec);
    if (ec) {
        return std::unexpected("Failed to canonicalize workspace root '" + root.string() +
                               "': " + platform::IoError{ec.value()}.to_string());
    }
    // The error-code form yields false when the check itself fails, so that case is refused too
    // instead of throwing.
    if (!fs::is_directory(resolved, ec)) {
        return std::unexpected("Workspace root path '" + resolved.string() + "' is not a directory");
    }
    return resolved;
}

}  // namespace server
