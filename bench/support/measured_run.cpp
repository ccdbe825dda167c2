// Runs a program and writes what wait4 says of it to a file, as one line:
// "<wait status> <user+system CPU seconds> <peak resident KiB>".
//
//   vez_measured_run <figures file> <program> [arguments...]
//
// The program inherits this process's standard streams. A child's peak
// resident set counts that of the process it was started from (the kernel
// carries it over the exec), so a benchmark that holds journals in memory
// starts the programs it measures through this small process instead.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <figures file> <program> [arguments...]\n", argv[0]);
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 1;
    }
    std::FILE* figures = std::fopen(argv[1], "w");
    if (figures == nullptr) return 1;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::fprintf(figures, "%d %.6f %ld\n", status, cpu, usage.ru_maxrss);
    return std::fclose(figures) == 0 ? 0 : 1;
}
