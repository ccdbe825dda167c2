#include "providers/provider_error.hpp"

#include <fmt/core.h>

namespace providers {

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
    return "provider_error";
}

}  // namespace providers
