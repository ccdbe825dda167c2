// The HTTP client against a scripted server: statuses, headers, chunks as
// they arrive, body limits, no redirects, cancellation, which proxy a URL
// goes through and which TLS trust anchors it uses.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/fake_model_server.hpp"

namespace {

using test_support::FakeModelServer;
using test_support::ScriptedResponse;

// Stands in for the process environment. A name missing from the map gives nullopt, while one
// mapped to "" gives an empty string, a difference the cases with empty values rely on.
http::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(HttpClient, ProxySettingsFromEitherCase) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string url;
        http::ProxySettings want;
    };
    const std::vector<Case> cases = {
        {{}, "http://h/", {}},
        {{{"HTTP_PROXY", "http://up:1"}}, "http://h/", {"http://up:1", std::nullopt}},
        {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://h/", {"http://low:1", std::nullopt}},
        {{{"HTTP_PROXY", "http://up:1"}}, "https://h/", {}},
        {{{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "h,127.0.0.0/8"}}, "HTTPS://h/", {"http://s:1", "h,127.0.0.0/8"}},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "*"}}, "https://h/", {"http://s:1", "*"}},
    };
    for (const auto& c : cases) EXPECT_EQ(http::proxy_settings_for(c.url, env_of(c.env)), c.want) << c.url;
}

TEST(HttpClient, TrustAnchorsFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        http::TrustAnchors want;
    };
    // File and directory are independent of each other, and an empty value counts as unset.
    const std::vector<Case> cases = {
        {{}, {}},
        {{{"SSL_CERT_FILE", "/etc/x.pem"}}, {"/etc/x.pem", std::nullopt}},
        {{{"SSL_CERT_DIR", "/etc/certs"}}, {std::nullopt, "/etc/certs"}},
        {{{"SSL_CERT_FILE", "/a.pem"}, {"SSL_CERT_DIR", "/d"}}, {"/a.pem", "/d"}},
        {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, {}},
    };
    for (const auto& c : cases) {
        const auto got = http::trust_anchors_from(env_of(c.env));
        EXPECT_EQ(got.bundle_file, c.want.bundle_file);
        EXPECT_EQ(got.certificate_dir, c.want.certificate_dir);
    }
}

// Sets one environment variable for the life of a test.
class ScopedEnv {
public:
    // The final 1 makes setenv replace a value that is already there.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    // A copy's destructor would unset the variable while the original still needs it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
    const char* name_;
};

// The .invalid domain is reserved and does not resolve, so the answer can come only from the
// proxy. The Host header must still name the target.
TEST(HttpClient, UpperCaseHttpProxyIsUsed) {
    FakeModelServer proxy;
    proxy.enqueue(ScriptedResponse::text(200, "via proxy", "text/plain"));
    // The lower-case name takes precedence, so a value inherited from the surrounding environment
    // would hide the one under test. Empty counts as unset.
    const ScopedEnv unset_lower("http_proxy", "");
    const ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto client = *http::Client::create();
    auto got = client->fetch({"GET", "http://models.example.invalid/v1/models", {}, {}}, 1000);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "via proxy");
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].header("Host"), "models.example.invalid");
    {
        // Set after the client was created and has already used the proxy, so the request below
        // passes only if the environment is consulted again.
        const ScopedEnv bypass("NO_PROXY", "127.0.0.1");
        FakeModelServer direct;
        direct.enqueue(ScriptedResponse::text(200, "direct", "text/plain"));
        auto plain = client->fetch({"GET", direct.base_url() + "/models", {}, {}}, 1000);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->body, "direct");
        // Still one request: the second went straight to its server.
        EXPECT_EQ(proxy.requests().size(), 1U);
    }
}

TEST(HttpClient, ReasonPhrases) {
    EXPECT_EQ(http::reason_phrase(401), "Unauthorized");
    EXPECT_EQ(http::reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(http::reason_phrase(599), "");
}

// Replies are used in the order queued: the streamed one for the PUT, the x text for the limit,
// the y text for the prefix, then the redirect. Moving a request means moving its reply.
TEST(HttpClient, ChunksHeadersAndLimits) {
    using namespace std::chrono_literals;
    FakeModelServer server;
    ScriptedResponse streamed;
    streamed.headers = {{"Content-Type", "text/plain"}, {"X-Thing", "one"}};
    // The pauses keep the writes apart, since writes sent back to back could arrive as a single
    // chunk and break the comparison below.
    streamed.writes = {{"ab", {}}, {"cd", 50ms}, {"e", 50ms}};
    server.enqueue(streamed);
    server.enqueue(ScriptedResponse::text(200, std::string(100, 'x')));
    server.enqueue(ScriptedResponse::text(200, std::string(100, 'y')));
    ScriptedResponse redirect = ScriptedResponse::text(302, "moved");
    // Points back at this server, so a followed redirect would appear as a fifth request.
    redirect.headers.emplace_back("Location", server.base_url() + "/elsewhere");
    server.enqueue(redirect);

    auto client = *http::Client::create();
    http::Request request;
    request.method = "PUT";
    request.url = server.base_url() + "/things?x=1";
    request.headers = {{"X-Mine", "yes"}};
    request.body = "payload";
    auto exchange = client->send(request);
    ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
    EXPECT_EQ(exchange->response().status, 200);
    // The server sent "X-Thing", so this lookup must ignore case. It yields a null pointer for an
    // absent header, hence the check before the dereference.
    ASSERT_NE(exchange->response().header("x-thing"), nullptr);
    EXPECT_EQ(*exchange->response().header("x-thing"), "one");
    std::vector<std::string> chunks;
    // Each view is copied into a string, so nothing depends on its memory after the callback
    // returns.
    ASSERT_TRUE(exchange->stream_body([&](std::string_view chunk) { chunks.emplace_back(chunk); }).has_value());
    EXPECT_EQ(chunks, (std::vector<std::string>{"ab", "cd", "e"}));

    // 100 bytes against a limit of 99, one byte over.
    auto too_large = client->fetch({"GET", server.base_url() + "/big", {}, {}}, 99);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().kind, http::HttpErrorKind::TooLarge);
    auto prefix = client->send({"GET", server.base_url() + "/big", {}, {}});
    ASSERT_TRUE(prefix.has_value());
    // Unlike fetch with a limit, a longer body is no error here: the first 10 of 100 bytes come
    // back.
    EXPECT_EQ(prefix->read_prefix(10), std::string(10, 'y'));

    auto moved = client->fetch({"GET", server.base_url() + "/old", {}, {}}, 1000);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->response.status, 302);
    EXPECT_EQ(moved->body, "moved");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4U);  // the redirect was not followed
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].path, "/v1/things?x=1");
    EXPECT_EQ(seen[0].header("X-Mine"), "yes");
    EXPECT_EQ(seen[0].body, "payload");
    // A client that sends Expect may hold back its body until the server tells it to go on.
    EXPECT_FALSE(seen[0].header("Expect").has_value());
}

TEST(HttpClient, StopTokenEndsASilentBody) {
    using namespace std::chrono_literals;
    FakeModelServer server;
    ScriptedResponse silent;
    silent.writes = {{"first", {}}};
    silent.stall_after_writes = true;
    server.enqueue(silent);
    auto client = *http::Client::create();
    std::stop_source stop;
    auto exchange = client->send({"GET", server.base_url() + "/s", {}, {}}, stop.get_token());
    ASSERT_TRUE(exchange.has_value());
    EXPECT_EQ(exchange->next_chunk()->value(), "first");
    // Declared after `stop`, so it is joined before the stop source it refers to is destroyed. The
    // delay gives the main thread time to block in next_chunk.
    std::jthread canceller([&stop] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto next = exchange->next_chunk();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind, http::HttpErrorKind::Cancelled);
    // Generous next to the 50 ms delay, so a slow machine passes but a call that ignores the stop
    // does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
