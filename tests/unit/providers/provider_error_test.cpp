// Display texts and telemetry classes of every provider error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/provider_error.hpp"

namespace {

using providers::ProviderError;

// Builds one error through each named factory, then compares its rendered text and its class
// string with literals written out by hand, so a changed prefix or class name fails here.
TEST(ProviderError, DisplayAndClassTable) {
    struct Row {
        ProviderError error;
        std::string display;
        // Coarser than the display text: budget_exceeded and unsupported_capability read
        // differently but share "provider_error".
        std::string error_class;
    };
    // The 30 given to rate_limited must not show up in its text. An empty message keeps the prefix
    // whole, so server(503, "") ends in a colon and a space, while cancelled takes no message and
    // has no colon.
    const std::vector<Row> rows = {
        {ProviderError::configuration("x"), "Configuration error: x", "configuration"},
        {ProviderError::authentication("x"), "Authentication failed: x", "authentication"},
        {ProviderError::rate_limited("Rate limit hit (429 Too Many Requests): slow", 30),
         "Rate limit exceeded: Rate limit hit (429 Too Many Requests): slow", "rate_limited"},
        {ProviderError::timeout("x"), "Request timeout: x", "timeout"},
        {ProviderError::network("x"), "Network error: x", "network"},
        {ProviderError::invalid_request("x"), "Invalid request parameters: x", "invalid_request"},
        {ProviderError::invalid_response("x"), "Invalid provider response: x", "invalid_response"},
        {ProviderError::incomplete_response("x"), "Incomplete provider response: x", "incomplete_response"},
        {ProviderError::budget_exceeded("x"), "Provider request exceeds configured budget: x", "provider_error"},
        {ProviderError::server(503, ""), "Server error (503): ", "server_error"},
        {ProviderError::unsupported_capability("x"), "Unsupported provider capability: x", "provider_error"},
        {ProviderError::cancelled(), "Stream request cancelled", "cancelled"},
    };
    for (const auto& row : rows) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ(row.error.to_string(), row.display);
        EXPECT_EQ(row.error.error_class(), row.error_class);
    }
}

}  // namespace
