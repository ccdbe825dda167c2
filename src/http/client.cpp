/*
 * Runs HTTP requests over libcurl, pulling each response through the thread that reads it. Sending
 * configures a transfer and drives it until the response's headers are in; the body is then
 * fetched chunk by chunk as the caller asks, through one pump that the other readers build on.
 * Exchanges of one client share a connection pool and a store of idle handles, kept alive by
 * shared ownership until the last of them is gone. A stop token cancels a transfer and wakes a
 * waiting poll.
 */
#include "http/client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "http/curl_library.hpp"
#include "http/transfer_handles.hpp"
#include "platform/ascii.hpp"

namespace http {

namespace {

using platform::equals_ignoring_ascii_case;

// Returns a view into the same buffer. A line of nothing but whitespace, such as a bare "\r\n",
// becomes empty, which on_header takes as the end of a header block.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// A connect attempt that runs out of time also ends in CURLE_OPERATION_TIMEDOUT, so it is reported
// as Timeout and not as Connect. TLS failures fall under Transport.
HttpErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return HttpErrorKind::Connect;
        default: return HttpErrorKind::Transport;
    }
}

HttpError setup_error(std::string text) { return HttpError{HttpErrorKind::Setup, std::move(text)}; }

}  // namespace

// The parts of a client every exchange shares: the options, the connection
// pool and the handles of finished transfers.
struct ClientShared {
    ClientOptions options;
    // Null until Client::create has made the pool, and still null if that failed, hence the test
    // in the destructor.
    CURLSH* share = nullptr;
    // One mutex for each kind of data libcurl locks, indexed by curl_lock_data. As members they
    // outlive the destructor's body, so they still exist while the share is being cleaned up.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    IdleTransfers idle;

    ~ClientShared() {
        idle.clear();  // the pool refuses to go while an easy handle still uses it
        if (share != nullptr) curl().share_cleanup(share);
    }
};

namespace {

// The access mode is ignored: a request for shared access also takes the mutex exclusively, which
// is stricter than libcurl asks for and lets one unlock serve both modes.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ClientShared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<ClientShared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

// The first match wins when a name occurs more than once. The pointer leads into this response's
// own list and is invalid once that list changes or goes away; null means no such header.
const std::string* Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (equals_ignoring_ascii_case(h.name, name)) return &h.value;
    }
    return nullptr;
}

// Gives an empty view for a status not listed, such as 299. The views point at string literals and
// so never expire.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

ProxySettings proxy_settings_for(std::string_view url, const EnvLookup& env) {
    const auto either = [&](const char* lower, const char* upper) -> std::optional<std::string> {
        for (const char* name : {lower, upper}) {
            // An empty value counts as unset, so an empty https_proxy does not hide a filled
            // HTTPS_PROXY.
            auto value = env(name);
            if (value && !value->empty()) return value;
        }
        return std::nullopt;
    };
    ProxySettings out;
    const bool https = url.size() >= 8 && equals_ignoring_ascii_case(url.substr(0, 8), "https://");
    out.proxy = https ? either("https_proxy", "HTTPS_PROXY") : either("http_proxy", "HTTP_PROXY");
    out.no_proxy = either("no_proxy", "NO_PROXY");
    return out;
}

namespace {

// The value is copied at once, because a later change to the environment may invalidate the
// pointer getenv returns.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

ProxySettings proxy_settings_for(std::string_view url) { return proxy_settings_for(url, process_env); }

// Each variable stands alone: either may be missing, and an empty one counts as missing.
TrustAnchors trust_anchors_from(const EnvLookup& env) {
    const auto named = [&](const char* name) -> std::optional<std::string> {
        auto value = env(name);
        if (value && !value->empty()) return value;
        return std::nullopt;
    };
    return TrustAnchors{named("SSL_CERT_FILE"), named("SSL_CERT_DIR")};
}

TrustAnchors trust_anchors_from_environment() { return trust_anchors_from(process_env); }

// One transfer: an easy handle in its own multi handle, driven by whichever
// thread reads from it.
struct Exchange::State {
    // Keeps the pool alive even when the Client is destroyed before this exchange. Being the first
    // member, it is also the last to be destroyed.
    std::shared_ptr<ClientShared> client;
    // libcurl reads the body straight from this request, so it must not change or move while the
    // transfer runs. The state sits on the heap, so moving an Exchange leaves this and the other
    // addresses given to libcurl valid.
    Request request;
    std::optional<TransferHandles> handles;
    curl_slist* header_list = nullptr;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    Response response;
    bool headers_complete = false;
    // Body data that has arrived but has not been taken yet. It can fill during send already, when
    // headers and body arrive together.
    std::deque<std::string> chunks;
    // Set when libcurl reports the transfer finished, well or badly; only then does the result
    // below mean anything.
    bool done = false;
    CURLcode result = CURLE_OK;

    std::stop_token stop;
    // Destroying the callback waits for one that is running on another thread, which is why the
    // destructor resets it before it touches the handles.
    std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;

    ~State() {
        // No wake-up may reach the handles once they are torn down or serve
        // another exchange.
        wake_on_stop.reset();
        // A transfer that ran to its end, even a failed one, leaves handles
        // fit for the next request; one abandoned midway is not trusted.
        if (handles && done) client->idle.keep(std::move(*handles));
        handles.reset();  // before the header list the easy handle points to
        if (header_list != nullptr) curl().slist_free_all(header_list);
    }

    // libcurl calls this with one complete header line at a time, from within multi_perform.
    // Returning any number other than the bytes given would abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new response begins (after a 1xx one): forget the last one's headers.
            self->response.headers.clear();
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                unsigned status = 0;
                const auto digits = line.substr(space + 1);
                // Reads at most three digits after the first space: "HTTP/1.1 404 Not Found" gives
                // 404. Without digits the status becomes 0, which send treats as no response.
                std::from_chars(digits.data(), digits.data() + std::min<std::size_t>(3, digits.size()), status);
                self->response.status = static_cast<std::uint16_t>(status);
            }
        } else if (trim_ascii(line).empty()) {
            // A blank line ends a header block, but after a 1xx status the real response is still
            // to come. For 100 followed by 200, only the second blank line completes the headers.
            if (self->response.status >= 200) self->headers_complete = true;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // Splits at the first colon, so "X: a:b" becomes "X" and "a:b". libcurl also passes
            // trailers that follow a chunked body to this callback, so the list can still grow
            // after send has returned.
            self->response.headers.push_back(
                Header{std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
        }
        return size * count;
    }

    // Empty pieces are not queued, so a chunk handed to a reader holds at least one byte.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        self->headers_complete = true;
        if (size * count > 0) self->chunks.emplace_back(data, size * count);
        return size * count;
    }

    // Prefers the error buffer, which usually has more detail than the fixed text for the code. A
    // result of CURLE_OK gets here only from send, when the transfer ended without a status.
    HttpError failure() const {
        if (result == CURLE_OK) return HttpError{HttpErrorKind::Transport, "transfer ended without a response"};
        std::string text = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl().easy_strerror(result);
        return HttpError{classify(result), std::move(text)};
    }

    // Drives the transfer until `ready` holds or the transfer ends.
    template <class Ready>
    std::expected<void, HttpError> pump(Ready ready) {
        // The condition is tested before any network work, so a transfer that is already ready or
        // done costs no call into libcurl.
        while (!ready() && !done) {
            if (stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
            int running = 0;
            CURLMcode code = curl().multi_perform(handles->multi(), &running);
            if (code != CURLM_OK) {
                return std::unexpected(HttpError{HttpErrorKind::Transport, curl().multi_strerror(code)});
            }
            int left = 0;
            // The multi handle drives just this one easy handle, so a DONE message can only be
            // about this transfer.
            while (CURLMsg* message = curl().multi_info_read(handles->multi(), &left)) {
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            }
            // Without this check the poll below could sit for up to a second although the wanted
            // data is already here.
            if (ready() || done) break;
            // A stop request wakes this poll at once.
            code = curl().multi_poll(handles->multi(), nullptr, 0, 1000, nullptr);
            if (code != CURLM_OK) {
                return std::unexpected(HttpError{HttpErrorKind::Transport, curl().multi_strerror(code)});
            }
        }
        // A stop request wins even when the condition has just been met, so the caller sees
        // Cancelled and not the data.
        if (stop.stop_requested()) return std::unexpected(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
        return {};
    }
};

namespace {

// libcurl loaded and set up once, or why it could not be.
std::expected<void, std::string> library_setup() {
    // A local static is initialised once, even when several threads arrive together. A failure is
    // remembered too: later calls return the same error and do not try again.
    static const std::expected<void, std::string> once = []() -> std::expected<void, std::string> {
        const CurlLibrary* library = load_curl();
        if (library == nullptr) return std::unexpected(curl_load_failure());
        const CURLcode global = library->global_init(CURL_GLOBAL_DEFAULT);
        if (global != CURLE_OK) return std::unexpected(std::string(library->easy_strerror(global)));
        return {};
    }();
    return once;
}

}  // namespace

// Drops the outcome on purpose; Client::create asks again and reports a failure.
void set_up_library() { (void)library_setup(); }

std::expected<std::shared_ptr<Client>, HttpError> Client::create(ClientOptions options) {
    if (auto setup = library_setup(); !setup) return std::unexpected(setup_error(setup.error()));
    auto shared = std::make_shared<ClientShared>();
    shared->options = options;
    shared->share = curl().share_init();
    if (shared->share == nullptr) return std::unexpected(setup_error("could not create a connection pool"));
    curl().share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl().share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    // The callbacks get a plain pointer to the ClientShared, whose heap address stays the same and
    // whose destructor cleans up the share.
    curl().share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    // Connections, DNS results and TLS sessions are shared between the exchanges of this client;
    // cookies are not.
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        curl().share_setopt(shared->share, CURLSHOPT_SHARE, data);
    }
    return std::make_shared<Client>(std::move(shared));
}

// Any early return destroys the state. Unless the transfer had already finished, its handles are
// then discarded and not put back among the idle ones.
std::expected<Exchange, HttpError> Client::send(Request request, std::stop_token stop) const {
    auto state = std::make_unique<Exchange::State>();
    state->client = shared_;
    state->request = std::move(request);
    state->stop = std::move(stop);
    // An idle pair comes back reset to libcurl's defaults, so every option
    // below is set afresh, whichever pair this is.
    state->handles = shared_->idle.take();
    if (!state->handles) return std::unexpected(setup_error("could not create a transfer"));
    CURL* easy = state->handles->easy();
    const Request& r = state->request;
    const ClientOptions& options = shared_->options;

    // libcurl copies the strings passed to these options, so the local proxy and certificate
    // values may end with their scope. The error buffer, the body and the header list are not
    // copied and live in the state.
    curl().easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer.data());
    // Keeps libcurl from using signals for its timeouts, which would not work with several
    // threads.
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_SHARE, shared_->share);
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed; a 302 comes back to the caller like any other response.
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/2 is negotiated only over TLS; a plain http URL stays on HTTP/1.1.
    curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Covers the whole transfer, including the time a caller takes between chunks of the body.
    // Without it a transfer may last without limit.
    if (options.total_timeout) {
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    }
    // A proxy's reply to CONNECT would otherwise reach on_header, where its 200 and blank line
    // would pass for the server's own response.
    curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The environment is read for each request, so a change affects later requests but not running
    // ones.
    if (const TrustAnchors anchors = trust_anchors_from_environment(); anchors.bundle_file || anchors.certificate_dir) {
        // A null option switches curl's built-in default off, so only the
        // anchors the environment names are trusted.
        curl().easy_setopt(easy, CURLOPT_CAINFO, anchors.bundle_file ? anchors.bundle_file->c_str() : nullptr);
        curl().easy_setopt(easy, CURLOPT_CAPATH, anchors.certificate_dir ? anchors.certificate_dir->c_str() : nullptr);
    }
    const ProxySettings proxy = proxy_settings_for(r.url);
    if (proxy.proxy) curl().easy_setopt(easy, CURLOPT_PROXY, proxy.proxy->c_str());
    if (proxy.no_proxy) curl().easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy->c_str());

    // Setting the fields turns the request into a POST, and a POST without a body still needs them
    // to send a length of 0. A PUT takes the same path and then gets its own method name below.
    if (r.method == "POST" || !r.body.empty()) {
        curl().easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
        // The explicit size lets the body contain zero bytes, at which libcurl would otherwise
        // stop.
        curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    if (r.method != "GET" && r.method != "POST") curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // Tells libcurl to expect no body; it would otherwise wait for the bytes that a Content-Length
    // in the reply announces.
    if (r.method == "HEAD") curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);

    for (const Header& h : r.headers) {
        // The append copies the text and returns null on failure, leaving the old list intact.
        // Keeping the result apart until it is checked lets the destructor still free that list.
        curl_slist* next = curl().slist_append(state->header_list, (h.name + ": " + h.value).c_str());
        if (next == nullptr) return std::unexpected(setup_error("could not build the request headers"));
        state->header_list = next;
    }
    // A large body would otherwise wait for "100 Continue" first.
    state->header_list = curl().slist_append(state->header_list, "Expect:");
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, state->header_list);

    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::State::on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::State::on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, state.get());

    CURLM* multi = state->handles->multi();
    if (curl().multi_add_handle(multi, easy) != CURLM_OK) {
        return std::unexpected(setup_error("could not start the transfer"));
    }
    // If the stop was requested earlier, the callback runs right here, and the pump then returns
    // Cancelled on its first check. multi_wakeup is the one multi call libcurl allows from another
    // thread during a poll.
    state->wake_on_stop.emplace(state->stop, std::function<void()>([multi] { curl().multi_wakeup(multi); }));

    Exchange::State& s = *state;
    if (auto pumped = s.pump([&s] { return s.headers_complete; }); !pumped) return std::unexpected(pumped.error());
    // The transfer ended before a final header block was complete. A status of 0 means no status
    // line was read. A transfer that fails after its headers were complete still returns an
    // Exchange, and the error shows when the body is read.
    if (!s.headers_complete) {
        if (s.result != CURLE_OK || s.response.status == 0) return std::unexpected(s.failure());
        s.headers_complete = true;  // a response with no body at all
    }
    return Exchange(std::move(state));
}

// Any HTTP status counts as success here, a 404 included; errors are about the transfer or the
// size limit. Reading to the end also lets the handles go back to the idle store when the exchange
// is destroyed.
std::expected<Client::FullResponse, HttpError> Client::fetch(Request request, std::size_t max_body_bytes,
                                                             std::stop_token stop) const {
    auto exchange = send(std::move(request), std::move(stop));
    if (!exchange) return std::unexpected(exchange.error());
    auto body = exchange->read_all(max_body_bytes);
    if (!body) return std::unexpected(body.error());
    return FullResponse{exchange->response(), std::move(*body)};
}

// These are defined here because the unique_ptr can only destroy a State whose definition is
// visible.
Exchange::Exchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() = default;

const Response& Exchange::response() const { return state_->response; }

std::expected<std::optional<std::string>, HttpError> Exchange::next_chunk() {
    State& s = *state_;
    // Queued chunks go out first, without a check for a stop, so data that arrived before a
    // failure is delivered before the error.
    if (s.chunks.empty()) {
        if (auto pumped = s.pump([&s] { return !s.chunks.empty(); }); !pumped) return std::unexpected(pumped.error());
    }
    if (!s.chunks.empty()) {
        std::string chunk = std::move(s.chunks.front());
        s.chunks.pop_front();
        return chunk;
    }
    // At this point the transfer is done and the queue is empty. Further calls give the same end
    // or error again, or Cancelled once a stop has been requested.
    if (s.result != CURLE_OK) return std::unexpected(s.failure());
    return std::nullopt;
}

bool Exchange::transfer_ended() const { return state_ != nullptr && state_->done; }

std::expected<void, HttpError> Exchange::stream_body(const std::function<void(std::string_view)>& on_chunk) {
    while (true) {
        auto chunk = next_chunk();
        if (!chunk) return std::unexpected(chunk.error());
        if (!*chunk) return {};
        // The view covers a local string and is valid only during the call; a callback that needs
        // the bytes later must copy them.
        on_chunk(**chunk);
    }
}

namespace {

// Reads the body until it ends or passes `max_bytes`; `over` tells which.
std::expected<std::string, HttpError> read_body(Exchange& exchange, std::size_t max_bytes, bool& over) {
    std::string body;
    over = false;
    while (true) {
        auto chunk = exchange.next_chunk();
        if (!chunk) return std::unexpected(chunk.error());
        if (!*chunk) return body;
        // The body never exceeds the limit, so the subtraction cannot wrap, whereas adding the
        // sizes could. With a limit of 10 and 8 bytes held, a chunk of 2 fits and reading goes on,
        // while a chunk of 5 adds 2 bytes and sets the flag.
        if ((*chunk)->size() > max_bytes - body.size()) {
            body.append(**chunk, 0, max_bytes - body.size());
            over = true;
            return body;
        }
        body += **chunk;
    }
}

}  // namespace

std::expected<std::string, HttpError> Exchange::read_all(std::size_t max_bytes) {
    bool over = false;
    auto body = read_body(*this, max_bytes, over);
    // The part read so far is dropped: the caller gets the whole body or an error. A body of
    // exactly the limit passes.
    if (body && over) {
        return std::unexpected(
            HttpError{HttpErrorKind::TooLarge, "response body exceeds " + std::to_string(max_bytes) + " bytes"});
    }
    return body;
}

// A longer body is no error here; the result is cut at the limit and does not say so. The transfer
// may then be unfinished, in which case its handles are not reused.
std::expected<std::string, HttpError> Exchange::read_prefix(std::size_t max_bytes) {
    bool over = false;
    return read_body(*this, max_bytes, over);
}

std::string Exchange::take_request_body() {
    // libcurl may read the body until the transfer ends, so before that the result is empty and
    // the request is left alone. An exchange that has been moved from also gives an empty string.
    if (!state_ || !state_->done) return {};
    return std::move(state_->request.body);
}

}  // namespace http
