#pragma once
// A scripted HTTP server on 127.0.0.1 for tests that talk to a model
// endpoint (chat completions, the model list). Each request is recorded and
// answered with the next scripted response, or the fallback when the script
// is used up. A response can pause between its body writes, and can go
// silent until the server is stopped, to test cancellation.
//
//   test_support::FakeModelServer server;
//   server.enqueue(test_support::ScriptedResponse::sse({R"({"choices":[]})", "[DONE]"}));
//   ... point a provider at server.base_url() ...
//   auto seen = server.requests();   // method, path, headers, body

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedRequest {
    std::string method;
    std::string path;  // with the query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, without regard to letter case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedWrite {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
};

struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // One write is one network chunk (HTTP/1.1 chunked encoding) whenever the
    // response pauses, stalls or has more than one write; a single write with
    // nothing else is sent with a Content-Length.
    std::vector<ScriptedWrite> writes;
    // Wait this long before sending the status line and headers.
    std::chrono::milliseconds delay_before_headers{0};
    // Send nothing at all (not even headers) until the server stops.
    bool stall_before_headers = false;
    // Wait before the status line until the test calls release_held() (one
    // release lets one held response go on, whichever comes first).
    bool hold_until_released = false;
    // After the writes, keep the connection open and silent until the server
    // stops.
    bool stall_after_writes = false;

    // A 200 text/event-stream answer: one "data: {payload}\n\n" write per
    // payload.
    static ScriptedResponse sse(const std::vector<std::string>& payloads);
    // A whole body in one write with the given status and content type.
    static ScriptedResponse text(int status, std::string body, std::string content_type = "application/json");
};

class FakeModelServer {
public:
    FakeModelServer();
    ~FakeModelServer();  // releases stalled responses, then stops
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    [[nodiscard]] int port() const;
    // "http://127.0.0.1:{port}/v1"
    [[nodiscard]] std::string base_url() const;

    void enqueue(ScriptedResponse response);
    // Drops every scripted response not yet used (a client killed mid-script
    // leaves some behind).
    void clear_script();
    // Answers every request once the queue is empty (by default a 500 whose
    // body says that nothing was scripted).
    void set_fallback(ScriptedResponse response);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // Blocks until `count` requests arrived or `timeout` passed; true when they did.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Lets one response with hold_until_released go on: the one waiting, or
    // the next to arrive.
    void release_held();

    // Stops the server early (the destructor does it otherwise).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A TCP port on 127.0.0.1 on which nothing listens (bound, then closed).
int closed_local_port();

}  // namespace test_support
