#include "app/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "json/utf8.hpp"
#include "platform/stderr_lines.hpp"

namespace app {
namespace {

constexpr std::string_view kDefaultTarget = "vedidur_eriza_vadir";

// spdlog names levels in lower case and pads on the wrong side; event lines
// read better with the upper-case, right-aligned form ("TRACE", " INFO").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm& /*time*/, spdlog::memory_buf_t& dest) override {
        const std::string_view text = level_text(msg.level);
        dest.append(text.data(), text.data() + text.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }

private:
    static std::string_view level_text(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "TRACE";
            case spdlog::level::debug: return "DEBUG";
            case spdlog::level::info: return " INFO";
            case spdlog::level::warn: return " WARN";
            case spdlog::level::err: return "ERROR";
            case spdlog::level::critical: return "ERROR";
            default: return "     ";
        }
    }
};

// The message itself. Log messages quote values from outside (ids, paths,
// error texts, names the model chose), so control characters and invalid
// UTF-8 bytes in it are written as visible escapes: no value can start a
// line of its own or drive the terminal that shows standard error.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm& /*time*/, spdlog::memory_buf_t& dest) override {
        const std::string shown =
            json::escape_control_characters(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(shown.data(), shown.data() + shown.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

// Sends the lines waiting to go to standard error (a request trace line
// held back, a batch) before each log line, so log lines written while a
// request is handled come after them.
class AfterHeldLineSink final : public spdlog::sinks::sink {
public:
    explicit AfterHeldLineSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

    void log(const spdlog::details::log_msg& msg) override {
        platform::flush_stderr_lines();
        inner_->log(msg);
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
};

}  // namespace

bool log_colours_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The custom flags have to be registered before the pattern that uses
    // them is set, or "%*" is written literally. "%&" is the message,
    // escaped, in place of spdlog's raw "%v".
    formatter->add_flag<LevelFlag>('*');
    formatter->add_flag<EscapedMessageFlag>('&').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %&");
    return formatter;
}

std::shared_ptr<spdlog::logger> make_stderr_logger(std::string target, bool colours) {
    // The sink is told explicitly: its "automatic" mode would drop colours
    // whenever stderr is a pipe, and it never looks at NO_COLOR itself.
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colours ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never);
    sink->set_level(spdlog::level::info);
    auto ordered = std::make_shared<AfterHeldLineSink>(std::move(sink));
    ordered->set_level(spdlog::level::info);
    auto logger = std::make_shared<spdlog::logger>(std::move(target), std::move(ordered));
    logger->set_formatter(make_log_formatter());
    logger->set_level(spdlog::level::info);
    return logger;
}

void install_logging(bool colours) {
    // The colour sink writes a line in five pieces (time, colour, level,
    // colour reset, message); unbuffered, each piece is a system call of its
    // own. Line buffering makes the whole line one write, and the sink still
    // flushes after every line.
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    spdlog::set_default_logger(make_stderr_logger(std::string(kDefaultTarget), colours));
}

}  // namespace app
