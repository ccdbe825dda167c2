#pragma once
// What the benchmarks read of a running process from /proc: its resident
// memory now and at its peak, and its CPU time so far; and the machine's
// load.
//
//   bench::reset_peak(pid);                        // the peak counts from here
//   ... work ...
//   double grown = bench::status_bytes(pid, "VmHWM:") - idle;

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A field of /proc/<pid>/status in bytes ("VmRSS:", "VmHWM:").
inline double status_bytes(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) * 1024.0;
    }
    return 0;
}

// Starts counting the peak resident set afresh from the current one.
inline void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// User and system seconds of a process so far, in clock ticks' steps.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which ends with the last ')',
    // start with the third; utime and stime are the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The one-minute load average (/proc/loadavg).
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// CPU seconds of the living threads of a process, to the nanosecond, from
// the scheduler's own count (/proc/<pid>/task/*/schedstat): fine enough for
// one request of a millisecond, which cpu_seconds' clock ticks are not.
// Threads that ended meanwhile are not counted: use it across requests that
// neither start nor end one.
inline double threads_cpu_seconds(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e9;
    }
    return total;
}

// The CPU a process spends from here on, to the nanosecond where that is
// sound: the scheduler's count over its living threads when every thread
// of the first reading still lives at the second; else, since a thread that
// ended took its count with it, the clock ticks of cpu_seconds, which count
// every thread. A request of 10 ms read in ticks alone is 0, 10 or 20 ms.
class ProcessCpuClock {
public:
    explicit ProcessCpuClock(pid_t pid)
        : pid_(pid), threads_(thread_ids(pid)), fine_(threads_cpu_seconds(pid)), ticks_(cpu_seconds(pid)) {}

    [[nodiscard]] double elapsed_seconds() const {
        const double fine = threads_cpu_seconds(pid_) - fine_;
        const std::vector<std::string> now = thread_ids(pid_);
        for (const std::string& id : threads_) {
            if (std::find(now.begin(), now.end(), id) == now.end()) return cpu_seconds(pid_) - ticks_;
        }
        return fine;
    }

private:
    static std::vector<std::string> thread_ids(pid_t pid) {
        std::vector<std::string> ids;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            ids.push_back(task.path().filename().string());
        }
        return ids;
    }

    pid_t pid_;
    std::vector<std::string> threads_;
    double fine_;
    double ticks_;
};

}  // namespace bench
