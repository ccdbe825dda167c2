#include "platform/log.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>

namespace platform::log {
namespace {

spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

}  // namespace

bool enabled(Level level) { return spdlog::default_logger_raw()->should_log(spdlog_level(level)); }

void write(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
    if (!enabled(level)) return;
    // A line is never worth an exception in the code that logs it: one that
    // cannot be formatted (with checked format strings, only a failed
    // allocation can do that) is dropped.
    std::string text;
    try {
        text = fmt::vformat(format, args);
    } catch (const std::exception&) {
        return;
    }
    const spdlog::string_view_t line(text.data(), text.size());
    if (target.empty()) {
        spdlog::default_logger_raw()->log(spdlog_level(level), line);
        return;
    }
    // A copy of the default logger under the other name: same sinks, layout
    // and level.
    spdlog::default_logger()->clone(std::string(target))->log(spdlog_level(level), line);
}

}  // namespace platform::log
