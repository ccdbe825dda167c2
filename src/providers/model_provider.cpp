/*
 * Sends chat requests to the gateway or to an OpenAI-compatible endpoint and hands back the answer
 * as a stream of items. A request is first prepared (model, reasoning choice, address, output
 * allowance), then written as one compact JSON body, held against the byte, input and context
 * limits, and only then sent. A success status passes the exchange to ProviderEventStream, which
 * feeds chunks to its decoder and gives out the queued items one by one; another status becomes an
 * error. The provider shares a RequestBodyBuffer with its streams, so the storage of a body goes
 * from the writer to the exchange and returns when the stream is destroyed.
 */
#include "providers/model_provider.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/core.h>

#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "platform/ascii.hpp"
#include "platform/checked_arithmetic.hpp"
#include "platform/log.hpp"
#include "providers/base_url.hpp"
#include "providers/capabilities.hpp"
#include "providers/input_estimate.hpp"
#include "providers/reported_error.hpp"

#ifndef VEZ_GATEWAY_BASE_URL
// A build can define its own address. This default is refused in prepare(), which looks for
// ".invalid" in the gateway's address, so no request is sent to it.
#define VEZ_GATEWAY_BASE_URL "https://gateway.moradel.invalid/api/gateway/openai/v1"
#endif

namespace providers {

namespace {

using records::NormalizedReasoning;

// A gateway request always carries max_tokens: 8192 when the caller names none, otherwise the
// caller's number up to 128000. Asking for 200000 sends 128000.
constexpr std::uint32_t kGatewayDefaultMaxTokens = 8192;
constexpr std::uint32_t kGatewayMaxTokens = 128'000;
// An error's text is journaled and shown as the turn's failure, and every
// later open of the session serves it again. A key the endpoint quotes
// back, in a failed status's body, a JSON answer or an error inside the
// stream, must not travel on with it, nor more of the endpoint's words than
// the limit of its reports. Every error leaves a provider through its
// request or its stream, and both pass it here.
ProviderError as_shown(ProviderError error, const std::optional<std::string>& api_key) {
    std::string& text = error.message;
    // An empty key has to be skipped: find() matches an empty string at every position, and since
    // each replacement would lengthen the text, the loop would not end.
    if (api_key && !api_key->empty()) {
        constexpr std::string_view kRedacted = "<redacted>";
        for (std::size_t at = text.find(*api_key); at != std::string::npos; at = text.find(*api_key, at)) {
            text.replace(at, api_key->size(), kRedacted);
            // Goes on behind the replacement, so a key that itself occurs in "<redacted>" is not
            // found there again.
            at += kRedacted.size();
        }
    }
    // Cut only after the keys are replaced. Cut first, a key lying across the limit would leave
    // its beginning in the text, where the search no longer matches it.
    if (text.size() > kShownErrorLimit) text.resize(json::utf8_prefix(text, kShownErrorLimit).size());
    return error;
}

// Calls nest to build small objects: "reasoning" around "enabled" and true gives
// {"reasoning":{"enabled":true}}.
json::Value single_member(std::string key, json::Value value) {
    json::Object out;
    out.set(std::move(key), std::move(value));
    return out;
}

// The byte, input and context-window limits of a body of `bytes` bytes
// whose input is estimated at `estimate` tokens.
std::expected<void, ProviderError> check_request_limits(std::size_t bytes, std::uint64_t estimate,
                                                        const ProviderRequest& request,
                                                        std::optional<std::uint64_t> output_allowance) {
    // The limits here are inclusive: a body of exactly max_request_bytes passes, and so do an
    // estimate equal to max_input_tokens and a total equal to the window.
    if (bytes > request.max_request_bytes) {
        return std::unexpected(ProviderError::budget_exceeded(fmt::format(
            "serialized provider request is {} bytes; configured limit is {} bytes", bytes,
            request.max_request_bytes)));
    }
    if (estimate > request.max_input_tokens) {
        return std::unexpected(ProviderError::budget_exceeded(fmt::format(
            "estimated model input is {} tokens; configured limit is {} tokens", estimate, request.max_input_tokens)));
    }
    if (request.context_window_tokens) {
        const std::uint64_t window = *request.context_window_tokens;
        // A known window cannot be checked without the output's share, so the request is refused
        // rather than let through on the input alone.
        if (!output_allowance) {
            return std::unexpected(ProviderError::budget_exceeded(fmt::format(
                "cannot validate input against known model context window ({}) because the provider output allowance "
                "is unknown",
                window)));
        }
        const std::uint64_t allowance = *output_allowance;
        // Saturating, because a wrapped sum would look small and pass. With a window of 128000 and
        // an allowance of 8192, an estimate of 119808 just fits, while 121000 makes 129192 and is
        // refused.
        const std::uint64_t total = platform::saturating_add(estimate, allowance);
        if (total > window) {
            return std::unexpected(ProviderError::budget_exceeded(
                fmt::format("estimated input ({}) plus output allowance ({}) exceeds known model context window ({})",
                            estimate, allowance, window)));
        }
    } else {
        // Said once per process: repeated before every model call of every
        // turn, the same two lines would bury everything else on standard
        // error without telling anything new.
        static std::atomic<bool> window_told{false};
        static std::atomic<bool> allowance_told{false};
        if (!window_told.exchange(true)) {
            platform::log::warn(
                "model context window is unknown; enforcing configured byte and input-estimate limits only");
        }
        // The order of the two tests matters: exchange() sets the flag, so asking it first would
        // use up the single warning on a request whose allowance is known.
        if (!output_allowance && !allowance_told.exchange(true)) {
            platform::log::warn("provider output-token allowance is unknown for this request");
        }
    }
    return {};
}

// Visible ASCII and tabs only; anything else means no identifier at all.
std::optional<std::string> request_id_of(const http::Response& response) {
    // The second header is consulted only when the first is absent. An x-request-id that is
    // present but unusable gives no identifier and does not fall back to request-id.
    const std::string* value = response.header("x-request-id");
    if (value == nullptr) value = response.header("request-id");
    if (value == nullptr) return std::nullopt;
    const bool usable = std::all_of(value->begin(), value->end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!usable) return std::nullopt;
    return *value;
}

using platform::ascii_lowered;

// "application/json" in any letter case, with or without parameters.
bool labelled_json(const std::string* content_type) {
    if (content_type == nullptr) return false;
    // Without a semicolon find() gives npos, and substr() then takes the whole value.
    const std::string_view type = std::string_view(*content_type).substr(0, content_type->find(';'));
    return platform::equals_ignoring_ascii_case(json::trim_unicode_space(type), "application/json");
}

// Decodes two bytes at a time and has no failure result: an unpaired surrogate and an odd last
// byte each become U+FFFD. A byte order mark is not looked for here; decode_body_text takes it off
// first.
std::string from_utf16(std::string_view bytes, bool big_endian) {
    std::u32string code_points;
    std::size_t i = 0;
    const auto unit_at = [&](std::size_t k) -> char16_t {
        const auto hi = static_cast<unsigned char>(bytes[big_endian ? k : k + 1]);
        const auto lo = static_cast<unsigned char>(bytes[big_endian ? k + 1 : k]);
        return static_cast<char16_t>((hi << 8) | lo);
    };
    while (i + 1 < bytes.size()) {
        const char16_t unit = unit_at(i);
        i += 2;
        // When the second unit is not a low surrogate, `i` has moved past the first one only. The
        // second is then decoded for itself in the next round and not lost.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size()) {
            const char16_t low = unit_at(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                // For example D83D DE00: 0x3D shifted by ten is 0xF400, plus 0x200 and 0x10000
                // gives U+1F600.
                code_points.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        code_points.push_back((unit >= 0xD800 && unit <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(unit));
    }
    if (i < bytes.size()) code_points.push_back(U'\uFFFD');
    return json::from_code_points(code_points);
}

}  // namespace

std::string_view gateway_base_url() { return VEZ_GATEWAY_BASE_URL; }

// A byte order mark outranks the charset in the content type, and the charset outranks the
// default. Text that names no charset, or one not listed here, is read as UTF-8.
std::string decode_body_text(std::string_view body, const std::string* content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return json::to_utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return from_utf16(body.substr(2), false);
    if (body.starts_with("\xFE\xFF")) return from_utf16(body.substr(2), true);
    std::string charset;
    if (content_type != nullptr) {
        const std::string lowered = ascii_lowered(*content_type);
        if (const auto at = lowered.find("charset="); at != std::string::npos) {
            // Eight is the length of "charset=". From text/html; charset="ISO-8859-1"; x=1 the
            // next steps cut at the semicolon, drop the quotes and leave iso-8859-1.
            charset = lowered.substr(at + 8);
            charset = charset.substr(0, charset.find(';'));
            std::erase(charset, '"');
            charset = std::string(json::trim_unicode_space(charset));
        }
    }
    // Plain utf-16 without a byte order mark is taken as little-endian.
    if (charset == "utf-16le" || charset == "utf-16") return from_utf16(body, false);
    if (charset == "utf-16be") return from_utf16(body, true);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" || charset == "us-ascii") {
        // Latin-1 bytes are their own code points (windows-1252 read as Latin-1).
        std::string out;
        // The cast keeps byte 0xE9 at code point 233; where char is signed it would otherwise be
        // passed on as a negative number.
        for (char c : body) json::append_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    return json::to_utf8_lossy(body);
}

// A base URL that already names the chat endpoint is used as it stands, and in both cases the
// query stays behind the path. Unlike build_models_url, this does not rewrite a path ending in the
// other endpoint's name.
std::expected<std::string, ProviderError> chat_completions_url(std::string_view base_url) {
    auto base = split_base_url(base_url);
    if (!base) return std::unexpected(base.error());
    if (base->path.ends_with("/chat/completions")) return base->path + base->query;
    return base->path + "/chat/completions" + base->query;
}

// Checks a body that already exists as a JSON value and estimates its tokens from that value.
// open_stream applies the same limits to the text it wrote and to an estimate from the messages.
std::expected<void, ProviderError> preflight_provider_request(const json::Value& body, const ProviderRequest& request,
                                                              std::optional<std::uint64_t> output_allowance) {
    return check_request_limits(json::write_compact(body).size(), estimate_input_tokens(body), request,
                                output_allowance);
}

// ---------------------------------------------------------------- the stream

std::vector<ProviderMessage> request_messages(const ProviderRequest& request) {
    return request.context != nullptr ? to_provider_messages(*request.context) : request.messages;
}

namespace {

// The lent tools' array as written once, empty when the request's tools are
// its own.
std::string_view written_array(const ProviderRequest& request) {
    return request.lent_tools != nullptr ? std::string_view(request.lent_tools->array) : std::string_view();
}

}  // namespace

// Lent tools take precedence when the request also has its own. Null means no tools were given,
// which is not the same as a pointer to an empty list. The pointer refers into the request or what
// it was lent, and is good only as long as those are.
const std::vector<records::ToolDefinition>* request_tools(const ProviderRequest& request) {
    if (request.lent_tools != nullptr) return &request.lent_tools->definitions;
    return request.tools ? &*request.tools : nullptr;
}

const std::vector<records::ToolDefinition>& request_tools_or_none(const ProviderRequest& request) {
    // Static, so that the reference returned for a request without tools stays valid after the
    // call.
    static const std::vector<records::ToolDefinition> kNone;
    const std::vector<records::ToolDefinition>* offered = request_tools(request);
    return offered != nullptr ? *offered : kNone;
}

// A count supplied with the request is taken as it is. Otherwise the tools are tallied together
// with the messages of `context` when that is set, or else with the request's own messages.
std::uint64_t request_input_tokens(const ProviderRequest& request) {
    if (request.input_tokens) return *request.input_tokens;
    const std::vector<records::ToolDefinition>& tools = request_tools_or_none(request);
    if (request.context == nullptr) return tally_provider_input(request.messages, tools).tokens();
    InputTally tally = tally_provider_input({}, tools);
    // Adds up the messages as they are visited; going through request_messages would build the
    // whole list just to count it.
    visit_context_messages(*request.context, [&](const ProviderMessage& m) { tally += tally_provider_message(m); });
    return tally.tokens();
}

// Hands the caller an empty string that owns its storage, reusing the capacity of a body given
// back earlier. The kept buffer is taken out under the lock, so of two overlapping requests only
// one gets it and the other starts with a fresh string.
std::string RequestBodyBuffer::take(std::uint64_t input_bytes) {
    std::lock_guard lock(mutex_);
    std::string buffer;
    if (kept_) {
        buffer = std::move(*kept_);
        kept_.reset();
        buffer.clear();
    }
    // A little more than last time, or than the measured messages and tools
    // with room for the other members: a conversation only grows, and a body
    // that outgrew its buffer part-way would be copied into one twice as
    // large, which the kept buffer would then stay. A buffer too small is
    // replaced by one with room for a few more steps: one replaced at every
    // step would be fresh memory to fault in at every step.
    constexpr std::uint64_t kOtherMembers = 4096;
    // A hint of zero means the size is unknown and leaves the last size to decide. A hint of
    // 640000 gives 640000 + 10000 + 4096 = 654096; after a last body of 800000 bytes the other
    // side wins with 900000, and a smaller buffer is then reserved at 1125000.
    const std::uint64_t measured = input_bytes == 0 ? 0 : input_bytes + input_bytes / 64 + kOtherMembers;
    const auto needed = static_cast<std::size_t>(std::max<std::uint64_t>(last_size_ + last_size_ / 8, measured));
    if (buffer.capacity() < needed) buffer.reserve(needed + needed / 4);
    return buffer;
}

// Of two buffers returned by overlapping requests the roomier one is kept. `last_size_` follows
// the latest body either way, and is read before the move can empty the string.
void RequestBodyBuffer::give_back(std::string buffer) {
    std::lock_guard lock(mutex_);
    last_size_ = buffer.size();
    if (!kept_ || buffer.capacity() > kept_->capacity()) kept_ = std::move(buffer);
}

ProviderEventStream::ProviderEventStream(http::Exchange exchange, std::optional<std::string> request_id,
                                         EndpointKind endpoint, std::shared_ptr<RequestBodyBuffer> body_buffer,
                                         std::optional<std::string> api_key)
    : exchange_(std::move(exchange)),
      body_buffer_(std::move(body_buffer)),
      endpoint_(endpoint),
      decoder_(endpoint),
      api_key_(std::move(api_key)) {
    // Queued before anything is read from the body, so the identifier is the first item next()
    // gives.
    if (request_id) pending_.emplace_back(stream_event::ProviderRequestId{std::move(*request_id)});
    whole_answer_.emplace();
    // An answer labelled as JSON may be one error document, which can be judged only when
    // complete, so its chunks are held back from the decoder. The header is read through the
    // member because the parameter has already been moved from.
    holding_answer_ = labelled_json(exchange_->response().header("content-type"));
}

// A stream over a source has no exchange, so ready() and next_item() go straight to the source.
// Its errors still pass as_shown in next().
ProviderEventStream::ProviderEventStream(std::unique_ptr<ProviderItemSource> source) : source_(std::move(source)) {}

// Returns the request body's storage for the next request. It waits until here because the
// exchange holds the body while the stream lives. Without a buffer or an exchange, as with a
// stream over a source, there is nothing to return.
ProviderEventStream::~ProviderEventStream() {
    if (!body_buffer_ || !exchange_) return;
    std::string body = exchange_->take_request_body();
    if (!body.empty()) body_buffer_->give_back(std::move(body));
}

// True when next() has a queued item or knows that the stream is over. With the queue used up and
// the end not yet seen, the exchange's transfer_ended() alone decides.
bool ProviderEventStream::ready() const {
    if (source_) return source_->ready();
    if (!exchange_ || next_pending_ < pending_.size() || ended_) return true;
    return exchange_->transfer_ended();
}

// There are two levels to the result: an empty optional is the end of the stream, while an item
// without a value is an error to be shown.
std::optional<StreamItem> ProviderEventStream::next() {
    auto item = next_item();
    if (item && !item->has_value()) *item = std::unexpected(as_shown(std::move(item->error()), api_key_));
    return item;
}

std::optional<StreamItem> ProviderEventStream::next_item() {
    if (source_) return source_->next();
    if (!exchange_) return std::nullopt;
    // Keeps reading until something is queued or the body is over, since a chunk may end in the
    // middle of an event and add no item.
    while (next_pending_ == pending_.size()) {
        if (ended_) return std::nullopt;
        pending_.clear();
        next_pending_ = 0;
        auto chunk = exchange_->next_chunk();
        if (!chunk) {
            // Ends the reading, not the giving out: `ended_` is looked at only once the queue is
            // used up, so the items queued below are still delivered.
            ended_ = true;
            // The text broke off, so it is not tried as one JSON document. If it was held back it
            // goes to the decoder now, ahead of the end and the read error.
            release_whole_answer(false);
            if (chunk.error().kind == http::HttpErrorKind::Cancelled) {
                pending_.emplace_back(std::unexpected(ProviderError::cancelled()));
            } else {
                // What the endpoint said of its failure before the body
                // broke off tells more than the broken read.
                decoder_.feed_end(pending_);
                decoder_.feed_read_error(chunk.error().message, pending_);
            }
        } else if (!*chunk) {
            ended_ = true;
            // Comes before feed_end so that the decoder gets any held text first and the end of
            // the body after it.
            release_whole_answer(true);
            decoder_.feed_end(pending_);
        } else {
            // The decoder has to see the chunk first: keep_whole_answer asks it whether a data
            // line has turned up and stops copying if so. A held chunk skips this call and reaches
            // the decoder through release_whole_answer, so no chunk is fed twice.
            if (!holding_answer_) decoder_.feed(**chunk, pending_);
            keep_whole_answer(**chunk);
            // A line past the decoder's limit ends the answer: nothing more
            // of the body is fetched.
            ended_ = decoder_.stopped();
        }
    }
    return std::move(pending_[next_pending_++]);
}

// Copies the answer while it may still be a single error document. Without the JSON label, the
// first data line shows that it is an event stream and the copy is dropped. With the label, data
// lines are not asked about and the copy goes on until the size limit.
void ProviderEventStream::keep_whole_answer(std::string_view chunk) {
    if (!whole_answer_) return;
    if (!holding_answer_ && decoder_.saw_data_line()) {
        whole_answer_.reset();
        return;
    }
    whole_answer_->append(chunk);
    // Past the limit the text is no longer considered as a report. Held text goes to the decoder
    // at once, and later chunks are fed directly.
    if (whole_answer_->size() > kReportLimit) release_whole_answer(false);
}

// Takes effect once, as it resets the copy it works on. A complete text that parses, and in which
// payload_error finds an error, becomes a single error item. Any other text is passed on only if
// it was held back: otherwise the decoder has already had those chunks and would produce their
// events a second time.
void ProviderEventStream::release_whole_answer(bool whole) {
    if (!whole_answer_) return;
    std::string answer = std::move(*whole_answer_);
    whole_answer_.reset();
    if (whole) {
        // Some endpoints start a JSON body with a byte order mark, which no
        // JSON reader takes.
        std::string_view document(answer);
        if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
        auto value = json::parse_value(document);
        if (auto error = value ? payload_error(*value, endpoint_) : std::nullopt) {
            pending_.emplace_back(std::unexpected(std::move(*error)));
            // `holding_answer_` may stay true here: a whole answer is released only at the end of
            // the body, so no chunk follows.
            return;
        }
    }
    if (holding_answer_) decoder_.feed(answer, pending_);
    holding_answer_ = false;
}

// ---------------------------------------------------------------- the providers

std::string ChatCompletionsProvider::effective_model_id(std::string_view requested) const {
    if (!requested.empty()) return std::string(requested);
    return config_.active_provider == records::ProviderKind::CustomOpenAiCompatible ? config_.custom.model
                                                                                    : config_.moradel.model;
}

std::optional<records::ModelCapabilityMetadata> ChatCompletionsProvider::model_capabilities() const {
    return is_gateway() ? config_.moradel.capabilities : config_.custom.capabilities;
}

// Picks the shape in which a reasoning choice is sent. Auto gives a value that is no object, which
// adds nothing to the body. On and off become an `enabled` flag when the capabilities say
// reasoning is optional and list a `reasoning` parameter; the rest is sent as an effort.
json::Value ChatCompletionsProvider::reasoning_request_fields(NormalizedReasoning reasoning) const {
    if (reasoning == NormalizedReasoning::Auto) return json::Value();
    const auto caps = model_capabilities();
    const std::optional<std::vector<std::string>> none;
    const auto& parameters = caps ? caps->supported_parameters : none;
    if ((reasoning == NormalizedReasoning::Enabled || reasoning == NormalizedReasoning::None) && caps &&
        caps->reasoning && caps->reasoning->mandatory == false && (parameters && std::ranges::find(*parameters, "reasoning") != parameters->end())) {
        if (reasoning == NormalizedReasoning::Enabled) {
            return single_member("reasoning", single_member("enabled", true));
        }
        // A model that lists none among its efforts is switched off with that effort, so the code
        // goes on to the shapes below instead of sending the flag.
        if (!efforts_include_none(caps->reasoning->supported_efforts)) {
            return single_member("reasoning", single_member("enabled", false));
        }
    }
    // The defaults are opposite: the gateway gets the nested object unless the parameters favour
    // the flat field, a custom endpoint the flat field unless they favour the object. An effort
    // spelled high goes out as {"reasoning":{"effort":"high"}} or {"reasoning_effort":"high"}.
    const bool nested = is_gateway() ? !prefers_reasoning_effort_field(parameters) : prefers_reasoning_object(parameters);
    if (nested) return single_member("reasoning", single_member("effort", to_value(reasoning)));
    return single_member("reasoning_effort", to_value(reasoning));
}

// What is settled before any message is written. `output_allowance` repeats the max_tokens placed
// in `fields` and is empty when none was, so the limit check need not search the body.
struct ChatCompletionsProvider::Prepared {
    std::string url;
    json::Object fields;  // every member of the body but "messages" and "tools"
    std::optional<std::uint64_t> output_allowance;
};

// Settles what can fail without the network, so that an unusable reasoning choice or address is
// reported before the messages are written or a connection is tried.
std::expected<ChatCompletionsProvider::Prepared, ProviderError> ChatCompletionsProvider::prepare(
    const ProviderRequest& request) const {
    const std::string model = effective_model_id(request.model);
    const auto caps = model_capabilities();
    auto resolved = is_gateway() ? resolve_gateway_reasoning_selection(model, request.reasoning, caps)
                                 : resolve_reasoning_selection(model, request.reasoning, caps);
    if (!resolved) return std::unexpected(ProviderError::configuration(std::move(resolved.error())));

    const std::string base = base_url();
    // Asked of the gateway only; a custom base URL with ".invalid" in it is not stopped here.
    if (is_gateway() && base.find(".invalid") != std::string::npos) {
        return std::unexpected(
            ProviderError::configuration("Moradel Gateway address is not configured for this build"));
    }
    auto url = chat_completions_url(base);
    if (!url) return std::unexpected(url.error());

    json::Object body;
    std::optional<std::uint64_t> allowance;
    if (is_gateway()) {
        const std::uint32_t max_tokens =
            request.max_tokens ? std::min(*request.max_tokens, kGatewayMaxTokens) : kGatewayDefaultMaxTokens;
        body.set("max_tokens", max_tokens);
        allowance = max_tokens;
    } else if (request.max_tokens) {
        // A custom endpoint gets the caller's number unclamped, or no member at all. In the second
        // case the allowance stays empty, and check_request_limits refuses the request if the
        // context window is known.
        body.set("max_tokens", *request.max_tokens);
        allowance = *request.max_tokens;
    }
    body.set("model", model);
    // Auto is left out of the body, which leaves the choice to the endpoint.
    if (resolved->effective != NormalizedReasoning::Auto) {
        json::Value fields = reasoning_request_fields(resolved->effective);
        if (json::Object* members = fields.if_object()) {
            for (auto& [key, value] : *members) body.set(key, std::move(value));
        }
    }
    if (is_gateway() && request.session_id) {
        // A session id of nothing but white space is treated as absent, and surrounding space is
        // not sent.
        const std::string_view session = json::trim_unicode_space(*request.session_id);
        if (!session.empty()) body.set("session_id", session);
    }
    body.set("stream", true);
    // In the chat completions protocol a stream carries token usage only when it is asked for like
    // this.
    body.set("stream_options", json::Object{{"include_usage", true}});
    return Prepared{std::move(*url), std::move(body), allowance};
}

// Writes the body as text and parses it back, so the value comes from the same writer that
// open_stream uses. The messages are only read here, not moved away, and no limits are checked.
std::expected<json::Value, ProviderError> ChatCompletionsProvider::build_request_body(
    const ProviderRequest& request) const {
    auto prepared = prepare(request);
    if (!prepared) return std::unexpected(prepared.error());
    json::Writer w(json::Layout::Compact);
    if (request.context != nullptr) {
        write_chat_request_body(w, prepared->fields, *request.context, request_tools(request), written_array(request));
    } else {
        write_chat_request_body(w, prepared->fields, request.messages, request_tools(request), written_array(request));
    }
    return json::parse_value(w.text()).value();
}

// Wraps open_stream so that each of its early returns passes as_shown in this one place. Errors
// that come up later, while the answer is read, pass it in next().
std::expected<ProviderEventStream, ProviderError> ChatCompletionsProvider::stream_chat(ProviderRequest request,
                                                                                       std::stop_token stop) const {
    auto stream = open_stream(std::move(request), std::move(stop));
    if (!stream) return std::unexpected(as_shown(std::move(stream.error()), api_key_));
    return stream;
}

std::expected<ProviderEventStream, ProviderError> ChatCompletionsProvider::open_stream(ProviderRequest request,
                                                                                       std::stop_token stop) const {
    auto prepared = prepare(request);
    if (!prepared) return std::unexpected(prepared.error());
    // Counted before the body is written: without a context the writing moves the messages out of
    // the request, and a later count would miss them.
    const std::uint64_t estimate = request_input_tokens(request);
    // The storage is borrowed from the shared buffer, moves on into the HTTP request with take(),
    // and comes back through the stream's destructor.
    json::Writer w(json::Layout::Compact, body_buffer_->take(request.input_bytes_hint));
    if (request.context != nullptr) {
        write_chat_request_body(w, prepared->fields, *request.context, request_tools(request), written_array(request),
                                request.tool_result_texts);
    } else {
        // The messages go into the body one by one and are let go as they
        // do: they need not wait for the answer.
        write_chat_request_body(w, prepared->fields, std::move(request.messages), request_tools(request), written_array(request));
    }
    // Measures the very text that would be sent, and does so before the client is called, so a
    // request over a limit never reaches the endpoint.
    if (auto within = check_request_limits(w.text().size(), estimate, request, prepared->output_allowance); !within) {
        return std::unexpected(within.error());
    }

    http::Request http_request;
    http_request.method = "POST";
    http_request.url = std::move(prepared->url);
    http_request.headers.push_back({"Content-Type", "application/json"});
    if (api_key_ && !api_key_->empty()) http_request.headers.push_back({"Authorization", "Bearer " + *api_key_});
    http_request.body = w.take();

    const bool gateway = is_gateway();
    const EndpointKind endpoint = gateway ? EndpointKind::Gateway : EndpointKind::Custom;
    auto exchange = client_->send(std::move(http_request), stop);
    if (!exchange) {
        const http::HttpError& e = exchange.error();
        // Kept apart from network failures so that a caller can tell a request it stopped from one
        // that broke.
        if (e.kind == http::HttpErrorKind::Cancelled) return std::unexpected(ProviderError::cancelled());
        if (e.kind == http::HttpErrorKind::Timeout) {
            return std::unexpected(ProviderError::timeout(gateway ? "Moradel Gateway request timed out"
                                                                  : "OpenAI-compatible request timed out"));
        }
        return std::unexpected(ProviderError::network(
            (gateway ? "Moradel Gateway request failed: " : "HTTP request failed: ") + e.message));
    }

    // Held in a variable of its own, because the exchange is moved into the stream in the same
    // call that reads the request id from these headers, and the order in which arguments are
    // evaluated is not fixed.
    const http::Response response = exchange->response();
    const std::uint16_t status = response.status;
    if (status >= 200 && status <= 299) {
        return ProviderEventStream(std::move(*exchange), request_id_of(response), endpoint, body_buffer_, api_key_);
    }

    // At most kReportLimit bytes of a failed answer are read. Apart from a cancellation, a failed
    // read is not reported itself: the status is already known, and the error is then built with
    // an empty body.
    auto raw = exchange->read_prefix(kReportLimit);
    if (!raw && raw.error().kind == http::HttpErrorKind::Cancelled) return std::unexpected(ProviderError::cancelled());
    std::string body = raw ? decode_body_text(*raw, response.header("content-type")) : std::string();
    return std::unexpected(status_error(status, std::move(body), endpoint));
}

// Goes by the configured provider kind, so the gateway's address is used for every kind other than
// CustomOpenAiCompatible.
std::string OpenAiCompatibleProvider::base_url() const {
    return config_.active_provider == records::ProviderKind::CustomOpenAiCompatible ? config_.custom.base_url
                                                                                    : std::string(gateway_base_url());
}

namespace {

// Used by both create() functions, so each provider made that way gets a client of its own. The
// with_client functions skip this and share whatever client they are handed.
std::expected<std::shared_ptr<const http::Client>, ProviderError> provider_client() {
    auto client = http::Client::create();
    if (!client) {
        return std::unexpected(
            ProviderError::network(fmt::format("Failed to build HTTP client: {}", client.error().message)));
    }
    return std::shared_ptr<const http::Client>(std::move(*client));
}

}  // namespace

std::expected<std::shared_ptr<OpenAiCompatibleProvider>, ProviderError> OpenAiCompatibleProvider::create(
    records::NonSecretConfig config, std::optional<std::string> api_key) {
    auto client = provider_client();
    if (!client) return std::unexpected(client.error());
    return with_client(std::move(config), std::move(api_key), std::move(*client));
}

// Has no failure result, unlike create(): an unusable address or reasoning choice in `config`
// shows up with the first request, in prepare().
std::shared_ptr<OpenAiCompatibleProvider> OpenAiCompatibleProvider::with_client(
    records::NonSecretConfig config, std::optional<std::string> api_key, std::shared_ptr<const http::Client> client) {
    return std::shared_ptr<OpenAiCompatibleProvider>(
        new OpenAiCompatibleProvider(std::move(config), std::move(api_key), std::move(client)));
}

std::expected<std::shared_ptr<MoradelGatewayProvider>, ProviderError> MoradelGatewayProvider::create(
    records::NonSecretConfig config, std::optional<std::string> api_key) {
    auto client = provider_client();
    if (!client) return std::unexpected(client.error());
    return with_client(std::move(config), std::move(api_key), std::move(*client));
}

// The address comes in as an argument instead of being derived from the configuration. create()
// passes none and so gets the default from the declaration.
std::shared_ptr<MoradelGatewayProvider> MoradelGatewayProvider::with_client(records::NonSecretConfig config,
                                                                            std::optional<std::string> api_key,
                                                                            std::shared_ptr<const http::Client> client,
                                                                            std::string base_url) {
    return std::shared_ptr<MoradelGatewayProvider>(
        new MoradelGatewayProvider(std::move(config), std::move(api_key), std::move(client), std::move(base_url)));
}

}  // namespace providers
