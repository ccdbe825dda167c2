#include "protocol/message.hpp"

#include <utility>
#include <vector>

#include "json/string_or_strings.hpp"

namespace protocol {

namespace {

constexpr std::string_view kEnvelopeExpecting = "struct ProtocolMessage";

// One attempt of the untagged choice: reads the variant from its own copy of
// the buffered members (the last attempt may consume the original).
template <class T>
bool try_variant(json::Value members, MessagePayload& out) {
    json::ValueCtx ctx;
    ctx.buffered = true;  // repeated keys fail as duplicates; nested values come back sorted
    T value{};
    if (!json::Codec<T>::read_value(std::move(members), value, ctx)) return false;
    out = std::move(value);
    return true;
}

// Whether the buffered members read as a request: `id` and `method` each
// given once as a string, `params` at most once (any value). These are the
// only ways the request record can fail.
bool reads_as_request(const json::Object& members) {
    int id = 0;
    int method = 0;
    int params = 0;
    for (const auto& [key, value] : members) {
        if (key == "id") {
            if (++id > 1 || !value.is_string()) return false;
        } else if (key == "method") {
            if (++method > 1 || !value.is_string()) return false;
        } else if (key == "params") {
            if (++params > 1) return false;
        }
    }
    return id == 1 && method == 1;
}

// The envelope, on the text road: `version` is read at once, every other
// member is kept unread (document order, repeats included) for the payload.
bool read_envelope(json::TextReader& r, ProtocolMessage& out) {
    if (r.peek_nonws() != '{') return r.invalid_type(kEnvelopeExpecting);
    if (!r.enter()) return false;

    bool has_version = false;
    std::vector<json::Member> rest;
    bool has = false;
    std::string_view key;
    for (bool first = true;; first = false) {
        if (!r.map_next(has, first, key)) return false;
        if (!has) break;
        if (key == "version") {
            if (has_version) return r.fail_at("duplicate field `version`", r.key_end());
            has_version = true;
            if (!r.colon() || !json::Codec<std::string>::read_text(r, out.version)) return false;
            continue;
        }
        // The key view may live in the reader's scratch: copy it first.
        rest.emplace_back(std::string(key), json::Value());
        if (!r.colon() || !r.parse_buffered(rest.back().second)) return false;
    }
    // The reader now stands just past the closing brace, which is where a
    // record error found at the end of the object is reported.
    if (!has_version) return r.fail_at("missing field `version`", r.offset());

    json::Value members(json::Object::buffered(std::move(rest)));
    // Almost every line is a request. Deciding from the members whether the
    // request variant reads lets it read straight from the buffer, instead
    // of from a deep copy kept in case the other variants must be tried.
    if (reads_as_request(members.as_object())) {
        if (try_variant<ProtocolRequest>(std::move(members), out.payload)) return true;
        return r.fail_at(json::untagged_mismatch("MessagePayload"), r.offset());
    }
    if (try_variant<ProtocolResponse>(members, out.payload)) return true;
    if (try_variant<ProtocolEvent>(std::move(members), out.payload)) return true;
    return r.fail_at(json::untagged_mismatch("MessagePayload"), r.offset());
}

}  // namespace

std::expected<ProtocolMessage, json::Error> parse_protocol_message(std::string_view text) {
    json::TextReader r(text);
    ProtocolMessage out;
    if (!read_envelope(r, out) || !r.finish()) return std::unexpected(r.take_error());
    return out;
}

void ProtocolMessage::write(json::Writer& w, std::size_t* written_result_at) const {
    w.begin_object();
    w.key("version");
    w.string(version);
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, ProtocolResponse>) {
                w.key("id");
                w.string(p.id);
                if (p.result) {
                    w.key("result");
                    w.value(*p.result);
                } else if (p.written_result) {
                    w.key("result");
                    if (written_result_at != nullptr) {
                        w.raw("");
                        *written_result_at = w.text().size();
                    } else {
                        w.raw(*p.written_result);
                    }
                }
                if (p.error) {
                    w.key("error");
                    json::write(w, *p.error);
                }
            } else if constexpr (std::is_same_v<P, ProtocolEvent>) {
                w.key("event");
                w.string(p.event);
                w.key("data");
                w.value(p.data);
            } else {
                w.key("id");
                w.string(p.id);
                w.key("method");
                w.string(p.method);
                w.key("params");
                w.value(p.params);
            }
        },
        payload);
    w.end_object();
}

std::string ProtocolMessage::serialize() const {
    json::Writer w(json::Layout::Compact);
    write(w);
    return w.take();
}

std::optional<ProtocolMessage::AroundWrittenResult> ProtocolMessage::serialize_around_written_result() const {
    const auto* response = std::get_if<ProtocolResponse>(&payload);
    if (response == nullptr || response->result || !response->written_result) return std::nullopt;
    json::Writer w(json::Layout::Compact);
    std::size_t at = 0;
    write(w, &at);
    std::string text = w.take();
    return AroundWrittenResult{text.substr(0, at), *response->written_result, text.substr(at)};
}

ProtocolMessage make_protocol_response(std::string id, std::optional<json::Value> result,
                                       std::optional<ProtocolError> error) {
    return ProtocolMessage{std::string(kProtocolVersion),
                           ProtocolResponse{std::move(id), std::move(result), std::move(error)}};
}

ProtocolMessage make_written_response(std::string id, std::string result_json) {
    ProtocolResponse response{std::move(id), std::nullopt, std::nullopt, std::move(result_json)};
    return ProtocolMessage{std::string(kProtocolVersion), std::move(response)};
}

WrittenResponseFrame written_response_frame(std::string id) {
    auto around = make_written_response(std::move(id), std::string()).serialize_around_written_result();
    return WrittenResponseFrame{std::move(around->before), std::move(around->after)};
}

ProtocolMessage make_notification(std::string event, json::Value data) {
    return ProtocolMessage{std::string(kProtocolVersion), ProtocolEvent{std::move(event), std::move(data)}};
}

}  // namespace protocol
