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

// A base URL checked as above, cut where its query starts, so that an
// endpoint's path goes before the query rather than into it.
struct BaseUrlParts {
    std::string path;   // scheme, host and path, without trailing "/"
    std::string query;  // from the "?" on; empty when there is none
};
// A fragment never reaches the server and is left out.
std::expected<BaseUrlParts, ProviderError> split_base_url(std::string_view base_url);

// Whether requests to the two base URLs go to one origin: the same scheme,
// host (letter case aside) and port (the scheme's default when none is
// written). False when either is refused above or is no URL curl reads.
bool same_origin(std::string_view base_url, std::string_view other_base_url);

}  // namespace providers
