// URL origins as curl reads the URL: what makes two URLs reach the same
// server the same way, and what is no http or https URL at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/url.hpp"

namespace {

TEST(UrlOrigin, SchemeHostAndEffectivePort) {
    struct Case {
        std::string url;
        std::optional<http::UrlOrigin> origin;
    };
    const Case cases[] = {
        {"http://models.test/v1", http::UrlOrigin{"http", "models.test", 80}},
        {"https://models.test/v1", http::UrlOrigin{"https", "models.test", 443}},
        {"HTTPS://Models.TEST:443/v1/", http::UrlOrigin{"https", "models.test", 443}},
        {"http://models.test:8080", http::UrlOrigin{"http", "models.test", 8080}},
        {"http://models.test:443/v1", http::UrlOrigin{"http", "models.test", 443}},
        {"http://user:pw@models.test/v1?q=1#f", http::UrlOrigin{"http", "models.test", 80}},
        {"http://models.test@other.test/v1", http::UrlOrigin{"http", "other.test", 80}},
        {"http://127.0.0.1:8080/v1", http::UrlOrigin{"http", "127.0.0.1", 8080}},
        {"http://[::1]:9/v1", http::UrlOrigin{"http", "[::1]", 9}},
        {"ftp://models.test/v1", std::nullopt},
        {"models.test:8080", std::nullopt},
        {"/just/a/path", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://models.test:99999/", std::nullopt},
        {"http://mod els.test/", std::nullopt},
        {std::string("http://models.test\0.other.test/", 31), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(http::url_origin(c.url), c.origin);
    }
}

// url_origin lower-cases the host for comparison, whereas parse_url keeps its spelling and
// lower-cases only the scheme. The port is still filled in from the scheme.
TEST(UrlParts, KeepTheHostAsWritten) {
    const auto parts = http::parse_url("HTTPS://Api.Example.COM/repos");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "Api.Example.COM");
    EXPECT_EQ(parts->port, 443);
}

}  // namespace
