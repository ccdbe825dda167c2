// Stream decoding throughput on a 10 MB recorded answer, and the time from
// a chunk's write to the socket until its delta leaves the provider.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "providers/capabilities.hpp"
#include "providers/model_provider.hpp"
#include "providers/sse_decoder.hpp"

namespace {

// A recorded-style answer: reasoning, then text with some non-ASCII
// characters, then a tool call in many argument fragments, usage and the end
// marker, repeated until it reaches `size` bytes.
std::string recorded_stream(std::size_t size) {
    // The size is a lower bound: the loop only checks it between rounds, so the last round is
    // always whole and the end marker comes on top. Each round adds 95 events and has its own call
    // id, call_0, call_1 and so on.
    std::string body;
    int round = 0;
    while (body.size() < size) {
        const std::string id = "call_" + std::to_string(round);
        for (int i = 0; i < 20; ++i) {
            body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"reasoning_content":"considering the file layout "},"finish_reason":null}]})";
            body += "\n\n";
        }
        for (int i = 0; i < 60; ++i) {
            body += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"The caf\u00e9 change – done ✓ "},"finish_reason":null}]})";
            body += "\n\n";
        }
        body += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":")" + id +
                R"(","type":"function","function":{"name":"read_file","arguments":""}}]}}]})" "\n\n";
        // In a raw literal the backslashes stay, so the quotes are escaped inside the JSON string.
        // Joined in order, the fragments give {"path":"src/a.cpp","lines":[ then ten times 1,2,3,
        // then 4]}, which is one valid JSON object with 31 numbers. Changing one fragment means
        // checking that the joined text still parses.
        body += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"src/a.cpp\",\"lines\":["}}]}}]})" "\n\n";
        for (int i = 0; i < 10; ++i) {
            body += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1,2,3,"}}]}}]})" "\n\n";
        }
        body += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"4]}"}}]}}]})" "\n\n";
        body += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n";
        body += R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":10}}})" "\n\n";
        ++round;
    }
    body += "data: [DONE]\n\n";
    return body;
}

void BM_SseDecoderThroughput(benchmark::State& state) {
    const std::string body = recorded_stream(10U << 20);
    const auto piece = static_cast<std::size_t>(state.range(0));
    std::size_t items = 0;
    for (auto _ : state) {
        // One decoder takes the whole body, because piece borders fall in the middle of events and
        // the rest of an event arrives with a later feed. A new one per iteration keeps the end
        // marker of one pass out of the next.
        providers::SseDecoder decoder;
        std::vector<providers::StreamItem> out;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            // Emptied before each feed so that the size added below counts only this piece's
            // items; the vector keeps its capacity between pieces.
            out.clear();
            // substr shortens the last piece to what is left, so the body size need not be a
            // multiple of the piece.
            decoder.feed(std::string_view(body).substr(at, piece), out);
            items += out.size();
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    // The sum runs over all iterations and the flag divides it by their number, so the figure
    // shown is items per pass over the body.
    state.counters["items"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgIterations);
}
// Network chunk sizes: a typical socket read, and a small one.
BENCHMARK(BM_SseDecoderThroughput)->Arg(16384)->Arg(1024)->Unit(benchmark::kMillisecond);

// A one-connection HTTP server that sends one chunk per request of the
// benchmark loop and notes when it wrote it.
class PacedServer {
public:
    // The port stays zero in the bind, so the kernel picks a free one and getsockname reads it
    // back. Listening starts before the constructor returns, so a client may connect even before
    // the thread reaches accept.
    PacedServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~PacedServer() {
        {
            // The lock must be released before the join, since serve() needs the same mutex to see
            // the flag. The shutdown that follows wakes a thread still blocked in accept, and the
            // listener is closed only once the thread no longer uses it.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
        }
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    [[nodiscard]] int port() const { return port_; }

    // Asks for one more chunk, which goes out a little later, while the
    // reader is already waiting for it.
    void request_one() {
        std::lock_guard lock(mutex_);
        ++wanted_;
        cv_.notify_all();
    }
    // When the requested chunk was written to the socket.
    std::chrono::steady_clock::time_point written() {
        // The reader can hold the delta before serve() has recorded the write, so this waits for
        // the counters to meet. With one request outstanding at a time, the time returned belongs
        // to the chunk just read.
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return sent_ == wanted_; });
        return last_write_;
    }

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // Without this option TCP may hold back a small write while earlier data is
        // unacknowledged, and that delay would be counted as latency.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string request;
        char buffer[65536];
        // Headers, then a body of Content-Length bytes.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        ::write(fd, head.data(), head.size());
        const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
        char size_line[32];
        // Chunked transfer coding puts the length in hexadecimal before the data: this event has
        // 47 bytes, so the line is 2f. Length, event and closing line break then go out in a
        // single write.
        const int size_length = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", event.size());
        const std::string chunk = std::string(size_line, static_cast<std::size_t>(size_length)) + event + "\r\n";
        while (true) {
            {
                // The lock covers only the wait. Sleeping and writing happen without it, so
                // request_one() and written() are not held up by them.
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || wanted_ > sent_; });
                if (stopping_) break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Taken before the write, so the measured latency includes the cost of the write call.
            const auto now = std::chrono::steady_clock::now();
            ::write(fd, chunk.data(), chunk.size());
            std::lock_guard lock(mutex_);
            last_write_ = now;
            ++sent_;
            cv_.notify_all();
        }
        ::write(fd, "0\r\n\r\n", 5);
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    // Assigned in the constructor body rather than in an initializer, so the mutex, the condition
    // variable and the counters declared below exist before the thread uses them.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t wanted_ = 0;
    std::uint64_t sent_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_write_;
};

void BM_ChunkToDeltaLatency(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the stream and the provider that talk to
    // it.
    PacedServer server;
    auto config = providers::default_non_secret_config();
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    auto provider = *providers::OpenAiCompatibleProvider::create(config, std::nullopt);
    providers::ProviderRequest request;
    request.messages.push_back(providers::ProviderMessage{records::MessageRole::User, "hi", {}, {}, {}, {}});
    // Opened once, outside the loop: the server accepts a single connection, and every iteration
    // reads its next delta from this stream.
    auto stream = provider->stream_chat(request);
    if (!stream) {
        state.SkipWithError(stream.error().to_string().c_str());
        return;
    }
    for (auto _ : state) {
        server.request_one();
        auto item = stream->next();
        // The clock is read before written(), which may block until the server has recorded its
        // time; that wait must not count.
        const auto delivered = std::chrono::steady_clock::now();
        const auto written = server.written();
        if (!item || !item->has_value()) {
            state.SkipWithError("stream ended");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(delivered - written).count());
    }
}
// Manual time leaves out the server's pause of 200 microseconds per chunk. The fixed count keeps
// the library from choosing one from the short reported times, which would make the real run far
// longer.
BENCHMARK(BM_ChunkToDeltaLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// From a stop request to the return of a call still waiting for the
// response headers of a server that never answers.
void BM_CancelWaitingRequest(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Never accepted: the kernel completes each connection and nothing answers.
    ::listen(listener, 4096);
    auto config = providers::default_non_secret_config();
    config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    config.custom.base_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";
    auto provider = *providers::OpenAiCompatibleProvider::create(config, std::nullopt);
    providers::ProviderRequest request;
    request.messages.push_back(providers::ProviderMessage{records::MessageRole::User, "hi", {}, {}, {}, {}});
    for (auto _ : state) {
        // A stop request cannot be taken back, so each iteration needs its own source.
        std::stop_source stop;
        std::chrono::steady_clock::time_point requested;
        std::thread canceller([&] {
            // Gives the call time to connect, send its request and settle into waiting for headers
            // before the stop arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Read before request_stop(), which runs registered stop callbacks on this thread
            // before it returns, so their cost is part of the figure.
            requested = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        auto got = provider->stream_chat(request, stop.get_token());
        const auto returned = std::chrono::steady_clock::now();
        // The join comes after the return time is taken, so it is not measured, and before
        // `requested` is read, which makes the other thread's write to it visible here.
        canceller.join();
        // A response or another kind of error would mean that something other than cancellation
        // was timed. Leaving by break still reaches the close of the listener.
        if (got || got.error().kind != providers::ProviderErrorKind::Cancelled) {
            state.SkipWithError("the call did not end as cancelled");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(returned - requested).count());
    }
    ::close(listener);
}
// Connections are never accepted and can pile up in the listener's queue during a run, so keep the
// iterations well below the backlog of 4096. The 2 ms wait in each iteration is left out of the
// manual time.
BENCHMARK(BM_CancelWaitingRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
