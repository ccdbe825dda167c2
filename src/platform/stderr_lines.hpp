#pragma once
// Diagnostic lines on standard error, each in one write so that no other
// writer splits it. A line can be held back to go out together with the
// next one in a single writev (a request's trace line with its response's,
// which saves a system call per request); any line written meanwhile, from
// any thread, sends the held one first, so lines keep their order. Failures
// are ignored: diagnostics never stop the process.
//
// Lines carry values from outside (request ids, method names, paths, error
// texts quoting input), so every line is written with its control
// characters and invalid UTF-8 bytes shown as escapes
// (json::escape_control_characters): no value can end a line early, forge
// one, or send a terminal sequence. Each call is one line.

#include <string>
#include <string_view>

namespace platform {

// Writes the line and a line feed, after a held line if there is one.
void write_stderr_line(std::string_view line);

// Holds the line (without its line feed) for the next write; a line already
// held is sent first.
void hold_stderr_line(std::string_view line);

// Sends the held line, if any. Writers to standard error that do not go
// through write_stderr_line call this first.
void release_held_stderr_line();

}  // namespace platform
