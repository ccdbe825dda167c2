#pragma once
// What the fake HTTP servers of the tests share: how they record the
// headers a client sent, and how they start serving on loopback.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The value of the first header of that name, letter case ignored.
inline std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

// The headers of a request as the client sent them: the server library
// adds the peer's and its own address, which were never sent.
template <class Headers>
HeaderList sent_headers(const Headers& headers) {
    HeaderList out;
    for (const auto& [key, value] : headers) {
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
        out.emplace_back(key, value);
    }
    return out;
}

// Binds `server` to a free port of 127.0.0.1, serves it on `thread` and
// returns the port once the server is running. Headers and body go out in
// separate writes, so without TCP_NODELAY every answer would wait out the
// client's delayed acknowledgement (about 40 ms an exchange).
template <class Server>
int serve_on_loopback(Server& server, std::thread& thread, const std::string& who) {
    server.set_tcp_nodelay(true);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error(who + ": cannot bind 127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

}  // namespace test_support
