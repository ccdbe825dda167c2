/*
 * Reads scheme, host and port out of a URL through a short-lived libcurl URL handle, and reduces
 * them to an origin that can be compared with ==. parse_url() yields nothing unless all three
 * parts are found; url_origin() builds on it and narrows the accepted schemes.
 */
#include "http/url.hpp"

#include "http/curl_library.hpp"
#include "platform/ascii.hpp"

#include <charconv>
#include <memory>

namespace http {

namespace {

struct UrlHandleFree {
    void operator()(CURLU* handle) const { curl().url_cleanup(handle); }
};

struct CurlFree {
    void operator()(char* text) const { curl().free(text); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
    char* raw = nullptr;
    if (curl().url_get(handle, which, &raw, flags) != CURLUE_OK) return std::nullopt;
    // curl_url_get allocates the string, so curl_free must release it, even if the copy below
    // throws.
    const std::unique_ptr<char, CurlFree> owned(raw);
    return std::string(raw);
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    // Without libcurl no URL is taken; the client says why when it is created.
    if (load_curl() == nullptr) return std::nullopt;
    const std::unique_ptr<CURLU, UrlHandleFree> handle(curl().url());
    if (!handle) return std::nullopt;
    // curl_url_set reads a C string: a NUL inside would cut the URL short.
    const std::string text(url);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (curl().url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    const auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    std::uint16_t number = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    // Refuses a number above 65535 as well as leftover characters.
    if (error != std::errc{} || end != port->data() + port->size()) return std::nullopt;
    return UrlParts{std::move(*scheme), std::move(*host), number};
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return std::nullopt;
    return UrlOrigin{std::move(parts->scheme), platform::ascii_lowered(parts->host), parts->port};
}

}  // namespace http
