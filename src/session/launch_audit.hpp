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
//   no identity, its intent "gated"      never started: its process was
//                                         held until the identity was
//                                         written, and ends unreleased
//   no identity, not gated (written by   judged by the processes now
//   a build that did not hold its        running: over when no process of
//   processes)                           this user that started since the
//                                         intent works in its folder or
//                                         below it
//   anything else                        may still be running
//
// Turns written before launches were recorded have no intents; in those,
// a command tool whose invocation never finished, or whose clean-up was not
// verified, counts as a launch without an identity that ran somewhere in
// the turn's workspace, from the turn's start on.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_identity.hpp"
#include "session/kept_record.hpp"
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
    // The journal time of the intent; for a command of a turn from before
    // launches were recorded, of the turn's start.
    std::uint64_t recorded_at_ms = 0;
    std::optional<RecordedIdentity> identity;
    // The intent says its process was held until the identity was written.
    bool gated = false;
    // Where the command ran (it may have worked below it too): the intent's
    // working folder; for an intent that names none, or a command of a
    // turn from before launches were recorded, the turn's workspace root
    // when the journal names it (its queued prompt does), else empty.
    std::string folder;
};

// The launches of these journals that have no end, in journal order.
std::vector<UnendedLaunch> unended_launches(std::span<const SessionJournal> journals);

// The same replay fed one record at a time, as it is read: records of one
// session in journal order.
class LaunchAudit {
public:
    void replay(const SessionJournal& journal);
    void add(std::string_view session_id, const RecordHead& head, const json::Value& payload);
    void add(std::string_view session_id, const RecordHead& head, const PayloadMembers& payload);
    // The launches without an end, in the order of their intents.
    std::vector<UnendedLaunch> finish() &&;

private:
    using Key = std::tuple<std::string, std::string, std::string>;  // session, turn, launch id
    struct Open {
        UnendedLaunch launch;
        std::uint64_t order = 0;
    };
    // What the replay knows of a turn.
    struct TurnFacts {
        // Its start declared that its launches are recorded.
        bool tracked = false;
        std::optional<std::uint64_t> started_at;
        // The workspace root its queued prompt names.
        std::optional<std::string> workspace_root;
    };
    struct CurrentTurn {
        std::pair<std::string, std::string> key;
        TurnFacts* facts = nullptr;
    };

    template <class Payload>
    void apply(std::string_view session_id, std::string_view turn_id, const RecordHead& head, const Payload& payload);
    const CurrentTurn& current_turn(std::string_view session_id, std::string_view turn_id);
    void open(UnendedLaunch launch);
    void open_legacy(const CurrentTurn& turn, std::string launch_id, std::string command, std::uint64_t at);
    void close(std::string_view session_id, std::string_view turn_id, std::string_view launch_id);

    std::map<Key, Open> launches_;
    // By session, then turn: a session's id is held once, not once a turn.
    std::map<std::string, std::map<std::string, TurnFacts, std::less<>>, std::less<>> turns_;
    CurrentTurn current_;
    std::uint64_t next_ = 0;
};
// Whether unended_launches() reads events of this kind (and their
// payloads); a reader may leave every other event out. Every kind the
// replay looks at must be listed here.
bool read_by_launch_audit(std::string_view kind);
// Whether unended_launches() reads a payload member of this key, at the top
// of the payload, for any kind; a reader may leave every other member out.
bool member_read_by_launch_audit(std::string_view key);

// The system as a start-up sees it; tests give a made-up one. Every member
// is set.
struct SystemView {
    std::optional<std::string> boot_id;
    std::optional<std::uint64_t> boot_time_unix_seconds;
    // The live members of a process group that started at or after a tick.
    std::function<std::vector<pid_t>(pid_t, std::uint64_t)> live_group_members;
    // The processes of this user, but this agent and its ancestors, that
    // started at or after a time (Unix milliseconds) and work in a folder
    // (platform::processes_working_in).
    std::function<std::vector<pid_t>(const platform::FolderScope&, std::uint64_t)> processes_working_in;

    static SystemView current();
};

enum class LaunchVerdict : std::uint8_t {
    OtherBoot,     // started before the system last booted
    Gone,          // its group has no live member from that launch
    NeverStarted,  // held for an identity that was never written: never ran
    NoneAtWork,    // no identity; no process that could be it works where it ran
    MayBeRunning,  // a member of its group lives (see `live`)
    MayBeAtWork,   // no identity; processes that could be it work where it ran (see `live`)
};

struct LaunchCheck {
    UnendedLaunch launch;
    LaunchVerdict verdict = LaunchVerdict::MayBeRunning;
    // The processes that keep it from being over.
    std::vector<pid_t> live;
    // For MayBeAtWork and NoneAtWork, where was looked: empty for every
    // folder (nothing tells where the command ran).
    platform::FolderScope scope;
};

// `default_workspace` is the workspace root `initialize` named (empty when
// none): a command whose journal names no folder for it ran there, unless
// its turn gave another, which the journal cannot tell.
LaunchCheck check_launch(UnendedLaunch launch, const SystemView& system, std::string_view default_workspace = {});

// True for the verdicts that prove nothing of the launch still runs.
bool launch_is_over(LaunchVerdict verdict);

// The word a resolution record carries for a verdict that proves the
// launch over: "other_boot", "gone", "never_started" or
// "no_process_at_work".
std::string_view resolution_reason(LaunchVerdict verdict);

}  // namespace session
