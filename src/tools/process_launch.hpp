#pragma once
// What a supervised command leaves in the session journal around its start,
// so a later run of the agent can tell, after this one was killed, whether
// something it started may still be running.
//
// The intent is written before the process is created. The process is then
// created in a group of its own and held before it runs anything while its
// identity is written: the boot, the leader's pid and process group and its
// start time, which together name the process unambiguously. Only then may
// it run; if this agent dies first, the held process ends without running.
// So an intent without an identity is a command that never ran. The end is
// written once the whole group was verified gone (or nothing was started).
// A run that has an intent and no end is checked at the next start.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tools {

struct ProcessLaunchIntent {
    std::string command;  // the program and its arguments, for messages
    std::string cwd;      // the working folder as resolved
};

struct ProcessIdentity {
    std::string boot_id;  // empty when it could not be read
    pid_t pid = 0;
    pid_t process_group = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot; 0 when unread
};

class ProcessLaunchJournal {
public:
    virtual ~ProcessLaunchJournal() = default;
    // Records the intent and returns the launch's id; an error text when it
    // could not be recorded, and then nothing may be started.
    virtual std::expected<std::string, std::string> intend(const ProcessLaunchIntent& intent) = 0;
    // Records who was started, while the process is still held; an error
    // text when it could not be recorded, and then the process never runs.
    virtual std::expected<void, std::string> launched(std::string_view launch_id,
                                                      const ProcessIdentity& identity) = 0;
    // Records that nothing of the launch is left running.
    virtual void ended(std::string_view launch_id) = 0;
};

// The identity of a child just started in a process group of its own.
ProcessIdentity identify_started_process(pid_t pid);

}  // namespace tools
