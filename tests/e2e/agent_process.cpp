/*
 * Runs a child process on three pipes and collects what it prints. spawn hands the parent's pipe
 * ends and the pid to an AgentProcess, which owns them until release. Output passes through pump
 * into out_ and err_, where the waiting methods look for it; drain_stderr takes pump's place when
 * standard output has to stay unread. A descriptor of -1 means closed or ended throughout.
 * wait_exit and kill both reap the child and record the result in status_, which stops later calls
 * from signalling a pid the system may have given to another process.
 */
#include "e2e/agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A test writing to a child that already exited must get EPIPE, not be
// killed by SIGPIPE halfway through a test run.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second close harmless, and poll skips entries with a negative descriptor.
    fd = -1;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, since poll would take a negative number as "wait forever". With
    // 90 s left the result is 60000, so a poll can time out before the deadline and callers have
    // to check the clock themselves.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Exit status 3 gives code 3 and signal 0; death by SIGKILL gives no code and signal 9.
ExitStatus decode(int raw) {
    if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), 0};
    return ExitStatus{std::nullopt, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

std::vector<std::string> merged_environment(const std::vector<EnvOverride>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : overrides) {
        // The "=" keeps an override of HOME from also removing a variable such as HOMEDIR.
        // Overrides apply in order, so the last one for a name wins.
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

// The result points into `texts`, which must outlive it and stay unchanged. The closing null is
// how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::filesystem::path agent_path() { return VEZ_AGENT_PATH; }

std::vector<EnvOverride> isolated_environment(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "tmp");
    return {
        {"HOME", (root / "home").string()},
        {"TMPDIR", (root / "tmp").string()},
        {"NO_COLOR", std::nullopt},
    };
}

std::expected<AgentProcess, std::string> AgentProcess::spawn(const SpawnOptions& options) {
    ignore_sigpipe_once();

    // Starting at -1 lets the failure path close all six ends even when a later pipe was never
    // made.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec everywhere: the child keeps only the three ends that
    // are duplicated onto 0, 1 and 2.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        // Taken before the closes below, which may overwrite errno.
        const std::string message = errno_text("pipe2");
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return std::unexpected(message);
    }
    // Closed before the child exists, so even its earliest write finds no reader. stdout_fd_ then
    // starts at -1 and counts as an ended stream.
    if (options.stdout_closed) close_fd(out[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!options.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    }

    // The child starts as a front end would start it: no blocked signals and
    // SIGPIPE at its default, whatever this test process changed.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // An ignored signal stays ignored across exec, so without the reset the SIG_IGN from
    // ignore_sigpipe_once would reach the child. The mask and the default set take effect only
    // through these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_texts;
    argv_texts.push_back(options.executable.string());
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_texts = merged_environment(options.env);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv_texts[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    // The parent must drop its copies of the child's ends: while it held a write end, reading the
    // outputs would never reach end of file and finish would run into its timeout.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        // posix_spawn returns the error number instead of setting errno.
        return std::unexpected("posix_spawn " + argv_texts[0] + ": " + std::strerror(rc));
    }

    // Writes must not block while the child is itself blocked writing
    // output nobody reads; write_stdin drains the outputs as it goes.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);

    AgentProcess p;
    p.pid_ = pid;
    p.stdin_fd_ = in[1];
    p.stdout_fd_ = out[0];
    p.stderr_fd_ = err[0];
    return p;
}

// The members begin at their defaults, so the release inside the assignment finds nothing to close
// or kill.
AgentProcess::AgentProcess(AgentProcess&& other) noexcept { *this = std::move(other); }

AgentProcess& AgentProcess::operator=(AgentProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its pid is overwritten; the exchanges
        // then leave `other` with nothing for its destructor to release.
        release();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        status_ = std::exchange(other.status_, std::nullopt);
        cpu_seconds_ = std::exchange(other.cpu_seconds_, 0.0);
    }
    return *this;
}

AgentProcess::~AgentProcess() { release(); }

void AgentProcess::release() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    kill();
    // Cleared last, because kill needs the pid.
    pid_ = -1;
}

bool AgentProcess::write_stdin(std::string_view data) {
    // One limit for the whole call, however many waits it takes.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (!data.empty()) {
        if (stdin_fd_ < 0) return false;
        const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
        if (n > 0) {
            // A non-blocking write may take only part: of 100,000 bytes, an empty 65,536-byte pipe
            // accepts 65,536 and the loop goes on with 34,464.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;

        // The pipe is full: wait until it drains, reading the child's output
        // meanwhile so the child can make progress.
        pollfd fds[3] = {{stdin_fd_, POLLOUT, 0}, {stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 3, remaining_ms(deadline));
        if (ready == 0) return false;
        if (ready < 0 && errno != EINTR) return false;
        // A deadline of now makes pump take what is already there without waiting.
        if ((fds[1].revents | fds[2].revents) != 0) pump(Clock::now());
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    }
    return true;
}

void AgentProcess::close_stdin() { close_fd(stdin_fd_); }

// One call does at most one read per stream. True means that a stream had something to report,
// which may be just its end, so callers check their own condition again.
bool AgentProcess::pump(Clock::time_point deadline) {
    for (;;) {
        if (stdout_fd_ < 0 && stderr_fd_ < 0) return false;
        pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) return false;

        // The references reach the members themselves, so closing a stream here also marks it as
        // ended for the other methods.
        const struct {
            int& fd;
            std::string& sink;
            short revents;
        } streams[2] = {{stdout_fd_, out_, fds[0].revents}, {stderr_fd_, err_, fds[1].revents}};
        for (const auto& s : streams) {
            // A hang-up counts as well as data: reads continue over later calls until the pipe is
            // empty and read returns 0.
            if (s.fd < 0 || s.revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
            if (n > 0) {
                s.sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_fd(s.fd);
            }
        }
        return true;
    }
}

std::optional<std::string> AgentProcess::read_stdout_line(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    // A line of hundreds of megabytes comes in many reads: each looks for
    // its end only in what it added.
    std::size_t searched = 0;
    for (;;) {
        // From "ab\ncd" this returns "ab" and leaves "cd" in out_ for the next call.
        const std::size_t newline = out_.find('\n', searched);
        if (newline != std::string::npos) {
            std::string line = out_.substr(0, newline);
            out_.erase(0, newline + 1);
            return line;
        }
        searched = out_.size();
        // An unfinished last line stays in out_, where pending_stdout and finish still find it.
        if (stdout_fd_ < 0) return std::nullopt;
        if (!pump(deadline)) {
            // pump can return false early, through the 60 s cap or the rounding to whole
            // milliseconds, so the clock decides.
            if (Clock::now() >= deadline) return std::nullopt;
        }
    }
}

bool AgentProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // The whole text is searched each time, since a match may straddle two reads. Nothing is
        // consumed, so the same text matches again in a later call.
        if (err_.find(text) != std::string::npos) return true;
        if (stderr_fd_ < 0) return false;
        if (!pump(deadline) && Clock::now() >= deadline) return false;
    }
}

std::optional<ExitStatus> AgentProcess::wait_exit(Clock::time_point deadline) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    for (;;) {
        int raw = 0;
        rusage usage{};
        // WNOHANG keeps the wait bounded by the deadline; a deadline already passed gives exactly
        // one check. wait4 also reports the processor time, which is available only at the moment
        // of reaping.
        const pid_t r = ::wait4(pid_, &raw, WNOHANG, &usage);
        if (r == pid_) {
            status_ = decode(raw);
            // User time 1 s 250,000 µs and system time 0 s 500,000 µs add up to 1.75.
            cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Finished AgentProcess::finish(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    close_stdin();
    while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && Clock::now() < deadline) pump(deadline);

    Finished done;
    // The exit is awaited only once both streams ended. Another process still holding a pipe open
    // therefore also leads to the timeout, with `status` empty.
    if (stdout_fd_ < 0 && stderr_fd_ < 0) done.status = wait_exit(deadline);
    if (!done.status) kill();
    // Stays 0 when kill did the reaping, which collects no usage.
    done.cpu_seconds = cpu_seconds_;
    done.out = std::move(out_);
    done.err = std::move(err_);
    // A moved-from string has no specified content, so both are emptied explicitly.
    out_.clear();
    err_.clear();
    return done;
}

void AgentProcess::drain_stderr(std::chrono::milliseconds wait) {
    if (stderr_fd_ < 0) {
        // Sleeping keeps the callers' polling loops from spinning once standard error has ended.
        std::this_thread::sleep_for(wait);
        return;
    }
    pollfd fd{stderr_fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[65536];
    const ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
    if (n > 0) {
        err_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close_fd(stderr_fd_);
    }
}

bool AgentProcess::wait_for_unread_stdout(std::size_t bytes, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        int queued = 0;
        // FIONREAD counts the unread bytes without taking them. A request larger than the pipe's
        // capacity can only time out.
        if (::ioctl(stdout_fd_, FIONREAD, &queued) != 0) return false;
        if (static_cast<std::size_t>(queued) >= bytes) return true;
        if (Clock::now() >= deadline) return false;
        drain_stderr(std::chrono::milliseconds(5));
    }
}

std::optional<ExitStatus> AgentProcess::close_stdin_and_wait_unread(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    close_stdin();
    for (;;) {
        // A single check without waiting; the 5 ms drain below paces the loop and keeps standard
        // error from filling up.
        if (auto status = wait_exit(Clock::now())) return status;
        if (Clock::now() >= deadline) {
            kill();
            return std::nullopt;
        }
        drain_stderr(std::chrono::milliseconds(5));
    }
}

void AgentProcess::kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    // Retried after an interruption, or the child would remain a zombie.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // Usually signal 9, but a child that ended just before the signal keeps its own exit status.
    status_ = decode(raw);
}

std::expected<Finished, std::string> run_agent(const SpawnOptions& options, std::string_view input,
                                               std::chrono::milliseconds timeout) {
    auto process = AgentProcess::spawn(options);
    if (!process) return std::unexpected(process.error());
    // The result is ignored because a child may exit without reading its input, and finish still
    // collects its output and status. `timeout` covers finish only; the write has its own limit.
    if (!input.empty()) process->write_stdin(input);
    return process->finish(timeout);
}

}  // namespace e2e
