#pragma once
// The checks every endpoint URL built from a configured base URL shares.

#include <expected>
#include <string>
#include <string_view>

#include "providers/provider_error.hpp"

namespace providers {

// The base URL trimmed of white space and of every trailing "/"; refused as
// a configuration error when empty or when it does not start with exactly
// "http://" or "https://".
std::expected<std::string, ProviderError> checked_base_url(std::string_view base_url);

}  // namespace providers
