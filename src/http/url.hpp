#pragma once
// URLs read with libcurl's own parser, so that what is compared is what
// curl will connect to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The parts of a URL as curl reads it.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // letter case as written; an IPv6 address in brackets
    std::uint16_t port = 0;  // as written, else the scheme's default
};

// nullopt when curl refuses the URL (its scheme is not one curl supports,
// among other faults).
std::optional<UrlParts> parse_url(std::string_view url);

// Where a request to a URL goes: two URLs of one origin reach the same
// server the same way.
struct UrlOrigin {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case
    std::uint16_t port = 0;  // as written, else 80 or 443
    friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// nullopt for anything but an http or https URL with a host.
std::optional<UrlOrigin> url_origin(std::string_view url);

}  // namespace http
