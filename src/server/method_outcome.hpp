#pragma once
// What a method body answers, and the few ways of building a refusal. The
// handlers of every method and the dispatcher above them share these; the
// dispatcher turns an outcome into the one response of a request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "json/value.hpp"
#include "protocol/message.hpp"

namespace server {

// A method's error, and whether its answer gets the response trace line.
// A few refusals are answered without it (the request line is traced
// anyway).
struct MethodError {
    MethodError(protocol::ProtocolError e, bool with_trace = true)  // NOLINT: implicit on purpose
        : error(std::move(e)), traced(with_trace) {}

    protocol::ProtocolError error;
    bool traced = true;
};

// What a method produces: a result, or an error.
using MethodOutcome = std::expected<json::Value, MethodError>;

// What a method produces whose body writes its whole answer line itself
// (ServerState::output), for a result too large to hold in memory: that
// the line is written, or the error to answer with instead, known before
// the line's first byte. Its success gets the response trace line and
// nothing else.
struct AnswerWritten {};
using StreamedOutcome = std::expected<AnswerWritten, MethodError>;

// A refusal of parameters: -32602 with the given message and no data.
MethodOutcome invalid_params(std::string message);

// An error with the given code, message and optional data.
MethodOutcome method_error(std::int32_t code, std::string message, std::optional<json::Value> data = std::nullopt);

// The same, answered without the response trace line.
MethodOutcome untraced_error(std::int32_t code, std::string message,
                             std::optional<json::Value> data = std::nullopt);

}  // namespace server
