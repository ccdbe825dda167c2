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

// Whether requests to the two base URLs go to one origin: the same scheme,
// host (letter case aside) and port (the scheme's default when none is
// written). False when either is refused above or is no URL curl reads.
bool same_origin(std::string_view base_url, std::string_view other_base_url);

}  // namespace providers
