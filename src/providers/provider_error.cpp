/*
 * Maps HTTP statuses to provider errors, and provider errors to display text and telemetry
 * classes. status_error picks the kind from the status; that kind alone then decides which prefix
 * to_string puts before the message and which class error_class gives. For 400, 401, 403 and 429
 * the status is written into the message, while for other statuses it stays a number in the error
 * until to_string formats it.
 */
#include "providers/provider_error.hpp"

#include <fmt/core.h>

#include "http/client.hpp"

namespace providers {

namespace {

// "401 Unauthorized"; a code without a standard phrase says so.
std::string status_text(std::uint16_t status) {
    const std::string_view phrase = http::reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace

ProviderError status_error(std::uint16_t status, std::string detail, EndpointKind endpoint) {
    // A gateway 401 with detail "bad key" becomes "Moradel Auth failed (401 Unauthorized): bad
    // key", and to_string puts "Authentication failed: " in front of that. The default case does
    // not use the prefix.
    const std::string_view prefix = endpoint == EndpointKind::Gateway ? "Moradel " : "";
    switch (status) {
        case 400:
            return ProviderError::invalid_request(fmt::format("{}Bad request ({}): {}", prefix, status_text(status), detail));
        case 401:
        case 403:
            return ProviderError::authentication(fmt::format("{}Auth failed ({}): {}", prefix, status_text(status), detail));
        case 429:
            return ProviderError::rate_limited(fmt::format("{}Rate limit hit ({}): {}", prefix, status_text(status), detail));
        // The detail goes in unchanged because to_string adds the number itself: 500 with "oops"
        // shows as "Server error (500): oops". Writing the status into the text here would show it
        // twice.
        default: return ProviderError::server(status, std::move(detail));
    }
}

std::string ProviderError::to_string() const {
    switch (kind) {
        case ProviderErrorKind::Configuration: return "Configuration error: " + message;
        case ProviderErrorKind::Authentication: return "Authentication failed: " + message;
        case ProviderErrorKind::RateLimited: return "Rate limit exceeded: " + message;
        case ProviderErrorKind::Timeout: return "Request timeout: " + message;
        case ProviderErrorKind::Network: return "Network error: " + message;
        case ProviderErrorKind::InvalidRequest: return "Invalid request parameters: " + message;
        case ProviderErrorKind::InvalidResponse: return "Invalid provider response: " + message;
        case ProviderErrorKind::IncompleteResponse: return "Incomplete provider response: " + message;
        case ProviderErrorKind::BudgetExceeded: return "Provider request exceeds configured budget: " + message;
        case ProviderErrorKind::Server: return fmt::format("Server error ({}): {}", status, message);
        case ProviderErrorKind::UnsupportedCapability: return "Unsupported provider capability: " + message;
        case ProviderErrorKind::Cancelled: return "Stream request cancelled";
    }
    // Reached only when kind holds a value outside the enumerators. The switch has no default, so
    // a compiler that checks enum switches can point out a kind added without its text.
    return message;
}

std::string_view ProviderError::error_class() const {
    switch (kind) {
        case ProviderErrorKind::Configuration: return "configuration";
        case ProviderErrorKind::Authentication: return "authentication";
        case ProviderErrorKind::RateLimited: return "rate_limited";
        case ProviderErrorKind::Timeout: return "timeout";
        case ProviderErrorKind::Network: return "network";
        case ProviderErrorKind::InvalidRequest: return "invalid_request";
        case ProviderErrorKind::InvalidResponse: return "invalid_response";
        case ProviderErrorKind::IncompleteResponse: return "incomplete_response";
        case ProviderErrorKind::BudgetExceeded:
        case ProviderErrorKind::UnsupportedCapability: return "provider_error";
        case ProviderErrorKind::Server: return "server_error";
        case ProviderErrorKind::Cancelled: return "cancelled";
    }
    // The same fallback as in to_string, for a value outside the enumerators.
    return "provider_error";
}

}  // namespace providers
