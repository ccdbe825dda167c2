#pragma once
// Starts the real agent executable (or any program) with piped standard
// input, output and error, so end-to-end tests can talk to it the way a
// front end does.
//
//   test_support::TempDir dir;
//   auto agent = e2e::AgentProcess::spawn({.args = {"--storage-root", dir.path().string()},
//                                          .env = e2e::isolated_environment(dir.path())});
//   agent->write_stdin(R"({"id":"1",...})" "\n");
//   auto line = agent->read_stdout_line(5s);
//   agent->close_stdin();
//   auto done = agent->finish(10s);   // the rest of both streams and the exit status
//
// Standard output and error are drained together whenever the test waits
// on either, so a chatty stderr can never block the child on a full pipe.
// Every wait has a timeout; a child still running when its AgentProcess is
// destroyed is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// The agent built alongside the tests.
std::filesystem::path agent_path();

// One change to the inherited environment: a value sets the variable, no
// value removes it.
using EnvOverride = std::pair<std::string, std::optional<std::string>>;

// HOME and TMPDIR inside `root` (created if missing), NO_COLOR removed: the
// child touches neither the real home nor the shared temporary folder, and
// sees the same environment on every machine.
std::vector<EnvOverride> isolated_environment(const std::filesystem::path& root);

struct SpawnOptions {
    std::vector<std::string> args;  // after the program name
    std::vector<EnvOverride> env;
    std::filesystem::path working_directory;  // empty: the test's own
    std::filesystem::path executable = agent_path();
    // The child's standard output is a pipe whose reading end is already
    // closed, so its first write fails (EPIPE).
    bool stdout_closed = false;
};

// How the child ended: an exit status, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    int signal = 0;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Standard output and error as read, with the exit status when the child
// ended within the timeout.
struct Finished {
    std::string out;
    std::string err;
    std::optional<ExitStatus> status;  // nothing: timed out (the child was killed)
    double cpu_seconds = 0;            // user and system time of the child, once reaped
};

class AgentProcess {
public:
    static std::expected<AgentProcess, std::string> spawn(const SpawnOptions& options);

    AgentProcess(AgentProcess&& other) noexcept;
    AgentProcess& operator=(AgentProcess&& other) noexcept;
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess();

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Writes all of `data`; false when standard input is closed or the
    // child stopped reading (EPIPE).
    bool write_stdin(std::string_view data);
    void close_stdin();

    // The next line of standard output without its newline, or nothing when
    // the output ended or the timeout passed first.
    std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);

    // Reads until standard error holds `text` (anywhere in what was read so
    // far); false when the stream ended or the timeout passed first.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);

    // Reads both streams to their end, then waits for the exit. On timeout
    // the child is killed and `status` is empty. Standard input is closed
    // first, so a child waiting for the end of its input can end.
    Finished finish(std::chrono::milliseconds timeout);

    // For a front end that stops reading standard output (standard error is
    // still drained): waits until at least `bytes` of it wait unread in the
    // pipe; false when the timeout passed first.
    bool wait_for_unread_stdout(std::size_t bytes, std::chrono::milliseconds timeout);
    // Closes standard input and waits for the exit without reading standard
    // output. On timeout the child is killed and nothing is returned.
    std::optional<ExitStatus> close_stdin_and_wait_unread(std::chrono::milliseconds timeout);

    // Kills the child (SIGKILL) and reaps it; nothing if it already ended.
    void kill();

    // What has been read so far and not yet handed out.
    [[nodiscard]] const std::string& pending_stdout() const { return out_; }
    [[nodiscard]] const std::string& stderr_so_far() const { return err_; }

private:
    AgentProcess() = default;

    // Reads whatever is available on either stream, waiting at most until
    // `deadline`. False when both streams have ended or the time is up.
    bool pump(std::chrono::steady_clock::time_point deadline);
    // Reads what standard error holds, waiting at most `wait`.
    void drain_stderr(std::chrono::milliseconds wait);
    std::optional<ExitStatus> wait_exit(std::chrono::steady_clock::time_point deadline);
    void release();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<ExitStatus> status_;
    double cpu_seconds_ = 0;
};

// Spawns, writes `input`, closes standard input and finishes: the whole
// run of a short-lived command. A failed spawn is reported as a test
// failure by the caller through the returned error.
std::expected<Finished, std::string> run_agent(const SpawnOptions& options, std::string_view input = {},
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace e2e
