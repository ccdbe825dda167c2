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

namespace session::steer_event {

// A steering instruction accepted for a running turn, taken in by it, or
// not delivered to it; each payload names its "steer_id".
inline constexpr std::string_view kAccepted = "steer_accepted";
inline constexpr std::string_view kApplied = "steer_applied";
inline constexpr std::string_view kDeliveryFailed = "steer_delivery_failed";

inline bool is_steering(std::string_view kind) {
    return kind == kAccepted || kind == kApplied || kind == kDeliveryFailed;
}

}  // namespace session::steer_event

namespace session::launch_event {

// Around each supervised command: the intent before its process exists
// ("gated": true, the process is held until its identity is written), the
// process's identity before it runs anything, and its end once its whole
// group was verified gone. A start-up that finds a launch without an end,
// and proves nothing of it can still run, closes it with `kResolved` and a
// `reason`: "other_boot", "gone", "never_started" or "no_process_at_work".
inline constexpr std::string_view kIntended = "process_launch_intended";
inline constexpr std::string_view kLaunched = "process_launched";
inline constexpr std::string_view kEnded = "process_launch_ended";
inline constexpr std::string_view kResolved = "process_launch_resolved";

}  // namespace session::launch_event

namespace session::mutation_event {

// Written before a call of a tool that may change the workspace begins its
// work, when the tool leaves no launch intent of its own: payload
// {"tool_call_id", "tool_name"}. Its telemetry may come only after the
// change, so a turn cut off in between still shows that it may have acted.
inline constexpr std::string_view kIntended = "mutating_tool_intended";

}  // namespace session::mutation_event
