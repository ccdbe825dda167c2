/*
 * Builds the error side of a MethodOutcome: the message and data are moved into a ProtocolError,
 * which is wrapped in a MethodError.
 */
#include "server/method_outcome.hpp"

#include "protocol/error_codes.hpp"

namespace server {

MethodOutcome invalid_params(std::string message) {
    return method_error(protocol::error_code::kInvalidParams, std::move(message));
}

MethodOutcome method_error(std::int32_t code, std::string message, std::optional<json::Value> data) {
    return std::unexpected(MethodError(protocol::ProtocolError{code, std::move(message), std::move(data)}));
}

MethodOutcome untraced_error(std::int32_t code, std::string message, std::optional<json::Value> data) {
    // The false clears `traced`, the one difference from method_error.
    return std::unexpected(MethodError(protocol::ProtocolError{code, std::move(message), std::move(data)}, false));
}

}  // namespace server
