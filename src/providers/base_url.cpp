#include "providers/base_url.hpp"

#include <fmt/format.h>

#include "json/utf8.hpp"

namespace providers {

std::expected<std::string, ProviderError> checked_base_url(std::string_view base_url) {
    const std::string_view trimmed = json::trim_unicode_space(base_url);
    if (trimmed.empty()) return std::unexpected(ProviderError::configuration("Base URL cannot be empty"));
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://")) {
        return std::unexpected(ProviderError::configuration(
            fmt::format("Invalid base URL scheme: {}. Must start with http:// or https://", trimmed)));
    }
    std::string_view rest = trimmed;
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return std::string(rest);
}

}  // namespace providers
