#pragma once
// Telling a process apart from a later one that reuses its id, across a
// restart of this program: the boot it ran in, and its start time in clock
// ticks after that boot. A pid alone can name an unrelated process once the
// first one is gone; the pair (boot, start time) cannot.
//
// Everything here reads /proc; a reading that fails is reported as absent,
// and the caller decides what an unknown answer means.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// This boot's id (/proc/sys/kernel/random/boot_id) without its line end.
std::optional<std::string> current_boot_id();

// When the system booted, in Unix seconds ("btime" of /proc/stat).
std::optional<std::uint64_t> boot_time_unix_seconds();

// The fields of /proc/<pid>/stat that identify a process.
struct ProcessStat {
    char state = '?';             // 'R', 'S', 'Z', ...
    pid_t parent = 0;
    pid_t process_group = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot
};

// Reads /proc/<pid>/stat; absent when the process is gone or the text does
// not parse.
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Parses the text of a /proc/<pid>/stat file. The command name may hold
// spaces and parentheses, so the fields are counted after its last ')'.
std::optional<ProcessStat> parse_process_stat(const std::string& text);

// The children of this process: the ids in the children lists of all its
// threads (a child belongs to the thread that started or adopted it). A
// list that cannot be read is skipped.
std::vector<pid_t> children_of_this_process();

// Every process in `process_group` that has not ended (zombies do not
// count) and started at or after `since_ticks`: what may be left of a group
// whose leader started then. The leader may have exited while its group
// lives on.
std::vector<pid_t> live_group_members_since(pid_t process_group, std::uint64_t since_ticks);

// Where processes_working_in looks.
struct FolderScope {
    // Empty: every folder.
    std::string folder;
    // The folder and every folder below it; otherwise the folder alone.
    bool and_below = false;
};

// The processes that may be doing work in a folder now, for a command whose
// process was never identified: every process that has not ended, has this
// process's real user id, is neither this process nor one of its ancestors,
// started at or after `since_unix_ms` (by its start time in ticks after the
// boot; every process when the boot time cannot be read), and whose working
// folder is in `scope`. Folders are compared by device and inode, climbing
// from the working folder for a scope that takes the folders below; by path
// where that cannot decide (the scope's folder is gone, or the working
// folder was deleted and shows as "... (deleted)"). A process whose working
// folder cannot be read (another user's effective id, a process that made
// itself undumpable, like sudo or ssh) counts: it could be the command.
std::vector<pid_t> processes_working_in(const FolderScope& scope, std::uint64_t since_unix_ms);

}  // namespace platform
