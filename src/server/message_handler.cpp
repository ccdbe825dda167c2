/*
 * Two checks stand between a message and the dispatcher: the version first, then the kind of
 * payload. A wrong version is refused whatever the payload holds; with the right one a request is
 * moved into handle_request, whose answer is returned as it comes.
 */
#include "server/message_handler.hpp"

#include <string>
#include <utility>

#include "protocol/error_codes.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"

namespace server {

std::optional<protocol::ProtocolMessage> refuse_unsupported_version(const protocol::ProtocolMessage& message) {
    // Byte for byte: no trimming, no numeric reading ("0.10" is another version).
    if (message.version == protocol::kProtocolVersion) return std::nullopt;
    // Null for a payload that is no request: the refusal then has no id of its own to carry.
    const auto* request = std::get_if<protocol::ProtocolRequest>(&message.payload);
    std::string text = "Unsupported protocol version: " + message.version + ". Expected: ";
    text += protocol::kProtocolVersion;
    return protocol::make_protocol_response(
        request != nullptr ? request->id : std::string("unknown"), std::nullopt,
        protocol::ProtocolError{protocol::error_code::kInvalidParams, std::move(text), std::nullopt});
}

std::optional<protocol::ProtocolMessage> handle_protocol_message(ServerState& state, protocol::ProtocolMessage message) {
    if (auto refusal = refuse_unsupported_version(message)) return refusal;
    auto* request = std::get_if<protocol::ProtocolRequest>(&message.payload);
    if (request == nullptr) return std::nullopt;
    return handle_request(state, std::move(*request));
}

}  // namespace server
