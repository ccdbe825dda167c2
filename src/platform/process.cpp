#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/landlock.hpp"
#include "platform/scheduling.hpp"

extern char** environ;

namespace platform {
namespace {

using namespace std::chrono_literals;

ExitStatus decode(int status) {
    if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
    if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
    return ExitStatus{};
}

// The orphans adopted from here on need collecting too.
void become_subreaper_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
        keep_reaping_unowned_children();
    });
}

// The exit status of a child that could not start the program, or was let
// go before it was released; nobody reads it but a test.
constexpr int kNotStarted = 127;

// Everything the child needs, prepared before the fork: between fork and
// exec a child of a threaded process may only make async-signal-safe calls,
// so it allocates nothing and reads only this.
struct ChildPlan {
    int null_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int release_fd = -1;  // read: one byte releases, the end of file lets go
    int report_fd = -1;   // write: the errno that stopped the start
    int cwd_fd = -1;
    ReadConfinement confinement;
    const char* cwd_path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // The paths to try in turn, as execvp would.
    const char* const* candidates = nullptr;
    std::size_t candidate_count = 0;
    // Used only where close_range is missing.
    int descriptor_limit = 0;
};

[[noreturn]] void report_and_exit(int report_fd, int error) {
    (void)::write(report_fd, &error, sizeof error);
    ::_exit(kNotStarted);
}

// Closes [first, last]; `limit` bounds the loop where close_range is missing.
void close_descriptors(unsigned first, unsigned last, int limit) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0U) == 0) return;
    const unsigned end = std::min(last, static_cast<unsigned>(limit));
    for (unsigned fd = first; fd <= end && fd < UINT_MAX; ++fd) (void)::close(static_cast<int>(fd));
}

// Whether a signal's disposition is a handler of this process: exec would
// reset it anyway, but while held it must not run in the child.
bool handled(int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) return false;
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// The child, from the fork on. Every signal is blocked on entry (the parent
// blocked them around the fork).
[[noreturn]] void run_child(const ChildPlan& plan) {
    (void)::setpgid(0, 0);
    restore_started_scheduling();

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGPIPE || handled(signal_number)) (void)::sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    if ((plan.cwd_fd >= 0 ? ::fchdir(plan.cwd_fd) : ::chdir(plan.cwd_path)) != 0) report_and_exit(plan.report_fd, errno);
    if (const int ruleset = plan.confinement.ruleset(); ruleset >= 0) {
        if (const int error = restrict_self(ruleset); error != 0) report_and_exit(plan.report_fd, error);
    }

    // Each descriptor that stays is first copied above 2, so that putting
    // the standard three in place cannot overwrite one still needed.
    const auto lift = [&](int fd) {
        const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (lifted < 0) report_and_exit(plan.report_fd, errno);
        return lifted;
    };
    const int report = lift(plan.report_fd);
    const int release = lift(plan.release_fd);
    const int input = lift(plan.null_fd);
    const int output = lift(plan.stdout_fd);
    const int errors = lift(plan.stderr_fd);
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) report_and_exit(report, errno);
    // Everything else goes now, before the wait: a held child must not keep
    // another child's release pipe open, or that one would never learn that
    // this process died.
    const auto low = static_cast<unsigned>(std::min(report, release));
    const auto high = static_cast<unsigned>(std::max(report, release));
    close_descriptors(3, low - 1, plan.descriptor_limit);
    close_descriptors(low + 1, high - 1, plan.descriptor_limit);
    close_descriptors(high + 1, UINT_MAX, plan.descriptor_limit);

    char go = 0;
    ssize_t got = 0;
    do {
        got = ::read(release, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(kNotStarted);
    (void)::close(release);

    // execvp's search: a candidate that is missing moves on to the next;
    // one without permission too, but EACCES is what is reported when
    // nothing else is found; any other error ends the search.
    int error = ENOENT;
    bool denied = false;
    for (std::size_t i = 0; i < plan.candidate_count; ++i) {
        ::execve(plan.candidates[i], plan.argv, plan.envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
            continue;
        }
        if (error != ENOENT && error != ESTALE && error != ENOTDIR && error != ENODEV && error != ETIMEDOUT) {
            report_and_exit(report, error);
        }
    }
    report_and_exit(report, denied ? EACCES : error);
}

// The paths execvp would try for `program`: the program itself when it
// names a path, else each entry of this process's PATH (an empty entry is
// the working folder), or "/bin:/usr/bin" when PATH is unset.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? std::string_view(path) : std::string_view("/bin:/usr/bin");
    std::vector<std::string> out;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        out.push_back(entry.empty() ? program : std::string(entry) + "/" + program);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return out;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// A pipe whose two ends close on exec.
std::expected<std::pair<UniqueFd, UniqueFd>, IoError> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_io_error());
    return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (overrides.contains(std::string(name))) continue;
        out.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : owner_(std::move(other.owner_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      release_(std::move(other.release_)),
      release_peer_(std::move(other.release_peer_)),
      start_report_(std::move(other.start_report_)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::move(other.status_)) {}

ChildProcess::~ChildProcess() {
    if (pid() <= 0 || status_) return;
    kill();
    (void)reap_within(2s);
}

std::expected<void, IoError> ChildProcess::open_pidfd() {
    const long fd = ::syscall(SYS_pidfd_open, pid(), 0U);
    if (fd < 0) return std::unexpected(last_io_error());
    pidfd_.reset(static_cast<int>(fd));
    return {};
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_reap() {
    if (status_) return status_;
    int status = 0;
    pid_t rc = 0;
    do {
        rc = ::waitpid(pid(), &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(last_io_error());
    if (rc == 0) return std::optional<ExitStatus>{};
    status_ = decode(status);
    return status_;
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::reap_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto reaped = try_reap();
        if (!reaped || *reaped) return reaped;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return reaped;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (pidfd_) {
            pollfd fd{pidfd_.get(), POLLIN, 0};
            (void)::poll(&fd, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

void ChildProcess::kill() {
    if (pid() > 0 && !status_) (void)::kill(pid(), SIGKILL);
}

std::expected<void, IoError> ChildProcess::release() {
    if (!release_) return {};
    const char go = 1;
    ssize_t written = 0;
    do {
        written = ::write(release_.get(), &go, 1);
    } while (written < 0 && errno == EINTR);
    const int write_error = written == 1 ? 0 : errno;
    release_.reset();
    release_peer_.reset();
    if (write_error != 0) {
        // Without the byte the child saw only the end of file and ends.
        start_report_.reset();
        return std::unexpected(IoError{write_error});
    }
    // The report's end closes on exec: the end of file means the program
    // runs; a whole errno value means it could not start.
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n = ::read(start_report_.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    start_report_.reset();
    if (got == sizeof error) return std::unexpected(IoError{error});
    return {};
}

void ChildProcess::abandon_hold() {
    release_.reset();
    release_peer_.reset();
    start_report_.reset();
}

std::expected<ChildProcess, IoError> spawn_held_in_new_group(const SpawnRequest& request) {
    // The program would see a NUL byte as the end of its text, so an
    // argument holding one would silently arrive cut short.
    const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (has_nul(request.program) || has_nul(request.cwd.native()) || std::ranges::any_of(request.args, has_nul) ||
        std::ranges::any_of(request.environment, has_nul)) {
        return std::unexpected(IoError{EINVAL});
    }
    become_subreaper_once();

    std::vector<std::string> argv_texts;
    argv_texts.reserve(request.args.size() + 1);
    argv_texts.push_back(request.program);
    argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
    const std::vector<char*> argv = pointers_to(argv_texts);
    const std::vector<char*> envp = pointers_to(request.environment);
    const std::vector<std::string> candidate_texts = program_candidates(request.program);
    const std::vector<char*> candidates = pointers_to(candidate_texts);

    UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_device) return std::unexpected(last_io_error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    auto release = make_pipe();
    if (!release) return std::unexpected(release.error());
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());

    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const ChildPlan plan{
        .null_fd = null_device.get(),
        .stdout_fd = out->second.get(),
        .stderr_fd = err->second.get(),
        .release_fd = release->first.get(),
        .report_fd = report->second.get(),
        .cwd_fd = request.cwd_fd,
        .confinement = request.confinement,
        .cwd_path = request.cwd.c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .candidates = candidates.data(),
        .candidate_count = candidate_texts.size(),
        .descriptor_limit = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65'536,
    };

    // No handler of this process may run in the child before it has put
    // the default actions back.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &previous);
    int fork_error = 0;
    OwnedChild owner = start_owned_child([&] {
        const pid_t pid = ::fork();
        if (pid == 0) run_child(plan);
        if (pid < 0) fork_error = errno;
        return pid;
    });
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (owner.pid() <= 0) return std::unexpected(IoError{fork_error});
    // The child moves itself too; from here on its group is certain,
    // whichever of the two runs first.
    (void)::setpgid(owner.pid(), owner.pid());
    return ChildProcess(std::move(owner), std::move(out->first), std::move(err->first), std::move(release->second),
                        std::move(release->first), std::move(report->first));
}

std::expected<ChildProcess, IoError> spawn_in_new_group(const SpawnRequest& request) {
    auto child = spawn_held_in_new_group(request);
    if (!child) return child;
    // A child that could not start has ended; its handle reaps it.
    if (auto released = child->release(); !released) return std::unexpected(released.error());
    return child;
}

int signal_group(pid_t group, int signal) {
    if (group < 2) return EINVAL;
    return ::kill(-group, signal) == 0 ? 0 : errno;
}

bool group_has_members(pid_t group) {
    const int rc = signal_group(group, 0);
    return rc == 0 || rc == EPERM;
}

void reap_group_members(pid_t group, ChildProcess* leader) {
    if (group < 2) return;
    while (true) {
        int status = 0;
        const pid_t rc = ::waitpid(-group, &status, WNOHANG);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return;
        if (leader != nullptr && rc == leader->pid()) leader->set_status(decode(status));
    }
}

}  // namespace platform
