// Log lines reach the process's default logger at their own level, under
// the default target or one given, and lines below the logger's level are
// never formatted.
#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

// Installs a default logger writing "level target: message" lines into a
// string, and puts the previous one back at the end.
class CapturedLog {
public:
    // The logger to put back is taken in the initializer list, before the body replaces the
    // default one.
    explicit CapturedLog(spdlog::level::level_enum level) : previous_(spdlog::default_logger()) {
        // The name "agent" is what %n prints for lines given no target of their own. The sink
        // keeps a reference to out_, not a copy, so the stream has to outlive every use of this
        // logger.
        auto logger = std::make_shared<spdlog::logger>("agent", std::make_shared<spdlog::sinks::ostream_sink_st>(out_));
        // %l writes the level's full name, which is why a warn line is expected to start with
        // "warning".
        logger->set_pattern("%l %n: %v");
        logger->set_level(level);
        spdlog::set_default_logger(std::move(logger));
    }
    // The body runs before the members are destroyed, so the default logger has stopped pointing
    // at out_ by the time that stream goes.
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Counts how often it is formatted.
struct Counted {
    // A pointer, so that formatting a const or copied Counted still counts in the test's own
    // variable.
    int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> {
    // Returning begin() consumes no format spec: "{}" is accepted, while something like "{:x}" is
    // a format error.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const Counted& counted, fmt::format_context& ctx) const {
        ++*counted.formatted;
        return fmt::format_to(ctx.out(), "counted");
    }
};

namespace {

TEST(Log, LinesReachTheDefaultLoggerAtTheirLevelAndTarget) {
    CapturedLog log(spdlog::level::debug);
    platform::log::debug("state {}", "idle");
    platform::log::info("took {} ms truncated={}", 12, true);
    platform::log::warn("path {} ignored", std::string("a/b"));
    platform::log::error("{{braces}} stay {}", 1.5);
    platform::log::info_as("agent::tools::search", "done matches={}", 3u);
    // Shows that the target given to info_as held for that one line and the default logger kept
    // its name.
    platform::log::warn("after the other target");
    EXPECT_EQ(log.text(),
              "debug agent: state idle\n"
              "info agent: took 12 ms truncated=true\n"
              "warning agent: path a/b ignored\n"
              "error agent: {braces} stay 1.5\n"
              "info agent::tools::search: done matches=3\n"
              "warning agent: after the other target\n");
}

TEST(Log, LinesBelowTheLoggersLevelAreNeitherFormattedNorWritten) {
    CapturedLog log(spdlog::level::warn);
    EXPECT_FALSE(platform::log::enabled(platform::log::Level::debug));
    EXPECT_FALSE(platform::log::enabled(platform::log::Level::info));
    EXPECT_TRUE(platform::log::enabled(platform::log::Level::warn));
    EXPECT_TRUE(platform::log::enabled(platform::log::Level::error));
    int formatted = 0;
    platform::log::debug("{}", Counted{&formatted});
    platform::log::info("{}", Counted{&formatted});
    platform::log::info_as("agent::tools::search", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(log.text(), "");
    // The same argument at an enabled level is the control: it raises the count from 0 to 1, so
    // the zero above comes from the level check and not from a formatter that goes unused.
    platform::log::warn("{}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(log.text(), "warning agent: counted\n");
}

}  // namespace
