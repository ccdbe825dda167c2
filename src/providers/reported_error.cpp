/*
 * Recognises a failure that an endpoint describes in the data it sends, and turns it into a
 * ProviderError. payload_error first decides whether a payload is a report at all and gives
 * nothing when it is not; reported_error and error_event_error take data already known to be an
 * error, so they always yield one. All paths end in error_report, which chooses the text and the
 * status. A reported status goes through status_error, so it reads like the same status on an HTTP
 * response.
 */
#include "providers/reported_error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "platform/ascii.hpp"

namespace providers {

namespace {

// "rate_limit_exceeded", "rate_limit_error", "RATE_LIMIT", ...
bool names_rate_limit(const json::Value* value) {
    // Only text can match: a missing value or a number gives false. The name may stand anywhere in
    // the text.
    const std::string* text = value != nullptr ? value->if_string() : nullptr;
    return text != nullptr && platform::ascii_lowered(*text).find("rate_limit") != std::string::npos;
}

// An error code that is an HTTP status: a number in any JSON form (429,
// 429.0, 4.29e2), or a text of digits (endpoints send 503 and "503" alike).
std::optional<std::uint64_t> status_code(const json::Value* code) {
    if (code == nullptr) return std::nullopt;
    // Anything past three digits is no status; the cap keeps long texts of
    // digits from overflowing.
    constexpr std::uint64_t beyond_any_status = 1000;
    // Returned without the cap, so a caller must check the range before narrowing it.
    if (code->kind() == json::Kind::U64) return code->as_u64();
    if (code->kind() == json::Kind::F64) {
        const double number = code->as_f64();
        // The range is tested before the cast, since converting a double that does not fit the
        // integer type is undefined. 429.0 passes; 429.5 differs from its floor and is refused.
        if (number < 0 || number >= static_cast<double>(beyond_any_status) || number != std::floor(number)) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(number);
    }
    const std::string* text = code->if_string();
    if (text == nullptr || text->empty()) return std::nullopt;
    std::uint64_t status = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        // "503" runs 5, 50, 503. "5030" would reach 5030 and is held at 1000, where further digits
        // leave it, so it can never pass for a status.
        status = std::min(status * 10 + static_cast<std::uint64_t>(c - '0'), beyond_any_status);
    }
    return status;
}

// `message` is the endpoint's own words (null or empty when it gave none,
// and the report is then shown whole); `type` and `code` say which status
// it stands for.
ProviderError error_report(const std::string* message, const json::Value* type, const json::Value* code,
                           const json::Value& whole, EndpointKind endpoint) {
    // Copied, because the words point into the parsed value, which error_event_error destroys when
    // it returns.
    std::string detail = message != nullptr && !message->empty() ? *message : json::write_compact(whole);
    const std::optional<std::uint64_t> status = status_code(code);
    // Tested first, so a rate-limit name wins over another status: type "rate_limit_error" with
    // code 400 is reported as 429.
    if (status == 429 || names_rate_limit(type) || names_rate_limit(code)) {
        return status_error(429, std::move(detail), endpoint);
    }
    // This range also makes the cast to 16 bits lossless. A code such as 200 or 1000, or one that
    // is no number, falls through to an invalid response.
    if (status && *status >= 400 && *status <= 599) {
        return status_error(static_cast<std::uint16_t>(*status), std::move(detail), endpoint);
    }
    return ProviderError::invalid_response("provider stream reported an error: " + detail);
}

bool is_text(const json::Value* value, std::string_view text) {
    const std::string* s = value != nullptr ? value->if_string() : nullptr;
    return s != nullptr && *s == text;
}

// A report that is the object itself: its message, else its detail, with
// its type and code.
ProviderError object_report(const json::Object& object, const json::Value& whole, EndpointKind endpoint) {
    const json::Value* message = object.find("message");
    const json::Value* detail = object.find("detail");
    // An empty message gives way to the detail: {"message": "", "detail": "Not Found", "code":
    // 404} yields a server error 404 with "Not Found". With neither, the null makes error_report
    // show the whole object.
    const std::string* words = message != nullptr && message->is_string() && !message->as_string().empty()
                                   ? &message->as_string()
                               : detail != nullptr && detail->is_string() ? &detail->as_string()
                                                                          : nullptr;
    return error_report(words, object.find("type"), object.find("code"), whole, endpoint);
}

// The non-null "error" member of an object, or null.
const json::Value* error_member(const json::Object& object) {
    const json::Value* error = object.find("error");
    // A null member counts as absent, so a payload that carries "error": null is not failed for
    // it.
    return error != nullptr && !error->is_null() ? error : nullptr;
}

}  // namespace

ProviderError reported_error(const json::Value& error, EndpointKind endpoint) {
    const json::Object* object = error.if_object();
    // A bare text is its own message; another non-object value, such as an array, is written out
    // as JSON. Without type or code, both become an invalid response.
    if (object == nullptr) return error_report(error.if_string(), nullptr, nullptr, error, endpoint);
    const json::Value* message = object->find("message");
    return error_report(message != nullptr ? message->if_string() : nullptr, object->find("type"),
                        object->find("code"), error, endpoint);
}

std::optional<ProviderError> payload_error(const json::Value& payload, EndpointKind endpoint) {
    const json::Object* object = payload.if_object();
    if (object == nullptr) return std::nullopt;
    if (const json::Value* error = error_member(*object)) return reported_error(*error, endpoint);
    const bool says_error = is_text(object->find("object"), "error") || is_text(object->find("type"), "error");
    // A payload with choices is taken for an answer, whatever message or code it also has, unless
    // it calls itself an error and the list is empty.
    if (const json::Value* choices = object->find("choices")) {
        const json::Array* list = choices->if_array();
        if (!says_error || list == nullptr || !list->empty()) return std::nullopt;
        return object_report(*object, payload, endpoint);
    }
    const json::Value* message = object->find("message");
    const json::Value* detail = object->find("detail");
    const json::Value* code = object->find("code");
    // A message alone is not enough: {"message": "hi"} gives nothing, while {"message":
    // "Overloaded", "code": "503"} gives a server error 503. A text detail needs no code.
    const bool message_with_code =
        message != nullptr && message->is_string() && code != nullptr && !code->is_null();
    if (!says_error && !(detail != nullptr && detail->is_string()) && !message_with_code) return std::nullopt;
    return object_report(*object, payload, endpoint);
}

ProviderError error_event_error(std::string_view data, EndpointKind endpoint) {
    auto value = json::parse_value(data);
    // Data that is not JSON becomes the message itself, as a text value.
    if (!value) return reported_error(json::Value(data), endpoint);
    const json::Object* object = value->if_object();
    if (object == nullptr) return reported_error(*value, endpoint);
    if (const json::Value* error = error_member(*object)) return reported_error(*error, endpoint);
    // No test for error marks as in payload_error: the event has already said it is an error, so
    // an object without any is still reported.
    return object_report(*object, *value, endpoint);
}

}  // namespace providers
