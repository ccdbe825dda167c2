#pragma once
// The one error of every model call: building a provider, sending a request,
// decoding its streamed answer and listing an endpoint's models.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace providers {

enum class ProviderErrorKind : std::uint8_t {
    Configuration,          // "Configuration error: {}"
    Authentication,         // "Authentication failed: {}"
    RateLimited,            // "Rate limit exceeded: {}"
    Timeout,                // "Request timeout: {}"
    Network,                // "Network error: {}"
    InvalidRequest,         // "Invalid request parameters: {}"
    InvalidResponse,        // "Invalid provider response: {}"
    IncompleteResponse,     // "Incomplete provider response: {}"
    BudgetExceeded,         // "Provider request exceeds configured budget: {}"
    Server,                 // "Server error ({}): {}"
    UnsupportedCapability,  // "Unsupported provider capability: {}"
    Cancelled,              // "Stream request cancelled"
};

// Which endpoint answered: the gateway's status texts name it.
enum class EndpointKind : std::uint8_t { Custom, Gateway };

struct ProviderError {
    ProviderErrorKind kind = ProviderErrorKind::Network;
    // The text in the display text's placeholder (Server: the body text).
    // Cancelled carries none.
    std::string message;
    // RateLimited only. Not shown; nothing in this subsystem fills it.
    std::optional<std::uint64_t> retry_after;
    std::uint16_t status = 0;  // Server only

    [[nodiscard]] std::string to_string() const;
    // The telemetry class: "configuration", "server_error", ...; BudgetExceeded
    // and UnsupportedCapability share "provider_error".
    [[nodiscard]] std::string_view error_class() const;

    static ProviderError configuration(std::string text) { return of(ProviderErrorKind::Configuration, std::move(text)); }
    static ProviderError authentication(std::string text) { return of(ProviderErrorKind::Authentication, std::move(text)); }
    static ProviderError rate_limited(std::string text, std::optional<std::uint64_t> retry_after = std::nullopt) {
        ProviderError e = of(ProviderErrorKind::RateLimited, std::move(text));
        e.retry_after = retry_after;
        return e;
    }
    static ProviderError timeout(std::string text) { return of(ProviderErrorKind::Timeout, std::move(text)); }
    static ProviderError network(std::string text) { return of(ProviderErrorKind::Network, std::move(text)); }
    static ProviderError invalid_request(std::string text) { return of(ProviderErrorKind::InvalidRequest, std::move(text)); }
    static ProviderError invalid_response(std::string text) {
        return of(ProviderErrorKind::InvalidResponse, std::move(text));
    }
    static ProviderError incomplete_response(std::string text) {
        return of(ProviderErrorKind::IncompleteResponse, std::move(text));
    }
    static ProviderError budget_exceeded(std::string text) { return of(ProviderErrorKind::BudgetExceeded, std::move(text)); }
    static ProviderError server(std::uint16_t status, std::string body) {
        ProviderError e = of(ProviderErrorKind::Server, std::move(body));
        e.status = status;
        return e;
    }
    static ProviderError unsupported_capability(std::string text) {
        return of(ProviderErrorKind::UnsupportedCapability, std::move(text));
    }
    static ProviderError cancelled() { return of(ProviderErrorKind::Cancelled, {}); }

    friend bool operator==(const ProviderError&, const ProviderError&) = default;

private:
    static ProviderError of(ProviderErrorKind kind, std::string text) {
        ProviderError e;
        e.kind = kind;
        e.message = std::move(text);
        return e;
    }
};

// The error of a chat-completions request that failed with an HTTP status
// outside 200 to 299. `detail` is what the endpoint said: the body of the
// response, or the message of an error event inside a stream it had
// already opened, which fails the answer just as the status would have.
ProviderError status_error(std::uint16_t status, std::string detail, EndpointKind endpoint);

}  // namespace providers
