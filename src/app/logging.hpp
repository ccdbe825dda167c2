#pragma once
// Process-wide logging: human-readable event lines on standard error only
// (standard output carries nothing but protocol lines), level INFO and above,
// one layout everywhere:
//
//   2026-12-14T04:54:29.802177Z  INFO vedidur_eriza_vadir: message key=value
//
// Time in UTC with microseconds, the level right-aligned to five columns,
// the target (the logger's name), then the message, with its control
// characters and invalid UTF-8 bytes written as visible escapes (\n, \x1b,
// \xff), so a value quoted in it always stays on its line. Colours are on unless
// NO_COLOR is set to a non-empty value, whether or not standard error is a
// terminal: front ends that show our stderr render them.

#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace app {

// NO_COLOR's value as getenv returns it (nullptr when unset). Only a
// non-empty value turns colours off, as the NO_COLOR convention says.
bool log_colours_wanted(const char* no_color);

std::unique_ptr<spdlog::formatter> make_log_formatter();

// A logger writing to standard error in the layout above.
std::shared_ptr<spdlog::logger> make_stderr_logger(std::string target, bool colours);

// Installs the process's default logger. Called once, first thing at start;
// code elsewhere logs through spdlog's default logger (or a clone of it
// under its own target name).
void install_logging(bool colours);

}  // namespace app
