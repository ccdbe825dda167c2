#include "tools/process_supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "json/utf8.hpp"
#include "platform/owned_children.hpp"
#include "platform/process.hpp"
#include "platform/read_all.hpp"
#include "platform/unique_fd.hpp"


namespace tools {
namespace {

using records::ProcessCleanupState;
using records::ProcessEndCause;
using Clock = std::chrono::steady_clock;

// Decodes the character at `pos` and moves past it; false (moving one byte)
// when the bytes there are invalid or cut off. A real U+FFFD takes three
// bytes, so a one-byte step to U+FFFD can only be an invalid byte.
bool next_valid(std::string_view s, std::size_t& pos) {
    const std::size_t before = pos;
    return json::next_code_point(s, pos) != 0xFFFD || pos - before != 1;
}

// Bytes from the start up to the first invalid or incomplete sequence.
std::size_t valid_prefix_length(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t before = pos;
        if (!next_valid(s, pos)) return before;
    }
    return pos;
}

// The smallest offset from which the rest is valid UTF-8. Decoding from the
// start falls into step with every character boundary after an invalid
// byte, so the offset just past the last invalid byte is that smallest one.
std::size_t valid_suffix_start(std::string_view s) {
    std::size_t pos = 0;
    std::size_t start = 0;
    while (pos < s.size()) {
        if (!next_valid(s, pos)) start = pos;
    }
    return start;
}

// Both output pipes with their captures. The collector reads whichever pipe
// is ready; a pipe is closed at its end or at a read error.
class OutputCollector {
public:
    OutputCollector(platform::UniqueFd out, std::uint64_t out_cap, platform::UniqueFd err, std::uint64_t err_cap)
        : streams_{Stream{std::move(out), CappedOutput(out_cap)}, Stream{std::move(err), CappedOutput(err_cap)}} {}

    [[nodiscard]] bool finished() const {
        return std::ranges::none_of(streams_, [](const Stream& s) { return s.fd.valid(); });
    }

    // Adds the open pipes to a poll set and remembers where they went.
    void add_to(std::vector<pollfd>& fds) {
        for (auto& s : streams_) {
            s.slot = -1;
            if (!s.fd) continue;
            s.slot = static_cast<int>(fds.size());
            fds.push_back(pollfd{s.fd.get(), POLLIN, 0});
        }
    }

    // One read from every pipe the poll found ready.
    void read_ready(const std::vector<pollfd>& fds) {
        for (auto& s : streams_) {
            if (s.slot < 0 || !s.fd) continue;
            if (fds[static_cast<std::size_t>(s.slot)].revents != 0) read_once(s);
        }
    }

    // Keeps reading for `duration`: the clean-up's pauses drain the pipes,
    // so a member blocked on a full pipe can go on to its end.
    void pump_for(std::chrono::milliseconds duration) { (void)pump_until(Clock::now() + duration, false); }

    // Reads until both pipes ended or the deadline passed; true when ended.
    bool drain_until(Clock::time_point deadline) { return pump_until(deadline, true); }

    CapturedText take_stdout() { return std::move(streams_[0].capture).into_captured_text(); }
    CapturedText take_stderr() { return std::move(streams_[1].capture).into_captured_text(); }

private:
    struct Stream {
        platform::UniqueFd fd;
        CappedOutput capture;
        int slot = -1;
    };

    static void read_once(Stream& s) {
        std::array<char, kReadSize> buffer;
        const auto n = platform::read_some(s.fd.get(), buffer.data(), buffer.size());
        if (n && *n > 0) {
            s.capture.append(std::span<const char>(buffer.data(), *n));
        } else if (n || n.error().code != EAGAIN) {
            s.fd.reset();
        }

    }

    bool pump_until(Clock::time_point deadline, bool stop_when_finished) {
        std::vector<pollfd> fds;
        while (true) {
            if (stop_when_finished && finished()) return true;
            const auto now = Clock::now();
            if (now >= deadline) return finished();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            fds.clear();
            add_to(fds);
            if (fds.empty()) {
                std::this_thread::sleep_for(left);
                continue;
            }
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
            if (ready > 0) read_ready(fds);
        }
    }

    std::array<Stream, 2> streams_;
};

// The clean-up of one run's process group.
class GroupCleanup {
public:
    GroupCleanup(pid_t group, platform::ChildProcess& child, OutputCollector& output)
        : group_(group), child_(child), output_(output) {}

    // After the program exited by itself: anything it left in its group is
    // asked to stop, then killed.
    ProcessCleanupState sweep() {
        if (gone()) return ProcessCleanupState::Verified;
        if (!signalled(SIGTERM)) return ProcessCleanupState::Unknown;
        if (wait_for_group_exit(kTerminateGrace, false)) return ProcessCleanupState::Verified;
        if (!signalled(SIGKILL)) return ProcessCleanupState::Unknown;
        return wait_for_group_exit(kKillWait, false) ? ProcessCleanupState::Verified : ProcessCleanupState::Incomplete;
    }

    // After a time-out, a cancellation or a failed wait: the whole group,
    // program included, is stopped and the program reaped.
    ProcessCleanupState terminate_process_group() {
        if (!signalled(SIGTERM)) return ProcessCleanupState::Unknown;
        if (wait_for_group_exit(kTerminateGrace, true)) {
            return reap_child() ? ProcessCleanupState::Verified : ProcessCleanupState::Unknown;
        }
        if (!signalled(SIGKILL)) return ProcessCleanupState::Unknown;
        const bool gone_after_kill = wait_for_group_exit(kKillWait, true);
        const bool reaped = reap_child();
        if (!gone_after_kill) return ProcessCleanupState::Incomplete;
        return reaped ? ProcessCleanupState::Verified : ProcessCleanupState::Unknown;
    }

private:
    // A group that has vanished makes the signal fail with ESRCH, which is
    // no failure here.
    bool signalled(int signal) {
        const int rc = platform::signal_group(group_, signal);
        return rc == 0 || rc == ESRCH;
    }

    // Members that already ended are reaped first: a zombie still counts as
    // a member of its group.
    bool gone() {
        platform::reap_group_members(group_, &child_);
        return !platform::group_has_members(group_);
    }

    bool wait_for_group_exit(std::chrono::milliseconds limit, bool reap_leader) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            if (reap_leader) (void)child_.try_reap();
            if (gone()) return true;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            output_.pump_for(std::min(kProbeInterval, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
        }
    }

    bool reap_child() {
        auto status = child_.reap_within(kReapWait);
        return status && status->has_value();
    }

    pid_t group_;
    platform::ChildProcess& child_;
    OutputCollector& output_;
};

enum class WaitOutcome : std::uint8_t { Exited, Cancelled, TimedOut, WaitFailed };

// The exit race: cancellation, then exit, then the time limit, on every
// wake-up; the pipes are read meanwhile.
WaitOutcome race_exit(platform::ChildProcess& child, OutputCollector& output, const std::stop_token& cancel,
                      int wake_fd, Clock::time_point deadline) {
    std::vector<pollfd> fds;
    while (true) {
        if (cancel.stop_requested()) return WaitOutcome::Cancelled;
        auto reaped = child.try_reap();
        if (!reaped) return WaitOutcome::WaitFailed;
        if (reaped->has_value()) return WaitOutcome::Exited;
        const auto now = Clock::now();
        if (now >= deadline) return WaitOutcome::TimedOut;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        fds.clear();
        output.add_to(fds);
        fds.push_back(pollfd{child.pidfd(), POLLIN, 0});
        fds.push_back(pollfd{wake_fd, POLLIN, 0});
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready < 0 && errno != EINTR) return WaitOutcome::WaitFailed;
        if (ready > 0) output.read_ready(fds);
    }
}

}  // namespace

CappedOutput::CappedOutput(std::uint64_t cap) : head_cap_(cap / 2), tail_cap_(cap - cap / 2) {}

void CappedOutput::append(std::span<const char> bytes) {
    total_ += bytes.size();
    if (head_.size() < head_cap_) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), head_cap_ - head_.size()));
        head_.append(bytes.data(), take);
        bytes = bytes.subspan(take);
    }
    if (bytes.empty() || tail_cap_ == 0) return;
    // The tail never grows past its cap, so tail_cap_ fits in size_t
    // whenever it is reached.
    if (bytes.size() >= tail_cap_) {
        const auto keep = static_cast<std::size_t>(tail_cap_);
        tail_.assign(bytes.data() + bytes.size() - keep, keep);
        tail_start_ = 0;
        return;
    }
    if (tail_.size() < tail_cap_) {
        const auto fill = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), tail_cap_ - tail_.size()));
        tail_.append(bytes.data(), fill);
        bytes = bytes.subspan(fill);
    }
    while (!bytes.empty()) {
        const auto chunk = std::min(bytes.size(), tail_.size() - tail_start_);
        std::memcpy(tail_.data() + tail_start_, bytes.data(), chunk);
        tail_start_ = (tail_start_ + chunk) % tail_.size();
        bytes = bytes.subspan(chunk);
    }
}

CapturedText CappedOutput::into_captured_text() && {
    std::string tail = tail_.substr(tail_start_) + tail_.substr(0, tail_start_);
    CapturedText out;
    out.original_bytes = total_;
    if (total_ <= head_cap_ + tail_cap_) {
        out.text = json::to_utf8_lossy(head_ + tail);
        return out;
    }
    const auto head_part = std::string_view(head_).substr(0, valid_prefix_length(head_));
    const auto tail_part = std::string_view(tail).substr(valid_suffix_start(tail));
    const std::uint64_t shown = head_part.size() + tail_part.size();
    const std::uint64_t omitted = total_ > shown ? total_ - shown : 0;
    out.text.reserve(head_part.size() + tail_part.size() + 64);
    out.text.append(head_part);
    out.text.append("\n\n... [omitted ");
    out.text.append(std::to_string(omitted));
    out.text.append(" bytes of output] ...\n\n");
    out.text.append(tail_part);
    out.truncated = true;
    return out;
}

std::string_view cleanup_state_text(ProcessCleanupState state) {
    switch (state) {
        case ProcessCleanupState::Verified: return "Verified";
        case ProcessCleanupState::Incomplete: return "Incomplete";
        case ProcessCleanupState::Unknown: return "Unknown";
    }
    return "Unknown";
}

std::string_view cleanup_state_detail(ProcessCleanupState state) {
    switch (state) {
        case ProcessCleanupState::Verified: return "supervised process boundary exited";
        case ProcessCleanupState::Incomplete: return "process boundary remained active after bounded termination";
        case ProcessCleanupState::Unknown: return "process cleanup could not be verified";
    }
    return "process cleanup could not be verified";
}

std::expected<SupervisedRun, SupervisionError> supervise_process(const SupervisedCommand& command,
                                                                 std::stop_token cancel) {
    const auto spawn_failed = [](std::string detail) {
        return std::unexpected(SupervisionError{SupervisionErrorKind::SpawnFailed, std::move(detail)});
    };
    auto spawned = platform::spawn_held_in_new_group(platform::SpawnRequest{
        command.program, command.args, command.cwd, platform::environment_with(command.env), command.confinement,
        command.cwd_fd});
    if (!spawned) return spawn_failed(spawned.error().to_string());
    platform::ChildProcess& child = *spawned;
    if (command.before_start) {
        if (auto cleared = command.before_start(child.pid()); !cleared) {
            // Still held, alone in its group: nothing of the program ran.
            (void)platform::signal_group(child.pid(), SIGKILL);
            child.abandon_hold();
            (void)child.reap_within(kReapWait);
            return spawn_failed(std::move(cleared.error()));
        }
    }
    if (auto released = child.release(); !released) return spawn_failed(released.error().to_string());
    const auto deadline = Clock::now() + command.timeout;

    const auto setup_failed = [&](const platform::IoError& error) {
        child.kill();
        (void)child.reap_within(kReapWait);
        return std::unexpected(SupervisionError{SupervisionErrorKind::SetupFailed, error.to_string()});
    };
    if (auto opened = child.open_pidfd(); !opened) return setup_failed(opened.error());
    platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return setup_failed(platform::last_io_error());
    const std::stop_callback on_cancel(cancel, [fd = wake.get()] {
        const std::uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
    });

    const pid_t group = child.pid();
    OutputCollector output(std::move(child.stdout_pipe()), command.stdout_cap, std::move(child.stderr_pipe()),
                           command.stderr_cap);
    const WaitOutcome outcome = race_exit(child, output, cancel, wake.get(), deadline);

    SupervisedRun run;
    GroupCleanup cleanup(group, child, output);
    if (outcome == WaitOutcome::Exited) {
        run.cause = ProcessEndCause::Completed;
        run.exit_code = child.status()->code;
        run.state = cleanup.sweep();
    } else {
        run.cause = outcome == WaitOutcome::Cancelled  ? ProcessEndCause::Cancelled
                    : outcome == WaitOutcome::TimedOut ? ProcessEndCause::Timeout
                                                       : ProcessEndCause::Failed;
        run.state = cleanup.terminate_process_group();
    }

    if (output.drain_until(Clock::now() + kDrainWait)) {
        run.stdout_text = output.take_stdout();
        run.stderr_text = output.take_stderr();
    } else {
        // Something outside the group still holds the pipes open.
        run.state = ProcessCleanupState::Unknown;
    }
    // Whatever the program left outside its group and has ended since is
    // ours to collect now.
    platform::reap_unowned_children();
    return run;
}

}  // namespace tools
