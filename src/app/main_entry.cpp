#include "app/main_entry.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "app/stdio_server.hpp"
#include "platform/free_memory.hpp"
#include "platform/scheduling.hpp"

namespace app {

void main_entry(int argc, char** argv) {
    // A front end that closes our standard output must see a failed write
    // (and exit status 1), not a process killed without a word.
    std::signal(SIGPIPE, SIG_IGN);
    platform::keep_allocator_thresholds();
    platform::schedule_as_batch();

    int status = run_stdio_server(argc, argv);

    std::cout.flush();
    if (std::fflush(stdout) != 0 && status == 0) status = 1;
    std::fflush(stderr);
    // _exit, not exit() or a return from main: a turn or tool thread stuck
    // past the shutdown deadline may still be running, and exit() would run
    // static destructors (joining any thread a static owns, freeing what the
    // stuck threads still use) under it. _exit ends the process at once and
    // joins nothing; everything meant for the front end is flushed above.
    ::_exit(status);
}

}  // namespace app
