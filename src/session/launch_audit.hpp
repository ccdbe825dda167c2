#pragma once
// After a stop: which commands started by an earlier run of the agent may
// still be running? Each supervised command leaves an intent, its identity
// and, once its whole process group was verified gone, an end in its
// session's journal (see launch_event in event_kinds.hpp). A launch without
// an end is checked against the system as it is now:
//
//   identity from another boot           nothing of it can run any more
//   no live member of its process group  gone (the leader may have exited
//   that started at or after the leader   while its group lived on; a group
//                                         id cannot be reused while any
//                                         member of the group is alive)
//   no identity, written before the      nothing of it can run any more
//   system booted
//   anything else                        may still be running
//
// Turns written before launches were recorded have no intents; in those,
// a command tool whose invocation never finished, or whose clean-up was not
// verified, counts as a launch without an identity.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/queue_rebuild.hpp"

namespace session {

struct RecordedIdentity {
    std::string boot_id;  // empty when the launch could not read it
    pid_t pid = 0;
    pid_t process_group = 0;
    std::uint64_t start_ticks = 0;
};

struct UnendedLaunch {
    std::string session_id;
    std::string turn_id;
    std::string launch_id;
    std::string command;
    std::uint64_t recorded_at_ms = 0;  // the journal time of the intent
    std::optional<RecordedIdentity> identity;
};

// The launches of these journals that have no end, in journal order.
std::vector<UnendedLaunch> unended_launches(std::span<const SessionJournal> journals);
// Whether unended_launches() reads events of this kind (and their
// payloads); a reader may leave every other event out. Every kind the
// replay looks at must be listed here.
bool read_by_launch_audit(std::string_view kind);

// The system as a start-up sees it; tests give a made-up one.
struct SystemView {
    std::optional<std::string> boot_id;
    std::optional<std::uint64_t> boot_time_unix_seconds;
    // The live members of a process group that started at or after a tick.
    std::function<std::vector<pid_t>(pid_t, std::uint64_t)> live_group_members;

    static SystemView current();
};

enum class LaunchVerdict : std::uint8_t {
    OtherBoot,         // started before the system last booted
    Gone,              // its group has no live member from that launch
    MayBeRunning,      // a member lives (see `live`)
    Unidentified,      // no identity, and from this boot: cannot be proven gone
};

struct LaunchCheck {
    UnendedLaunch launch;
    LaunchVerdict verdict = LaunchVerdict::Unidentified;
    std::vector<pid_t> live;
};

LaunchCheck check_launch(UnendedLaunch launch, const SystemView& system);

// True for the verdicts that prove nothing of the launch still runs.
bool launch_is_over(LaunchVerdict verdict);

// The word a resolution record carries for a verdict that proves the
// launch over: "other_boot" or "gone".
std::string_view resolution_reason(LaunchVerdict verdict);

}  // namespace session
