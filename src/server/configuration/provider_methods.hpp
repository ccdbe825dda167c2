#pragma once
// The provider methods: `provider/models` asks an endpoint which models it
// offers and learns their capability records into the server's catalog;
// `provider/configure` selects the active provider kind, its model and
// reasoning effort, and optionally its base URL and API key. The API key is
// never answered, stored on disk or logged, and a stored key is sent only to
// the origin of the base URL it is configured with.

#include <chrono>

#include "protocol/provider_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

// The whole exchange of one model discovery, from connecting to the end of
// the answer.
inline constexpr std::chrono::seconds kDiscoveryTimeout{10};

MethodOutcome handle_provider_models(ServerState& state, protocol::ProtocolRequest& request,
                                     protocol::ProviderModelsParams params);
MethodOutcome handle_provider_configure(ServerState& state, protocol::ProtocolRequest& request,
                                        protocol::ProviderConfigureParams params);

}  // namespace server
