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

}  // namespace bench
