#pragma once
// Which processes are children of this one, read from /proc. Tests that
// start programs check after each test that none is left: the process
// supervisor makes this process a child subreaper, so anything a test's
// programs left behind (orphans, zombies) shows up here.
//
// A test that starts a child of its own and waits for it registers it as
// the agent's code does (run_shell, fork_owned): once a supervised program
// ran, this process collects every ended child nobody registered, and could
// take the test's child's status before the test's own wait.

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/owned_children.hpp"

namespace test_support {

// std::system with the shell registered as ours: the shell's wait status,
// or -1 when it could not be started or waited for.
inline int run_shell(const std::string& command) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const platform::OwnedChild shell = platform::start_owned_child([&] {
        pid_t pid = -1;
        return ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0 ? pid : -1;
    });
    if (shell.pid() <= 0) return -1;
    int status = 0;
    while (::waitpid(shell.pid(), &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// fork() with the child registered as ours; the child runs `body` and then
// ends with 127 if the body returns. The handle's pid is -1 when the fork
// failed; the caller waits for the child while it holds the handle.
template <class Body>
platform::OwnedChild fork_owned(Body body) {
    return platform::start_owned_child([&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            ::_exit(127);
        }
        return pid;
    });
}

struct ChildInfo {
    pid_t pid = 0;
    char state = '?';
    std::string name;
};

// Fields 2 to 4 of /proc/<pid>/stat: the name in parentheses (which may
// itself hold spaces and parentheses), the state and the parent's id.
inline std::optional<std::pair<ChildInfo, pid_t>> read_proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    char state = '?';
    pid_t parent = 0;
    rest >> state >> parent;
    return std::pair{ChildInfo{pid, state, line.substr(open + 1, close - open - 1)}, parent};
}

inline std::vector<ChildInfo> child_processes() {
    std::vector<ChildInfo> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc{} || end != name.data() + name.size()) continue;
        auto stat = read_proc_stat(pid);
        if (stat && stat->second == ::getpid()) out.push_back(stat->first);
    }
    return out;
}

inline std::string describe(const std::vector<ChildInfo>& children) {
    std::string out;
    for (const auto& c : children) out += std::to_string(c.pid) + " " + c.name + " (" + c.state + ")\n";
    return out;
}

// Reads a process id that a test program wrote into a file, waiting for it
// to appear (the program runs on another thread).
inline std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& file,
                                              std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        pid_t pid = 0;
        // The line is complete once its newline is there.
        if (!text.empty() && text.back() == '\n' && std::from_chars(text.data(), text.data() + text.size(), pid).ec == std::errc{} && pid > 0) {
            return pid;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace test_support
