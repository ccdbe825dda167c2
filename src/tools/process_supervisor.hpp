#pragma once
// Runs one external program for a tool call and makes sure, within bounded
// waits, that its process group does not outlive the call.
//
// The program starts in a process group of its own (see platform/process),
// and runs nothing until the caller has seen its process (before_start).
// Its two output streams are captured up to a cap each, keeping the
// beginning and the end. Its exit is raced against the call's cancellation
// and a time limit, checked in that order on every wake-up, so a pending
// cancellation beats an exit and an exit beats the time limit. Afterwards
// whatever is left of the group is terminated (SIGTERM, a grace period,
// SIGKILL) and the run reports whether the group was verified gone.
//
// Everything runs on the calling thread: one poll() over both pipes, the
// child's pidfd and a wake-up descriptor that the stop token signals.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_confinement.hpp"
#include "records/enums.hpp"

namespace tools {

// What a CappedOutput becomes when its stream has ended.
struct CapturedText {
    std::string text;  // valid UTF-8
    bool truncated = false;
    std::uint64_t original_bytes = 0;
    friend bool operator==(const CapturedText&, const CapturedText&) = default;
};

// The capture of one output stream with a cap of N bytes: the first N/2
// bytes (rounded down) and the most recent N - N/2 after them. Every byte is
// counted, kept or not. Memory grows with what is kept, never beyond the cap.
class CappedOutput {
public:
    explicit CappedOutput(std::uint64_t cap);

    void append(std::span<const char> bytes);
    [[nodiscard]] std::uint64_t total() const { return total_; }

    // Within the cap: everything, invalid UTF-8 replaced by U+FFFD. Beyond it:
    // the valid UTF-8 prefix of the head, the omission marker with the count
    // of bytes not shown, and the tail from its first offset at which the
    // rest is valid UTF-8.
    CapturedText into_captured_text() &&;

private:
    std::uint64_t head_cap_;
    std::uint64_t tail_cap_;
    std::string head_;
    std::string tail_;  // a ring once it holds tail_cap_ bytes
    std::size_t tail_start_ = 0;
    std::uint64_t total_ = 0;
};

// The text form of a clean-up state in messages and logs: "Verified",
// "Incomplete", "Unknown" (the JSON form is lower case).
std::string_view cleanup_state_text(records::ProcessCleanupState state);

// The fixed sentence reported with each clean-up state.
std::string_view cleanup_state_detail(records::ProcessCleanupState state);

// One program to run, already checked by the caller.
struct SupervisedCommand {
    std::string program;  // looked up on PATH unless it contains a slash
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;  // added to or replacing this process's
    std::chrono::milliseconds timeout{0};
    std::uint64_t stdout_cap = 0;
    std::uint64_t stderr_cap = 0;
    // When set, the program starts in this opened folder and `cwd` only
    // names it; the caller keeps the descriptor open until the run ends.
    int cwd_fd = -1;
    // Called on the calling thread once the program's process exists in its
    // own group, with its pid (also the group's id), before it runs
    // anything. An error keeps it from ever running: the process is killed
    // and the run fails to spawn with the error's text.
    std::function<std::expected<void, std::string>(pid_t)> before_start;
    // What the program may read (platform::SpawnRequest).
    platform::ReadConfinement confinement;
};

struct SupervisedRun {
    records::ProcessEndCause cause = records::ProcessEndCause::Failed;
    records::ProcessCleanupState state = records::ProcessCleanupState::Unknown;
    // The exit status when the program exited normally; absent after a
    // signal and for any cause other than Completed.
    std::optional<int> exit_code;
    CapturedText stdout_text;
    CapturedText stderr_text;
};

enum class SupervisionErrorKind : std::uint8_t {
    // The program never started; nothing needs cleaning up.
    SpawnFailed,
    // It started but could not be watched; it was killed, and its group's
    // fate is unknown.
    SetupFailed,
};

struct SupervisionError {
    SupervisionErrorKind kind = SupervisionErrorKind::SpawnFailed;
    std::string detail;  // the system's error text
};

// The longest waits of the clean-up, fixed.
inline constexpr std::chrono::milliseconds kTerminateGrace{500};
inline constexpr std::chrono::milliseconds kKillWait{2000};
inline constexpr std::chrono::milliseconds kReapWait{2000};
inline constexpr std::chrono::milliseconds kDrainWait{2000};
inline constexpr std::chrono::milliseconds kProbeInterval{25};
inline constexpr std::size_t kReadSize = 8192;

// Runs the program to its end or until `cancel` or the time limit stops it,
// then cleans up its group. A cancellation requested before the call starts
// stops the program at once.
std::expected<SupervisedRun, SupervisionError> supervise_process(const SupervisedCommand& command,
                                                                 std::stop_token cancel);

}  // namespace tools
