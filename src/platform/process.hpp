#pragma once
// Child processes, thinly: starting a program in a process group of its own,
// reaping it, and signalling or probing its whole group.
//
// A child is forked and runs the program with execve, never through a
// shell: standard input on the null device, standard output and standard
// error on pipes, the signal mask cleared, SIGPIPE and every signal this
// process handles back to their default action, the scheduling policy this
// process started with (scheduling.hpp), and every descriptor above 2
// closed, so nothing of this process leaks into the program. The child
// can be held after it is created and before it runs anything (see
// spawn_held_in_new_group), so whoever starts it can first write down who
// it is. Exit is noticed through a pidfd that callers poll beside their own
// descriptors; the child is reaped by its own id, never with waitpid(-1),
// and no SIGCHLD handler is installed.
//
// Before the first child starts this process makes itself a child subreaper.
// Without it a background child whose parent already exited is handed to PID
// 1, and where that init does not reap (a container's) it stays a zombie in
// the group forever, so the group could never be proven gone. As a subreaper
// the orphans come back to us and reap_group_members collects them. An
// orphan that left its group (setsid) is out of that reach: every child is
// registered with its waiter (owned_children.hpp), and the orphans nobody
// waits for are collected by reap_unowned_children, after each supervised
// run and once a second.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/owned_children.hpp"
#include "platform/read_confinement.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// How a child ended, from its wait status.
struct ExitStatus {
    std::optional<int> code;    // 0-255 when it exited normally
    std::optional<int> signal;  // the signal that ended it otherwise
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SpawnRequest {
    // Looked up on PATH unless it contains a slash.
    std::string program;
    // argv[1...]; argv[0] is `program`.
    std::vector<std::string> args;
    std::filesystem::path cwd;
    // Complete "NAME=value" environment of the child.
    std::vector<std::string> environment;
    // What the child may read: with a ruleset, it restricts itself with it
    // before it runs the program; a child that cannot is not started, with
    // the kernel's error.
    ReadConfinement confinement;
    // When set, the child starts in this opened folder (fchdir) and `cwd`
    // is not used.
    int cwd_fd = -1;
};

// This process's environment with `overrides` added or replacing entries of
// the same name.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

class ChildProcess {
public:
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    // A child that was never reaped is killed with SIGKILL and reaped, within
    // a bounded wait. Only the child: its group is the caller's business.
    ~ChildProcess();

    // The child's id, which is also the id of its process group.
    [[nodiscard]] pid_t pid() const { return owner_.pid(); }

    // The read ends of the child's standard output and standard error; the
    // caller takes them.
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // Opens the pidfd that becomes readable when the child exits.
    std::expected<void, IoError> open_pidfd();
    [[nodiscard]] int pidfd() const { return pidfd_.get(); }

    // Collects the exit status if the child has ended, without blocking.
    // Once collected it is kept; an error (the child reaped elsewhere) is
    // returned as such.
    std::expected<std::optional<ExitStatus>, IoError> try_reap();
    // Waits up to `limit` for the exit status.
    std::expected<std::optional<ExitStatus>, IoError> reap_within(std::chrono::milliseconds limit);
    [[nodiscard]] const std::optional<ExitStatus>& status() const { return status_; }

    // Records a status collected by reap_group_members.
    void set_status(ExitStatus status) { status_ = status; }

    // SIGKILL to the child alone.
    void kill();

    // Whether the child still waits to be released (see
    // spawn_held_in_new_group).
    [[nodiscard]] bool held() const { return release_.valid(); }

    // Lets a held child go on to run the program, and waits until it has:
    // an error is the reason the program could not be started (a missing
    // program, a folder that vanished, no permission), and the child has
    // then ended. Nothing to do for a child that is not held.
    std::expected<void, IoError> release();

    // Lets go of a held child without releasing it: it ends at once without
    // running anything, exactly as it does when this process dies first.
    void abandon_hold();

private:
    friend std::expected<ChildProcess, IoError> spawn_held_in_new_group(const SpawnRequest& request);
    ChildProcess(OwnedChild owner, UniqueFd out, UniqueFd err, UniqueFd release, UniqueFd release_peer,
                 UniqueFd start_report)
        : owner_(std::move(owner)),
          stdout_(std::move(out)),
          stderr_(std::move(err)),
          release_(std::move(release)),
          release_peer_(std::move(release_peer)),
          start_report_(std::move(start_report)) {}

    // Registered from the spawn until this handle goes, so no reaper but
    // this handle's own ever takes the status.
    OwnedChild owner_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    // The writing end of the pipe the held child waits on, and our own copy
    // of its reading end, kept so that releasing a child that has already
    // ended never meets a pipe without readers.
    UniqueFd release_;
    UniqueFd release_peer_;
    // Where the child reports why it could not start the program: an errno
    // value, or the end of file when the program replaced it.
    UniqueFd start_report_;
    UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
};

// Creates the child in a new process group whose id is its own and holds it
// there: it has set up its working folder, descriptors and signals but runs
// nothing until release() is called. If this process lets go of it first
// (abandon_hold, or this process dies), it ends without running anything.
// While it is held its identity (pid, group, start time) is already final.
// The error is that of creating the pipes or the process, or, for a text
// holding a NUL byte, which could only reach the program cut short, EINVAL.
std::expected<ChildProcess, IoError> spawn_held_in_new_group(const SpawnRequest& request);

// Starts the program at once: spawn_held_in_new_group and release. The
// error is also that of starting the program.
std::expected<ChildProcess, IoError> spawn_in_new_group(const SpawnRequest& request);

// Sends `signal` to every member of the group. 0 on success, else the errno.
// Refuses (EINVAL) group ids below 2, so a bug can never signal every process
// this one may reach.
int signal_group(pid_t group, int signal);

// Signal 0 to the group: true while any member, a zombie included, is left
// (a probe refused with EPERM counts as a member).
bool group_has_members(pid_t group);

// Reaps every already ended child of this process in the group without
// blocking. A status of `leader` is handed to it rather than lost.
void reap_group_members(pid_t group, ChildProcess* leader);

}  // namespace platform
