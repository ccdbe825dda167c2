#pragma once
// The one HTTP client: libcurl's multi interface, so that a stop request
// ends a transfer at once (curl_multi_wakeup), even one whose server has
// gone silent. Bodies are handed out as they arrive, one network chunk at a
// time; nothing buffers a whole streamed answer.
//
// Settings: 10-second connect timeout, no overall timeout unless asked,
// redirects never followed (a key is never forwarded to another host),
// HTTP/2 where a TLS server offers it, proxies from HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY in either letter case. Connections are pooled per client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace http {

enum class HttpErrorKind : std::uint8_t {
    Setup,      // the client or a transfer could not be set up
    Connect,    // name resolution or connection failed
    Timeout,    // a time limit of the client ran out
    Transport,  // any other failure of the exchange
    Cancelled,  // the caller's stop token was triggered
    TooLarge,   // a body exceeded the caller's limit
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transport;
    std::string message;  // libcurl's description, or ours

    [[nodiscard]] const std::string& to_string() const { return message; }
    friend bool operator==(const HttpError&, const HttpError&) = default;
};

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;  // sent when not empty, or whenever the method is POST
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    // For the whole exchange, body included; none by default, so a streamed
    // answer may last as long as the server keeps sending.
    std::optional<std::chrono::milliseconds> total_timeout;
};

struct Response {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // in arrival order, names as sent

    // The first header of that name (names compared without letter case).
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

// The standard reason phrase of a status ("Unauthorized"), empty when the
// code has none.
std::string_view reason_phrase(std::uint16_t status);

// Which proxy a URL goes through, from the environment. curl reads only the
// lower-case http_proxy, so the upper-case form is passed on explicitly.
struct ProxySettings {
    std::optional<std::string> proxy;
    std::optional<std::string> no_proxy;
    friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
ProxySettings proxy_settings_for(std::string_view url, const EnvLookup& env);
ProxySettings proxy_settings_for(std::string_view url);  // the process environment

// Where TLS trust anchors come from. When SSL_CERT_FILE or SSL_CERT_DIR is
// set, exactly the bundle file and certificate folder they name are trusted
// (OpenSSL's own convention, which curl would otherwise override with its
// built-in bundle); when neither is, curl's usual system bundle is used.
struct TrustAnchors {
    std::optional<std::string> bundle_file;
    std::optional<std::string> certificate_dir;
    friend bool operator==(const TrustAnchors&, const TrustAnchors&) = default;
};
TrustAnchors trust_anchors_from(const EnvLookup& env);
TrustAnchors trust_anchors_from_environment();

class Exchange;
struct ClientShared;

// Sets libcurl up for the whole process (its TLS library included). libcurl
// asks for this once, before any thread starts, so the entry code calls it
// first; a client created without it sets the library up itself.
void set_up_library();

// Safe to share between threads; each exchange is used by one thread at a
// time.
class Client {
public:
    static std::expected<std::shared_ptr<Client>, HttpError> create(ClientOptions options = {});

    // Sends the request and waits for the status and headers of the final
    // response. The stop token also governs every later read of the body.
    std::expected<Exchange, HttpError> send(Request request, std::stop_token stop = {}) const;

    // Sends the request and reads the whole body, refusing one longer than
    // `max_body_bytes`.
    struct FullResponse {
        Response response;
        std::string body;
    };
    std::expected<FullResponse, HttpError> fetch(Request request, std::size_t max_body_bytes,
                                                 std::stop_token stop = {}) const;

    explicit Client(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}

private:
    std::shared_ptr<ClientShared> shared_;
};

// One response in flight. Dropping it abandons the rest of the transfer.
class Exchange {
public:
    struct State;
    explicit Exchange(std::unique_ptr<State> state);
    Exchange(Exchange&&) noexcept;
    Exchange& operator=(Exchange&&) noexcept;
    ~Exchange();

    [[nodiscard]] const Response& response() const;

    // The next network chunk of the body as it arrived; nullopt when the body
    // has ended. Blocks until one of the three, or until the stop token.
    std::expected<std::optional<std::string>, HttpError> next_chunk();

    // Whether the transfer has ended, so that every later next_chunk()
    // answers from what has arrived, without waiting.
    [[nodiscard]] bool transfer_ended() const;

    // Hands every chunk to `on_chunk` until the body ends.
    std::expected<void, HttpError> stream_body(const std::function<void(std::string_view)>& on_chunk);

    // The rest of the body; TooLarge once it passes `max_bytes`.
    std::expected<std::string, HttpError> read_all(std::size_t max_bytes);
    // At most the first `max_bytes` of the rest of the body; what lies beyond
    // is not read.
    std::expected<std::string, HttpError> read_prefix(std::size_t max_bytes);

    // The request's body, handed back for reuse once the transfer has ended
    // (empty while it still runs, when the transfer may still read it).
    std::string take_request_body();

private:
    std::unique_ptr<State> state_;
};

}  // namespace http
