/*
 * Checks configured base URLs and cuts them up for building endpoint addresses. Splitting and
 * origin comparison both run the same check first, so they refuse the same inputs. A refusal comes
 * back as an error value, or as false from the comparison.
 */
#include "providers/base_url.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "http/url.hpp"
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

std::expected<BaseUrlParts, ProviderError> split_base_url(std::string_view base_url) {
    if (auto checked = checked_base_url(base_url); !checked) return std::unexpected(checked.error());
    // The "/" at the end of a query is the query's own.
    std::string_view url = json::trim_unicode_space(base_url);
    url = url.substr(0, url.find('#'));
    // Without a "?" find gives npos; capped at the size, it yields an empty query where substr
    // would throw.
    const std::size_t query_at = std::min(url.find('?'), url.size());
    std::string_view path = url.substr(0, query_at);
    while (path.ends_with('/')) path.remove_suffix(1);
    return BaseUrlParts{std::string(path), std::string(url.substr(query_at))};
}

bool same_origin(std::string_view base_url, std::string_view other_base_url) {
    const auto origin = [](std::string_view url) -> std::optional<http::UrlOrigin> {
        const auto checked = checked_base_url(url);
        if (!checked) return std::nullopt;
        return http::url_origin(*checked);
    };
    const auto one = origin(base_url);
    // Two refused URLs both give nullopt and would compare equal, so the first must hold a value.
    return one && one == origin(other_base_url);
}

}  // namespace providers
