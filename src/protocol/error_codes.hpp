#pragma once
// Protocol error codes, signed 32-bit in the manner of JSON-RPC.

#include <cstdint>

namespace protocol::error_code {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;  // duplicate skill operation id
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;  // also an unsupported protocol version
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kTooManyOperations = -32000;
inline constexpr std::int32_t kQueueConflict = -32009;
// Turn admission refusals.
inline constexpr std::int32_t kContinuationBlocked = -32010;
inline constexpr std::int32_t kSessionRecoveryFailed = -32011;
inline constexpr std::int32_t kIdempotencyCollision = -32012;
inline constexpr std::int32_t kIdempotencyJournalUnavailable = -32013;
inline constexpr std::int32_t kAttachmentProcessingFailed = -32014;
inline constexpr std::int32_t kExecutionRecoveryRequired = -32015;

}  // namespace protocol::error_code
