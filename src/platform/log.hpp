#pragma once
// Logging for every subsystem, through the process's default logger (set up
// by the entry code: standard error, its layout, colours and level). Only
// log.cpp sees the logging library; here each call site compiles just a
// level check and an argument list, while the text is formatted by one
// compiled routine. Format strings are checked at compile time.
//
//   platform::log::warn("session {} could not be saved: {}", id, error);

#include <string_view>

#include <fmt/core.h>

namespace platform::log {

enum class Level { debug, info, warn, error };

// Whether a line of this level would be written now. Call sites that gather
// figures only for a log line ask first.
bool enabled(Level level);

// Formats the line and writes it under the default logger's target, or under
// `target` when it is not empty (a subsystem that names itself in its lines).
// Below the logger's level it does neither.
void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::debug, {}, format, fmt::make_format_args(args...));
}

template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::info, {}, format, fmt::make_format_args(args...));
}

template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::warn, {}, format, fmt::make_format_args(args...));
}

template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::error, {}, format, fmt::make_format_args(args...));
}

// An INFO line under the target name given.
template <typename... Args>
void info_as(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::info, target, format, fmt::make_format_args(args...));
}

}  // namespace platform::log
