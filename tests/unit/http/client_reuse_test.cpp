// One client sending request after request: whatever the last exchange set,
// sent or suffered, the next one goes out exactly as asked and ends on its
// own terms, whichever thread the last one ended on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "support/fake_model_server.hpp"

namespace {

using test_support::FakeModelServer;
using test_support::ScriptedResponse;

// Both replies are queued before the first send, so each case runs two exchanges on one client and
// judges the second by what the server received. The pairs mix methods with and without a body, so
// a method, header or body left over from the first request shows up in the second.
TEST(HttpClientReuse, NextRequestCarriesNothingOfTheLast) {
    struct Case {
        const char* name;
        http::Request first;
        http::Request second;
    };
    // Paths are under the server's base URL.
    const std::vector<Case> cases = {
        {"HEAD, then POST", {"HEAD", "/first", {{"X-First", "1"}}, {}}, {"POST", "/second", {}, R"({"n":2})"}},
        {"POST, then GET", {"POST", "/first", {{"X-First", "1"}}, R"({"n":1})"}, {"GET", "/second", {}, {}}},
        {"PUT, then GET", {"PUT", "/first", {}, "put body"}, {"GET", "/second", {{"X-Second", "2"}}, {}}},
        {"HEAD, then GET", {"HEAD", "/first", {}, {}}, {"GET", "/second", {}, {}}},
        {"DELETE, then empty POST", {"DELETE", "/first", {{"X-First", "1"}}, {}}, {"POST", "/second", {}, {}}},
        {"POST, then HEAD", {"POST", "/first", {}, "big body"}, {"HEAD", "/second", {}, {}}},
    };
    // A fresh server and client per case means the only earlier exchange is the case's own first
    // one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        server.enqueue(ScriptedResponse::text(200, "first answer", "text/plain"));
        server.enqueue(ScriptedResponse::text(200, "second answer", "text/plain"));
        auto client = *http::Client::create();
        const auto sent = [&](http::Request request) {
            // The cases hold bare paths because the port is known only once the server runs. The
            // base URL ends in /v1, so "/second" arrives as "/v1/second".
            request.url = server.base_url() + request.url;
            return client->fetch(std::move(request), 1000);
        };

        auto first = sent(c.first);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        auto second = sent(c.second);
        ASSERT_TRUE(second.has_value()) << second.error().message;

        EXPECT_EQ(second->response.status, 200);
        // A HEAD answer has no body even though the script holds one. In "HEAD, then GET" a client
        // still set to HEAD would give an empty body here instead of "second answer".
        EXPECT_EQ(second->body, c.second.method == "HEAD" ? "" : "second answer");
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 2U);
        EXPECT_EQ(seen[1].method, c.second.method);
        EXPECT_EQ(seen[1].path, "/v1/second");
        EXPECT_EQ(seen[1].body, c.second.body);
        // The two requests of a case must not share a header name, or this check would fail on a
        // header that the second one rightly sent.
        for (const http::Header& h : c.first.headers) EXPECT_FALSE(seen[1].header(h.name).has_value()) << h.name;
        for (const http::Header& h : c.second.headers) EXPECT_EQ(seen[1].header(h.name), h.value) << h.name;
    }
}

// Each case ends one exchange its own way, then the same client must complete an ordinary POST. An
// ASSERT inside `last` returns from that lambda only, so the follow-up request still runs after
// such a failure.
TEST(HttpClientReuse, NextRequestSucceedsHoweverTheLastEnded) {
    struct Case {
        const char* name;
        // Runs and ends the last exchange on `client`.
        std::function<void(http::Client& client, FakeModelServer& server)> last;
    };
    // Sends one chunk and then stalls, which leaves a body that has begun but not ended for as
    // long as the case needs.
    const auto silent_after_first_chunk = [] {
        ScriptedResponse silent;
        silent.writes = {{"first", {}}};
        silent.stall_after_writes = true;
        return silent;
    };
    const std::vector<Case> cases = {
        {"read to its end",
         [](http::Client& client, FakeModelServer& server) {
             server.enqueue(ScriptedResponse::sse({"one", "two"}));
             auto got = client.fetch({"GET", server.base_url() + "/last", {}, {}}, 1000);
             ASSERT_TRUE(got.has_value()) << got.error().message;
         }},
        {"cancelled in the middle of its body",
         [&](http::Client& client, FakeModelServer& server) {
             server.enqueue(silent_after_first_chunk());
             std::stop_source stop;
             auto exchange = client.send({"GET", server.base_url() + "/last", {}, {}}, stop.get_token());
             ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
             // Reading the first chunk proves the exchange is inside its body before the stop is
             // requested.
             EXPECT_EQ(exchange->next_chunk()->value(), "first");
             stop.request_stop();
             // The server sends nothing more, so this call can only end through the stop token.
             auto next = exchange->next_chunk();
             ASSERT_FALSE(next.has_value());
             EXPECT_EQ(next.error().kind, http::HttpErrorKind::Cancelled);
         }},
        {"dropped with its body unread",
         [&](http::Client& client, FakeModelServer& server) {
             server.enqueue(silent_after_first_chunk());
             // The exchange is destroyed when the lambda returns, with "first" unread and the
             // server still stalled.
             auto exchange = client.send({"GET", server.base_url() + "/last", {}, {}});
             ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
         }},
        {"cancelled before it was sent",
         [](http::Client& client, FakeModelServer& server) {
             std::stop_source stop;
             // The stop comes before send, which must then return Cancelled instead of an
             // exchange, so no reply is scripted.
             stop.request_stop();
             auto exchange = client.send({"POST", server.base_url() + "/last", {}, "body"}, stop.get_token());
             ASSERT_FALSE(exchange.has_value());
             EXPECT_EQ(exchange.error().kind, http::HttpErrorKind::Cancelled);
         }},
        {"over the body limit",
         [](http::Client& client, FakeModelServer& server) {
             server.enqueue(ScriptedResponse::sse({"one", "two", "three"}));
             // An event is framed as "data: one\n\n", 11 bytes, so the first one alone is past the
             // limit of 4.
             auto got = client.fetch({"GET", server.base_url() + "/last", {}, {}}, 4);
             ASSERT_FALSE(got.has_value());
             EXPECT_EQ(got.error().kind, http::HttpErrorKind::TooLarge);
         }},
        {"refused a connection",
         [](http::Client& client, FakeModelServer&) {
             const std::string url = "http://127.0.0.1:" + std::to_string(test_support::closed_local_port()) + "/";
             // Nothing listens on that port, yet the request carries a method, a header and a body
             // that could linger in the client.
             auto got = client.fetch({"POST", url, {{"X-Last", "1"}}, "body"}, 1000);
             ASSERT_FALSE(got.has_value());
             EXPECT_EQ(got.error().kind, http::HttpErrorKind::Connect);
         }},
        {"answered with an error status",
         [](http::Client& client, FakeModelServer& server) {
             server.enqueue(ScriptedResponse::text(503, "busy"));
             auto got = client.fetch({"DELETE", server.base_url() + "/last", {{"X-Last", "1"}}, {}}, 1000);
             // An error status still counts as a completed fetch: 503 arrives in the response, not
             // as an error.
             ASSERT_TRUE(got.has_value()) << got.error().message;
             EXPECT_EQ(got->response.status, 503);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelServer server;
        auto client = *http::Client::create();
        c.last(*client, server);
        // Drops replies the last exchange did not use, so that the next request gets the one
        // queued below.
        server.clear_script();
        // The count depends on the case: the refused connection leaves 0 here, the 503 answer
        // leaves 1.
        const std::size_t before = server.requests().size();

        server.enqueue(ScriptedResponse::sse({"a", "b"}));
        auto next = client->fetch({"POST", server.base_url() + "/next", {{"X-Next", "1"}}, "next body"}, 1000);
        ASSERT_TRUE(next.has_value()) << next.error().message;
        EXPECT_EQ(next->response.status, 200);
        EXPECT_EQ(next->body, "data: a\n\ndata: b\n\n");
        const auto seen = server.requests();
        // Exactly one more request: the next one was neither lost nor sent twice.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method, "POST");
        EXPECT_EQ(seen.back().path, "/v1/next");
        EXPECT_EQ(seen.back().body, "next body");
        EXPECT_FALSE(seen.back().header("X-Last").has_value());
    }
}

TEST(HttpClientReuse, ExchangesInFlightTogetherEachHaveTheirOwnTransfer) {
    FakeModelServer server;
    // The fallback answers all six requests, so the test does not depend on the order in which
    // they reach the server.
    server.set_fallback(ScriptedResponse::sse({"same", "for all"}));
    auto client = *http::Client::create();
    // The second round runs on the transfers the first one left behind.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Declared inside the loop so that a round's exchanges are destroyed before the next round
        // sends.
        std::vector<http::Exchange> exchanges;
        for (const char* path : {"/a", "/b", "/c"}) {
            auto exchange = client->send({"GET", server.base_url() + path, {}, {}});
            ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
            // All three are sent before one is read, which keeps them open together. Moving an
            // exchange must leave its transfer working.
            exchanges.push_back(std::move(*exchange));
        }
        for (http::Exchange& exchange : exchanges) {
            auto body = exchange.read_all(1000);
            ASSERT_TRUE(body.has_value()) << body.error().message;
            EXPECT_EQ(*body, "data: same\n\ndata: for all\n\n");
        }
    }
    EXPECT_EQ(server.requests().size(), 6U);
}

TEST(HttpClientReuse, ExchangesEndOnAnotherThreadThanTheirSender) {
    FakeModelServer server;
    server.set_fallback(ScriptedResponse::sse({"x", "y"}));
    auto client = *http::Client::create();
    // Takes the exchange by value, so the caller gives it up and the reader thread both reads and
    // destroys it. A failed read leaves `body` empty, which the callers' comparisons catch.
    const auto read_and_drop_elsewhere = [](http::Exchange exchange) {
        std::string body;
        std::jthread reader([&body, exchange = std::move(exchange)]() mutable {
            http::Exchange mine = std::move(exchange);  // so it surely ends on this thread
            auto all = mine.read_all(1000);
            if (all) body = std::move(*all);
        });
        // The thread writes `body` by reference, so it has to finish before the return takes the
        // string. The destructor's own join would come too late for that.
        reader.join();
        return body;
    };

    // From the second round on, this thread sends with a client whose previous exchange ended on
    // another thread.
    for (int round = 0; round < 3; ++round) {
        auto exchange = client->send({"POST", server.base_url() + "/step", {}, "round " + std::to_string(round)});
        ASSERT_TRUE(exchange.has_value()) << exchange.error().message;
        EXPECT_EQ(read_and_drop_elsewhere(std::move(*exchange)), "data: x\n\ndata: y\n\n");
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[2].body, "round 2");

    // The last exchange outlives its client and ends on the other thread.
    auto last = client->send({"GET", server.base_url() + "/last", {}, {}});
    ASSERT_TRUE(last.has_value()) << last.error().message;
    // The client goes while the body is still unread, so the exchange itself must keep alive what
    // it needs to finish.
    client.reset();
    EXPECT_EQ(read_and_drop_elsewhere(std::move(*last)), "data: x\n\ndata: y\n\n");
}

}  // namespace
