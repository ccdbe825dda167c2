#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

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

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttributes {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};
    bool attr_ok = false;
    bool actions_ok = false;
    SpawnAttributes() {
        attr_ok = ::posix_spawnattr_init(&attr) == 0;
        actions_ok = ::posix_spawn_file_actions_init(&actions) == 0;
    }
    ~SpawnAttributes() {
        if (attr_ok) ::posix_spawnattr_destroy(&attr);
        if (actions_ok) ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

int configure(SpawnAttributes& spawn, int stdout_write, int stderr_write, const SpawnRequest& request) {
    if (!spawn.attr_ok || !spawn.actions_ok) return ENOMEM;
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = ::posix_spawnattr_setflags(
            &spawn.attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        rc != 0) {
        return rc;
    }
    if (int rc = ::posix_spawnattr_setpgroup(&spawn.attr, 0); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&spawn.attr, &empty); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&spawn.attr, &defaults); rc != 0) return rc;

    auto* actions = &spawn.actions;
    // The working folder first, while its descriptor is still open.
    if (int rc = request.cwd_fd >= 0 ? ::posix_spawn_file_actions_addfchdir_np(actions, request.cwd_fd)
                                     : ::posix_spawn_file_actions_addchdir_np(actions, request.cwd.c_str());
        rc != 0) {
        return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(actions, stdout_write, 1); rc != 0) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(actions, stderr_write, 2); rc != 0) return rc;
    // Our descriptors are close-on-exec already; this also catches any that
    // some library opened without the flag.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3); rc != 0) return rc;
    return 0;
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

std::expected<ChildProcess, IoError> spawn_in_new_group(const SpawnRequest& request) {
    // The program would see a NUL byte as the end of its text, so an
    // argument holding one would silently arrive cut short.
    const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (has_nul(request.program) || has_nul(request.cwd.native()) || std::ranges::any_of(request.args, has_nul) ||
        std::ranges::any_of(request.environment, has_nul)) {
        return std::unexpected(IoError{EINVAL});
    }
    become_subreaper_once();

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_io_error());
    UniqueFd out_read(out_pipe[0]);
    UniqueFd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(last_io_error());
    UniqueFd err_read(err_pipe[0]);
    UniqueFd err_write(err_pipe[1]);

    SpawnAttributes spawn;
    if (int rc = configure(spawn, out_write.get(), err_write.get(), request); rc != 0) {
        return std::unexpected(IoError{rc});
    }

    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(request.environment.size() + 1);
    for (const auto& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int rc = 0;
    OwnedChild owner = start_owned_child([&] {
        pid_t pid = -1;
        rc = ::posix_spawnp(&pid, request.program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
        return rc == 0 ? pid : -1;
    });
    if (rc != 0) return std::unexpected(IoError{rc});
    return ChildProcess(std::move(owner), std::move(out_read), std::move(err_read));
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
