#pragma once
// The journal's turn lifecycle event kinds, spelt once for every reader of
// journals (recovery, queue rebuild, audit, report).

#include <string_view>

namespace session::turn_event {

inline constexpr std::string_view kStarted = "turn_started";
inline constexpr std::string_view kStartRejected = "turn_start_rejected";
inline constexpr std::string_view kCompleted = "turn_completed";
inline constexpr std::string_view kFailed = "turn_failed";
inline constexpr std::string_view kCancelled = "turn_cancelled";
inline constexpr std::string_view kInterrupted = "turn_interrupted";
inline constexpr std::string_view kCommandCleanup = "command_cleanup";

}  // namespace session::turn_event
