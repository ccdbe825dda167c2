#pragma once
// The request handler's defaults for values a request leaves out, and its
// checks of inputs the parameter readers take as plain text. Each is a pure
// function of its arguments unless it says it reads storage.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/provider_config.hpp"
#include "records/session_records.hpp"
#include "server/configuration/provider_state.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

// Every turn id the process makes: "turn-{unix ms}-{n}", n from one counter
// for the whole process, so two ids it makes never compare equal, even when
// the clock stands still (a second prompt with the same id would be refused
// or answered as a duplicate and never run). A clock before 1970 counts as
// 0 ms. The one-argument form takes the clock reading from the caller.
std::string default_turn_id();
std::string default_turn_id(std::uint64_t now_ms);

// The session's context budget as its metadata holds it; absent without a
// store, when the metadata does not load, or when it holds none.
std::optional<std::uint64_t> resolve_context_budget(const ServerState& state, std::string_view session_id);

// The session's metadata when there is a store and it loads; the load error
// is dropped.
std::optional<records::SessionMetadata> load_session_metadata_opt(const ServerState& state,
                                                                  std::string_view session_id);

// The catalog's record for (kind name, model id), byte for byte.
const records::ModelCapabilityMetadata* find_by_key_pair(const ModelCatalog& catalog, std::string_view kind_name,
                                                         std::string_view model_id);

// The capabilities the current configuration holds for `kind`, when that
// entry's model equals `model_id` byte for byte and it holds any.
std::optional<records::ModelCapabilityMetadata> select_provider_entry(const records::NonSecretConfig& config,
                                                                      records::ProviderKind kind,
                                                                      std::string_view model_id);

// A skill identity: 1 to 256 bytes, none of whose characters is a control
// character (U+0000 to U+001F, U+007F to U+009F); kept as given.
std::expected<std::string, std::string> printable_name_or_none(std::string_view name);

// The workspace folder of a turn, resolved (links and relative parts) to an
// existing directory.
std::expected<std::filesystem::path, std::string> validate_workspace_root(const std::filesystem::path& root);

}  // namespace server
