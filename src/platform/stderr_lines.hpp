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
//
// A thread may also batch its lines: while it does, they wait in memory and
// go out in one write when the batch ends, once they pass 64 KiB, or first
// thing when another thread writes. The main loop batches while it answers
// requests from memory, where a write per request would cost more than the
// answer.

#include <string>
#include <string_view>

namespace platform {

// Writes the line and a line feed, after whatever waits (while the calling
// thread batches: adds it to the batch).
void write_stderr_line(std::string_view line);

// Holds the line (without its line feed) for the next write; a line already
// held is sent first, unless the calling thread batches.
void hold_stderr_line(std::string line);

// Sends the held line, if any, unless the calling thread batches (its batch
// then carries it).
void release_held_stderr_line();

// Sends every line that waits, held or batched. Writers to standard error
// that do not go through write_stderr_line call this first.
void flush_stderr_lines();

// The calling thread's lines wait from now on, until end_stderr_batch().
void begin_stderr_batch();
// Sends what waits; the calling thread's lines go straight out again.
void end_stderr_batch();

}  // namespace platform
