#pragma once
// What a background skill operation sends to the main loop. Operations never
// write to standard output themselves: the loop writes their progress lines
// and their one final response, in the order the operation sent them.

#include <cstdint>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "protocol/message.hpp"

namespace protocol {

// A ready "skills/operation_progress" notification, written as it is.
struct SkillOperationProgress {
    ProtocolMessage message;
};

// The end of an operation: the response to the request that started it.
struct SkillOperationCompletion {
    std::string request_id;
    std::string operation_id;
    std::variant<json::Value, ProtocolError> outcome;  // result, or error
    std::uint8_t end_flag = 0;  // how the operation ended; kept in the finished history
};

using SkillOperationMessage = std::variant<SkillOperationProgress, SkillOperationCompletion>;

}  // namespace protocol
