#pragma once
// The envelope of every protocol line, in both directions: a `version` text
// and one message whose members stand beside it in the same JSON object. The
// three kinds of message carry no kind member; a reader tells them apart by
// their fields (see parse_protocol_message).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "json/json.hpp"
#include "json/record_roads.hpp"

namespace protocol {

// The only version read and the one written on every line.
inline constexpr std::string_view kProtocolVersion = "0.1";

struct ProtocolError {
    std::int32_t code = 0;
    std::string message;
    std::optional<json::Value> data;  // absent: left out of the line
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

struct ProtocolRequest {
    std::string id;      // chosen by the front end, echoed unchanged
    std::string method;
    json::Value params;  // null when absent; read later by the method's record
    friend bool operator==(const ProtocolRequest&, const ProtocolRequest&) = default;
};

// Carries at most one of result and error when read; the system writes
// exactly one.
struct ProtocolResponse {
    std::string id;
    std::optional<json::Value> result;
    std::optional<ProtocolError> error;
    // A result the system already wrote as compact JSON text, written as the
    // "result" member in place of `result`: a large answer need not become
    // a generic value only to be written. Never read.
    std::optional<std::string> written_result = std::nullopt;
    friend bool operator==(const ProtocolResponse&, const ProtocolResponse&) = default;
};

// A notification.
struct ProtocolEvent {
    std::string event;
    json::Value data;  // null when absent; written even when null
    friend bool operator==(const ProtocolEvent&, const ProtocolEvent&) = default;
};

// Tried in this order when a line is read.
using MessagePayload = std::variant<ProtocolRequest, ProtocolResponse, ProtocolEvent>;

struct ProtocolMessage {
    std::string version;
    MessagePayload payload;

    // Compact JSON: `version` first, then the payload's members (response:
    // id, result and error only when present; notification: event, data;
    // request: id, method, params; error object: code, message, data only
    // when present).
    [[nodiscard]] std::string serialize() const;
    // Writes the message; with `written_result_at`, a written result is
    // left out and the place it goes in the text is kept there.
    void write(json::Writer& w, std::size_t* written_result_at = nullptr) const;

    // The line of a response whose result was written beforehand, cut where
    // that result goes: a large result goes out as it is, never copied into
    // one more text. Nothing for any other message.
    struct AroundWrittenResult {
        std::string before;
        std::string_view result;  // the message's own
        std::string after;
    };
    [[nodiscard]] std::optional<AroundWrittenResult> serialize_around_written_result() const;

    friend bool operator==(const ProtocolMessage&, const ProtocolMessage&) = default;
};

// Reads one line's text (already decoded and trimmed) as an envelope. The
// error's to_string() is what goes into "Parse error: {}".
std::expected<ProtocolMessage, json::Error> parse_protocol_message(std::string_view text);

// A response with version "0.1"; callers pass exactly one of result and
// error.
ProtocolMessage make_protocol_response(std::string id, std::optional<json::Value> result,
                                       std::optional<ProtocolError> error);

// A response with version "0.1" whose result is that compact JSON text.
ProtocolMessage make_written_response(std::string id, std::string result_json);

// The text around the result of such a response, for a result written in
// pieces between them: before + result_json + after is the line
// make_written_response(id, result_json) serializes to.
struct WrittenResponseFrame {
    std::string before;
    std::string after;
};
WrittenResponseFrame written_response_frame(std::string id);

// A notification with version "0.1".
ProtocolMessage make_notification(std::string event, json::Value data);

}  // namespace protocol

template <>
struct json::Schema<protocol::ProtocolError> {
    static constexpr std::string_view name = "ProtocolError";
    static constexpr auto fields = std::make_tuple(
        json::required("code", &protocol::ProtocolError::code),
        json::required("message", &protocol::ProtocolError::message),
        json::optional("data", &protocol::ProtocolError::data).omit_if_absent());
};

template <>
struct json::Schema<protocol::ProtocolRequest> {
    static constexpr std::string_view name = "ProtocolRequest";
    static constexpr auto fields = std::make_tuple(
        json::required("id", &protocol::ProtocolRequest::id),
        json::required("method", &protocol::ProtocolRequest::method),
        json::defaulted("params", &protocol::ProtocolRequest::params));
};

template <>
struct json::Schema<protocol::ProtocolResponse> {
    static constexpr std::string_view name = "ProtocolResponse";
    static constexpr auto fields = std::make_tuple(
        json::required("id", &protocol::ProtocolResponse::id),
        json::optional("result", &protocol::ProtocolResponse::result).omit_if_absent(),
        json::optional("error", &protocol::ProtocolResponse::error).omit_if_absent());
};

template <>
struct json::Schema<protocol::ProtocolEvent> {
    static constexpr std::string_view name = "ProtocolEvent";
    static constexpr auto fields = std::make_tuple(
        json::required("event", &protocol::ProtocolEvent::event),
        json::defaulted("data", &protocol::ProtocolEvent::data));
};

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_PROTOCOL_MESSAGE_ROADS(mode)               \
    VEZ_VALUE_READER(mode, protocol::ProtocolError)    \
    VEZ_WRITER(mode, protocol::ProtocolError)          \
    VEZ_VALUE_READER(mode, protocol::ProtocolRequest)  \
    VEZ_VALUE_READER(mode, protocol::ProtocolResponse) \
    VEZ_VALUE_READER(mode, protocol::ProtocolEvent)
VEZ_PROTOCOL_MESSAGE_ROADS(VEZ_ROADS_EXTERN)
