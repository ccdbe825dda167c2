/*
 * Has a child process extract a PDF's page texts and returns them to the caller. run_pdf_worker
 * takes one of a limited number of process-wide slots, writes the PDF into a temporary folder,
 * starts the worker, waits for it and parses the JSON it left. One deadline, fixed on entry,
 * bounds both the wait for a slot and the wait for the worker. Local objects give back what was
 * taken in reverse order on success and failure alike, so the folder is removed before the slot is
 * freed.
 */
#include "attachments/pdf_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "attachments/pdf_extraction_worker.hpp"
#include "attachments/whole_file.hpp"
#include "json/json.hpp"
#include "platform/open_file.hpp"
#include "platform/owned_children.hpp"
#include "platform/scheduling.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_all.hpp"

namespace attachments {
namespace {

using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<AttachmentError>;

constexpr std::chrono::milliseconds kPollInterval{25};
constexpr std::uint64_t kOutputFileSlack = 64 * 1024;
constexpr std::uint64_t kWorkerOpenFiles = 32;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The process-wide count of running workers. Waiting is bounded by the
// caller's deadline, so a turn never waits longer for a slot than it may
// take in all.
class WorkerSlots {
public:
    bool acquire_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The condition is tested under the lock after each wake-up, so a spurious wake-up cannot
        // let in more than kMaxPdfWorkers.
        if (!freed_.wait_until(lock, deadline, [&] { return running_ < kMaxPdfWorkers; })) return false;
        ++running_;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        // Called after the lock is dropped, so the woken thread need not wait for the mutex. One
        // freed slot can serve only one waiter.
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t running_ = 0;
};

WorkerSlots& worker_slots() {
    static WorkerSlots slots;
    return slots;
}

// Gives a slot back but does not take one: create it only after acquire_until returned true.
// Otherwise running_ drops below the real number of workers, and from 0 the unsigned count wraps
// around. Copying is deleted so that one slot is released once.
class SlotHold {
public:
    SlotHold() = default;
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() { worker_slots().release(); }
};

// A folder only this user can enter, holding the input and the output;
// removed with its content on every path.
class PrivateFolder {
public:
    static std::optional<PrivateFolder> create(const std::filesystem::path& parent) {
        std::string pattern = (parent / "vez-pdf-XXXXXX").string();
        // mkdtemp replaces the six X characters in the string itself and creates the folder with
        // mode 0700, so pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        return PrivateFolder(pattern);
    }
    // The source is left with an empty path, which its destructor takes as nothing to remove;
    // otherwise moving the object out of create would delete the folder.
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// O_EXCL makes an existing file of that name a failure instead of overwriting it. An error from
// close also counts as failure, so the worker is not started on input that may be incomplete.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    platform::UniqueFd file = platform::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file || !platform::write_all(file.get(), bytes)) return false;
    return ::close(file.release()) == 0;
}

struct PreparedLimit {
    int resource = 0;
    rlimit value{};
};

// A limit left unset gets no entry, and the child keeps the value it inherited. Building the list
// allocates memory, which is why it happens before the fork.
std::vector<PreparedLimit> prepare_limits(const WorkerLimits& limits) {
    std::vector<PreparedLimit> out;
    const auto both = [&](int resource, std::uint64_t value) {
        out.push_back(PreparedLimit{resource, rlimit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)}});
    };
    if (limits.data_segment_bytes) both(RLIMIT_DATA, *limits.data_segment_bytes);
    if (limits.file_size_bytes) both(RLIMIT_FSIZE, *limits.file_size_bytes);
    if (limits.open_files) both(RLIMIT_NOFILE, *limits.open_files);
    // The soft limit sends SIGXCPU and the hard one, a second later, SIGKILL, so a process that
    // survives the first signal still ends.
    if (limits.cpu_seconds) {
        out.push_back(PreparedLimit{RLIMIT_CPU, rlimit{static_cast<rlim_t>(*limits.cpu_seconds),
                                                       static_cast<rlim_t>(*limits.cpu_seconds + 1)}});
    }
    if (limits.no_core_files) both(RLIMIT_CORE, 0);
    return out;
}

// Starts the worker in a process group of its own, with an empty
// environment, its standard streams on the null device, no descriptor of
// ours, the limits set, and no way to gain privileges. Between fork and exec
// only async-signal-safe calls run: everything is prepared before the fork.
// The worker is registered as ours to wait for from its start, so no reaper
// of orphans takes its status.
platform::OwnedChild start_worker(const std::filesystem::path& executable, const std::filesystem::path& input,
                                  const std::filesystem::path& output, const WorkerLimits& limits) {
    const std::string program = executable.string();
    const std::string argument(kPdfWorkerArgument);
    const std::string input_text = input.string();
    const std::string output_text = output.string();
    // The pointers refer to the four strings above, which must stay alive until the child calls
    // execve; execve does not write through them.
    std::array<char*, 5> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                                 const_cast<char*>(input_text.c_str()), const_cast<char*>(output_text.c_str()),
                                 nullptr};
    std::array<char*, 1> envp = {nullptr};
    const std::vector<PreparedLimit> prepared = prepare_limits(limits);
    platform::UniqueFd null_device = platform::open_file("/dev/null", O_RDWR);
    if (!null_device) return {};
    sigset_t no_signals;
    sigemptyset(&no_signals);
    const pid_t parent = ::getpid();

    return platform::start_owned_child([&] {
        // The parent returns the pid, or -1 when fork fails. The child never returns from this
        // lambda: it ends in execve or _exit, so it cannot run the parent's code or destructors.
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        // The worker from here on.
        (void)::setpgid(0, 0);
        platform::restore_started_scheduling();
        // The death signal covers only a parent that dies after this call. Comparing getppid with
        // the pid saved before the fork catches one that died earlier.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL) != 0 || ::getppid() != parent) ::_exit(127);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        // execve resets caught signals but keeps ignored ones and the signal mask, so both are
        // reset here. Handlers go first, so that no signal let through by the new mask runs a
        // handler of the parent. The calls for SIGKILL and SIGSTOP fail, which is harmless.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            (void)::sigaction(signal_number, &default_action, nullptr);
        }
        (void)::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        for (int fd = 0; fd <= 2; ++fd) {
            if (::dup2(null_device.get(), fd) < 0) ::_exit(127);
        }
        // Must follow the dup2 calls, since it closes every descriptor from 3 up, which can
        // include the one null_device holds.
        if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) ::_exit(127);
        // Resource limits and the no-new-privileges flag survive execve, so they bind the worker
        // program from its start.
        for (const auto& limit : prepared) {
            if (::setrlimit(limit.resource, &limit.value) != 0) ::_exit(127);
        }
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    });
}

enum class WorkerEnd { Succeeded, Failed, TimedOut };

// The group first, so nothing the worker left behind survives it, then the
// worker itself, which is then reaped.
void kill_and_reap(pid_t pid) {
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    // The second kill is needed when the child has not yet reached setpgid and no group with its
    // number exists. SIGKILL cannot be caught, so a blocking wait is enough, repeated when a
    // signal interrupts it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Each round asks for the exit status before it looks at the clock, so a worker that has ended by
// the deadline is judged by its status and not reported as timed out.
WorkerEnd wait_for_worker(pid_t pid, Clock::time_point deadline) {
    platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    while (true) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) {
            kill_and_reap(pid);
            return WorkerEnd::Failed;
        }
        if (reaped == pid) {
            // Anything the worker started in its group goes with it.
            (void)::kill(-pid, SIGKILL);
            // Death by a signal, such as SIGXCPU from the CPU limit, counts as Failed, not
            // TimedOut.
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? WorkerEnd::Succeeded : WorkerEnd::Failed;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            kill_and_reap(pid);
            return WorkerEnd::TimedOut;
        }
        // The pidfd wakes us the moment the worker ends; without one, poll
        // the status every 25 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // The time left was rounded up: 0.4 ms becomes 1 ms, where rounding down would give poll a
        // timeout of 0 and spin until the deadline. The result of poll is not needed, because the
        // next round asks waitpid again.
        if (pidfd) {
            pollfd entry{pidfd.get(), POLLIN, 0};
            (void)::poll(&entry, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, kPollInterval));
        }
    }
}

// The size limit is applied here too, whatever the worker checked itself, and content that does
// not parse as an array of strings is an extraction failure.
std::expected<std::vector<std::string>, AttachmentError> read_worker_output(const std::filesystem::path& path) {
    auto text = read_whole_file(path, kMaxPdfTextBytes);
    if (!text) {
        return Failure(text.error() == WholeFileError::TooLarge ? AttachmentError::PdfTextTooLarge
                                                                : AttachmentError::PdfExtractionFailed);
    }
    auto pages = json::parse<std::vector<std::string>>(*text);
    if (!pages) return Failure(AttachmentError::PdfExtractionFailed);
    return std::move(*pages);
}

std::filesystem::path running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

}  // namespace

WorkerLimits default_worker_limits(std::chrono::milliseconds time_limit) {
    WorkerLimits limits;
    // AddressSanitizer reserves very large shadow mappings, which a 512 MiB data limit would not
    // allow.
    if (!kAddressSanitizer) limits.data_segment_bytes = 512ULL * 1024 * 1024;
    // The worker refuses output above kMaxPdfTextBytes before writing, so this limit lies 64 KiB
    // higher and leaves room for the largest permitted file: 67,108,864 + 65,536 = 67,174,400
    // bytes.
    limits.file_size_bytes = kMaxPdfTextBytes + kOutputFileSlack;
    // Rounded up plus one: 1,500 ms gives 2 + 1 = 3 seconds soft and 4 hard, so a worker busy on
    // one core meets the wall-clock deadline first.
    limits.cpu_seconds = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(time_limit).count()) + 1;
    limits.open_files = kWorkerOpenFiles;
    limits.no_core_files = true;
    return limits;
}

std::expected<std::vector<std::string>, AttachmentError> run_pdf_worker(std::string_view pdf_bytes,
                                                                        const PdfWorkerOptions& options) {
    const auto deadline = Clock::now() + options.time_limit;
    if (!worker_slots().acquire_until(deadline)) return Failure(AttachmentError::PdfTimeout);
    const SlotHold slot;
    // wait_until tests its condition before the clock, so a free slot is granted even when the
    // deadline has passed.
    if (Clock::now() >= deadline) return Failure(AttachmentError::PdfTimeout);

    std::error_code error;
    const auto temp_root =
        options.temp_directory.empty() ? std::filesystem::temp_directory_path(error) : options.temp_directory;
    if (error) return Failure(AttachmentError::PdfExtractionFailed);
    auto folder = PrivateFolder::create(temp_root);
    if (!folder) return Failure(AttachmentError::PdfExtractionFailed);
    const auto input = folder->path() / "input.pdf";
    const auto output = folder->path() / "output.json";
    if (!write_new_file(input, pdf_bytes)) return Failure(AttachmentError::PdfExtractionFailed);

    const auto executable = options.executable.empty() ? running_executable() : options.executable;
    if (executable.empty()) return Failure(AttachmentError::PdfExtractionFailed);
    const auto limits = options.limits ? *options.limits : default_worker_limits(options.time_limit);
    const platform::OwnedChild worker = start_worker(executable, input, output, limits);
    if (worker.pid() <= 0) return Failure(AttachmentError::PdfExtractionFailed);

    switch (wait_for_worker(worker.pid(), deadline)) {
        case WorkerEnd::TimedOut:
            return Failure(AttachmentError::PdfTimeout);
        // Whatever made the worker exit with a non-zero status, the caller sees only
        // PdfExtractionFailed.
        case WorkerEnd::Failed:
            return Failure(AttachmentError::PdfExtractionFailed);
        case WorkerEnd::Succeeded:
            break;
    }
    // The output has to be read before this function returns, because the destructor of folder
    // deletes it.
    return read_worker_output(output);
}

}  // namespace attachments
