#pragma once
// Diagnostic lines on standard error, each in one write so that no other
// writer splits it. A line can be held back to go out together with the
// next one in a single writev (a request's trace line with its response's,
// which saves a system call per request); any line written meanwhile, from
// any thread, sends the held one first, so lines keep their order. Failures
// are ignored: diagnostics never stop the process.

#include <string>
#include <string_view>

namespace platform {

// Writes the line and a line feed, after a held line if there is one.
void write_stderr_line(std::string_view line);

// Holds the line (without its line feed) for the next write; a line already
// held is sent first.
void hold_stderr_line(std::string line);

// Sends the held line, if any. Writers to standard error that do not go
// through write_stderr_line call this first.
void release_held_stderr_line();

}  // namespace platform
