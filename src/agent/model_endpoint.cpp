/*
 * Two pairs of adapters join the provider interface and the endpoint interface, one pair for each
 * direction. A provider wrapped as an endpoint hands out its event stream behind ModelStream; an
 * endpoint wrapped as a provider turns its ModelStream into the item source of a
 * ProviderEventStream. Requests, stop tokens, items and errors are passed on unchanged, and the
 * wrappers keep no state besides the handle or stream they hold.
 */
#include "agent/model_endpoint.hpp"

#include <utility>

#include "platform/try.hpp"

namespace agent {

namespace {

// Holds the provider's stream by value, so the owner of the ModelStream decides how long it lives.
// ready() has to be forwarded as well: the base class answers false, which would make a stream
// with an item waiting look as if it could not tell.
class ProviderStream final : public ModelStream {
public:
    explicit ProviderStream(providers::ProviderEventStream stream) : stream_(std::move(stream)) {}
    std::optional<providers::StreamItem> next() override { return stream_.next(); }
    [[nodiscard]] bool ready() const override { return stream_.ready(); }

private:
    providers::ProviderEventStream stream_;
};

class ProviderEndpoint final : public ModelEndpoint {
public:
    explicit ProviderEndpoint(std::shared_ptr<const providers::ModelProvider> provider)
        : provider_(std::move(provider)) {}

    [[nodiscard]] std::string_view kind_name() const override { return provider_->kind_name(); }
    [[nodiscard]] std::string effective_model_id(std::string_view requested) const override {
        return provider_->effective_model_id(requested);
    }
    [[nodiscard]] std::optional<records::ModelCapabilityMetadata> model_capabilities() const override {
        return provider_->model_capabilities();
    }
    [[nodiscard]] json::Value reasoning_request_fields(records::NormalizedReasoning reasoning) const override {
        return provider_->reasoning_request_fields(reasoning);
    }
    [[nodiscard]] std::expected<std::unique_ptr<ModelStream>, providers::ProviderError> stream_chat(
        providers::ProviderRequest request, std::stop_token stop) const override {
        // VEZ_TRY leaves with the provider's error when the request fails, so a ProviderStream is
        // built only around a stream that has opened.
        return std::make_unique<ProviderStream>(VEZ_TRY(provider_->stream_chat(std::move(request), std::move(stop))));
    }

private:
    std::shared_ptr<const providers::ModelProvider> provider_;
};

// The counterpart of ProviderStream. Both calls dereference stream_ unchecked, so an endpoint that
// reports success must deliver a non-null stream.
class EndpointItems final : public providers::ProviderItemSource {
public:
    explicit EndpointItems(std::unique_ptr<ModelStream> stream) : stream_(std::move(stream)) {}
    std::optional<providers::StreamItem> next() override { return stream_->next(); }
    [[nodiscard]] bool ready() const override { return stream_->ready(); }

private:
    std::unique_ptr<ModelStream> stream_;
};

class EndpointProvider final : public providers::ModelProvider {
public:
    explicit EndpointProvider(std::shared_ptr<const ModelEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}

    [[nodiscard]] std::string_view kind_name() const override { return endpoint_->kind_name(); }
    [[nodiscard]] std::string effective_model_id(std::string_view requested) const override {
        return endpoint_->effective_model_id(requested);
    }
    [[nodiscard]] std::optional<records::ModelCapabilityMetadata> model_capabilities() const override {
        return endpoint_->model_capabilities();
    }
    [[nodiscard]] json::Value reasoning_request_fields(records::NormalizedReasoning reasoning) const override {
        return endpoint_->reasoning_request_fields(reasoning);
    }
    [[nodiscard]] std::expected<providers::ProviderEventStream, providers::ProviderError> stream_chat(
        providers::ProviderRequest request, std::stop_token stop = {}) const override {
        auto stream = VEZ_TRY(endpoint_->stream_chat(std::move(request), std::move(stop)));
        return providers::ProviderEventStream(std::make_unique<EndpointItems>(std::move(stream)));
    }

private:
    std::shared_ptr<const ModelEndpoint> endpoint_;
};

}  // namespace

// The wrapper belongs to the caller alone while the endpoint stays shared, so the endpoint lives
// at least as long as the wrapper. It must not be null, since the forwarding calls do not check
// it.
std::unique_ptr<const providers::ModelProvider> endpoint_provider(std::shared_ptr<const ModelEndpoint> endpoint) {
    return std::make_unique<EndpointProvider>(std::move(endpoint));
}

std::shared_ptr<const ModelEndpoint> provider_endpoint(std::shared_ptr<const providers::ModelProvider> provider) {
    return std::make_shared<ProviderEndpoint>(std::move(provider));
}

}  // namespace agent
