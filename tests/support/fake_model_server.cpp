/*
 * Runs a scripted HTTP server on a loopback port. Library worker threads call one handler for each
 * request, which logs it, takes the next scripted answer or the fallback, and then waits, holds,
 * streams or stalls as that answer says. Test threads fill the script, read the log and release
 * held answers through the same mutex and condition variable. Stopping sets a flag that ends each
 * of those waits, then stops the server and joins its thread.
 */
#include "support/fake_model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/fake_http_common.hpp"

namespace test_support {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return find_header(headers, name);
}

// Two payloads "a" and "[DONE]" become the writes "data: a\n\n" and "data: [DONE]\n\n". A lone
// payload gets an empty second write, which sends no bytes but brings the count to 2, so handle()
// streams it; an empty list is streamed as well.
ScriptedResponse ScriptedResponse::sse(const std::vector<std::string>& payloads) {
    ScriptedResponse out;
    out.headers = {{"Content-Type", "text/event-stream"}};
    for (const std::string& payload : payloads) out.writes.push_back({"data: " + payload + "\n\n", {}});
    if (out.writes.size() == 1) out.writes.push_back({"", {}});  // still chunked, as a stream is
    return out;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
    ScriptedResponse out;
    out.status = status;
    out.headers = {{"Content-Type", std::move(content_type)}};
    out.writes.push_back({std::move(body), {}});
    return out;
}

struct FakeModelServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    // Shared by request arrivals, releases and stopping, so each waiter has its own predicate and
    // sleeps on after a wake-up meant for another.
    mutable std::condition_variable changed;
    std::deque<ScriptedResponse> script;
    ScriptedResponse fallback = ScriptedResponse::text(500, "no scripted response", "text/plain");
    std::vector<RecordedRequest> seen;
    bool stopping = false;
    std::size_t releases = 0;  // release_held() calls not yet used by a held response

    // Waits for `pause`, or until the server stops; false when it stopped.
    bool pause(std::chrono::milliseconds pause, bool forever = false) {
        std::unique_lock lock(mutex);
        if (forever) {
            changed.wait(lock, [&] { return stopping; });
            return false;
        }
        // wait_for returns the predicate's value: true means the server is stopping, so a pause
        // that ran its full time gives true here.
        return !changed.wait_for(lock, pause, [&] { return stopping; });
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        ScriptedResponse scripted;
        {
            // Logging and taking the answer under one lock keeps the script in step with the log
            // when requests arrive together.
            std::lock_guard lock(mutex);
            seen.push_back(RecordedRequest{req.method, req.target, sent_headers(req.headers), req.body});
            if (script.empty()) {
                scripted = fallback;
            } else {
                scripted = std::move(script.front());
                script.pop_front();
            }
            changed.notify_all();
        }
        if (scripted.stall_before_headers) {
            pause({}, true);
            res.status = 503;
            return;
        }
        if (scripted.hold_until_released) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopping || releases > 0; });
            if (stopping) {
                res.status = 503;
                return;
            }
            // Spent under the lock: with two held answers and one release, the first to wake takes
            // the count from 1 to 0 and the other sleeps on.
            --releases;
        }
        if (scripted.delay_before_headers.count() > 0) pause(scripted.delay_before_headers);

        res.status = scripted.status;
        // The content type is passed to the body setters below as an argument, so it is kept out
        // of the plain headers.
        std::string content_type = "application/octet-stream";
        for (const auto& [key, value] : scripted.headers) {
            if (iequals(key, "Content-Type")) {
                content_type = value;
            } else {
                res.set_header(key, value);
            }
        }
        // The size test comes first, so front() is not reached when there are no writes.
        const bool streamed = scripted.writes.size() != 1 || scripted.stall_after_writes ||
                              scripted.writes.front().pause_before.count() > 0;
        if (!streamed) {
            res.set_content(scripted.writes.front().bytes, content_type);
            return;
        }
        // The provider runs after handle() has returned, so it must share ownership of the writes.
        auto writes = std::make_shared<std::vector<ScriptedWrite>>(std::move(scripted.writes));
        const bool stall = scripted.stall_after_writes;
        res.set_chunked_content_provider(content_type, [this, writes, stall](std::size_t, httplib::DataSink& sink) {
            for (const ScriptedWrite& write : *writes) {
                if (write.pause_before.count() > 0 && !pause(write.pause_before)) return false;
                // An empty write still pauses but sends nothing, since a zero-length chunk would
                // end a chunked body.
                if (!write.bytes.empty() && !sink.write(write.bytes.data(), write.bytes.size())) return false;
            }
            if (stall) {
                pause({}, true);
                return false;
            }
            sink.done();
            return true;
        });
    }
};

FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    const auto handler = [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res); };
    impl.server.Get(".*", handler);
    impl.server.Post(".*", handler);
    impl.server.Put(".*", handler);
    impl.server.Delete(".*", handler);
    impl.port = serve_on_loopback(impl.server, impl.thread, "fake model server");
}

FakeModelServer::~FakeModelServer() { stop(); }

// The flag must be set before the join, or a stalled handler would keep the serving thread from
// ending. The lock is let go first because woken handlers need it. A second call finds no thread
// to join.
void FakeModelServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeModelServer::port() const { return impl_->port; }

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }

void FakeModelServer::enqueue(ScriptedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->script.push_back(std::move(response));
}

void FakeModelServer::clear_script() {
    std::lock_guard lock(impl_->mutex);
    impl_->script.clear();
}

void FakeModelServer::set_fallback(ScriptedResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(response);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

void FakeModelServer::release_held() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->releases;
    }
    // Waking one waiter could pick a pausing answer or a waiting test and leave the held one
    // asleep.
    impl_->changed.notify_all();
}

bool FakeModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts from construction on, as the log is not cleared: after 2 requests, waiting for one
    // more takes a count of 3.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->seen.size() >= count; });
}

int closed_local_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace test_support
