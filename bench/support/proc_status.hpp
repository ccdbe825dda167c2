#pragma once
// What the benchmarks read of a running process: its resident memory now
// and at its peak, and its CPU time so far; and the machine's CPU and load.
//
//   bench::reset_peak(pid);                        // the peak counts from here
//   ... work ...
//   double grown = bench::status_bytes(pid, "VmHWM:") - idle;

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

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

// User and system seconds of a process so far, every thread counted, ended
// ones too: to the nanosecond from the process's CPU clock, which the
// scheduler keeps, or, where that clock cannot be read, in clock ticks'
// steps from /proc/<pid>/stat (10 ms: a turn of a few milliseconds read in
// ticks alone is 0, 10 or 20 ms).
inline double cpu_seconds(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0) {
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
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

// The CPU's model as lscpu names it, shown beside each figure: the same
// benchmark runs elsewhere on another CPU of this kind.
inline std::string cpu_model() {
    std::string model;
    if (FILE* pipe = ::popen("lscpu | sed -n 's/^Model name: *//p'", "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) model = buffer;
        ::pclose(pipe);
    }
    while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
    return model;
}

// The one-minute load average (/proc/loadavg).
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

}  // namespace bench
