#pragma once
// Start-up of the stdio server, in its fixed order: logging, the PDF worker
// diversion, the command line, the one-shot modes, the server state (with
// the benchmark checks), the banner, then the main loop until end of input.

namespace app {

// Runs the whole process and returns its exit status: 0 after a one-shot
// mode, help, version or the end of input; 2 for a usage error; 1 for any
// other failure, reported as "Error: {}" on standard error.
int run_stdio_server(int argc, const char* const* argv);

}  // namespace app
