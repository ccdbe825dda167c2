#pragma once
// The model as a turn uses it. The provider's own stream is bound to an
// HTTP exchange; the turn reads any source of stream items through this
// narrow interface, so the loop does not care where the answer comes from.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "providers/model_provider.hpp"
#include "providers/provider_error.hpp"
#include "providers/stream_events.hpp"
#include "records/enums.hpp"
#include "records/provider_config.hpp"

namespace agent {

// One streamed answer. next() blocks until an item arrives; nullopt once the
// answer has ended. A stop request on the token given when the stream was
// opened ends the wait at once (with an error item or the end).
class ModelStream {
public:
    virtual ~ModelStream() = default;
    virtual std::optional<providers::StreamItem> next() = 0;
    // Whether next() would answer at once; false when the stream cannot tell.
    [[nodiscard]] virtual bool ready() const { return false; }
};

class ModelEndpoint {
public:
    virtual ~ModelEndpoint() = default;
    [[nodiscard]] virtual std::string_view kind_name() const = 0;
    [[nodiscard]] virtual std::string effective_model_id(std::string_view requested) const = 0;
    [[nodiscard]] virtual std::optional<records::ModelCapabilityMetadata> model_capabilities() const = 0;
    [[nodiscard]] virtual json::Value reasoning_request_fields(records::NormalizedReasoning reasoning) const = 0;
    // Sends the request and waits for the answer to begin; the stop token
    // governs that wait and every later read of the stream.
    [[nodiscard]] virtual std::expected<std::unique_ptr<ModelStream>, providers::ProviderError> stream_chat(
        providers::ProviderRequest request, std::stop_token stop) const = 0;
};

// The endpoint of a configured provider.
std::shared_ptr<const ModelEndpoint> provider_endpoint(std::shared_ptr<const providers::ModelProvider> provider);

// The endpoint seen as a provider, for parts of the system that speak to a
// ModelProvider (the context summaries of a turn): the same model, the same
// requests, the same stop rules.
std::unique_ptr<const providers::ModelProvider> endpoint_provider(std::shared_ptr<const ModelEndpoint> endpoint);

}  // namespace agent
