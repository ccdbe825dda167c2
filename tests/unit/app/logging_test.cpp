#include "app/logging.hpp"
#include "platform/stderr_lines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::MatchesRegex;

TEST(LogColours, OnlyANonEmptyNoColorTurnsThemOff) {
    EXPECT_TRUE(app::log_colours_wanted(nullptr));
    EXPECT_TRUE(app::log_colours_wanted(""));
    for (const char* value : {"1", "0", "false", " "}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(app::log_colours_wanted(value));
    }
}

// Points the process's standard error at a file for the life of the object
// and hands back what was written there. The logger writes through stderr
// itself, so this is the only way to see its real output.
class CapturedStderr {
public:
    CapturedStderr() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vez-log-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        path_ = pattern;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() {
        restore();
        std::filesystem::remove(path_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // What was written so far.
    std::string written() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string finish() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::filesystem::path path_;
    int saved_ = -1;
};

// The logger stamps from the system clock; std::time may read a coarser
// clock that lags it by a tick, so near a second's edge it would put the
// bound below the stamp.
std::string utc_now() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    return out;
}

TEST(StderrLogger, WritesTheEventLayoutInUtcAtInfoAndAbove) {
    const std::string before = utc_now();
    CapturedStderr captured;
    {
        auto logger = app::make_stderr_logger("agent::tools::search", false);
        logger->debug("not shown");
        logger->info("workspace search completed files_scanned={}", 12);
        logger->warn("slow");
        logger->error("failed");
        logger->flush();
    }
    const std::string text = captured.finish();
    const std::string after = utc_now();

    const std::string stamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)";
    EXPECT_THAT(text, MatchesRegex(stamp + "  INFO agent::tools::search: workspace search completed files_scanned=12\n" +
                                   stamp + "  WARN agent::tools::search: slow\n" +  //
                                   stamp + " ERROR agent::tools::search: failed\n"));
    // Seconds resolution is enough to tell UTC from local time.
    ASSERT_GE(text.size(), 19u);
    EXPECT_GE(text.substr(0, 19), before);
    EXPECT_LE(text.substr(0, 19), after);
}

TEST(StderrLogger, ColoursTheLevelOnlyWhenAsked) {
    for (const bool colours : {true, false}) {
        SCOPED_TRACE(colours);
        CapturedStderr captured;
        {
            auto logger = app::make_stderr_logger("t", colours);
            logger->info("m");
            logger->flush();
        }
        const std::string text = captured.finish();
        // Standard error is a file here, not a terminal: colours must not
        // depend on that.
        if (colours) {
            EXPECT_THAT(text, ::testing::HasSubstr("Z \x1b[32m INFO\x1b[m t: m\n"));
        } else {
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
            EXPECT_THAT(text, ::testing::EndsWith("Z  INFO t: m\n"));
        }
    }
}

// A request's trace line is held back to go out with its response line in
// one write; a log line written meanwhile sends it first, so the lines keep
// the order in which they were made.
TEST(StderrLogger, AHeldTraceLineKeepsItsPlace) {
    CapturedStderr captured;
    {
        auto logger = app::make_stderr_logger("t", false);
        platform::hold_stderr_line("[IPC] request 1 method=a");
        logger->warn("during the request");
        platform::write_stderr_line("[IPC] response 1 method=a status=ok");
        platform::hold_stderr_line("[IPC] request 2 method=b");
        platform::write_stderr_line("[IPC] response 2 method=b status=ok");
        platform::hold_stderr_line("[IPC] request 3 method=c");
        platform::release_held_stderr_line();
        platform::release_held_stderr_line();
        logger->flush();
    }
    EXPECT_THAT(captured.finish(), MatchesRegex("\\[IPC\\] request 1 method=a\n"
                                                ".*  WARN t: during the request\n"
                                                "\\[IPC\\] response 1 method=a status=ok\n"
                                                "\\[IPC\\] request 2 method=b\n"
                                                "\\[IPC\\] response 2 method=b status=ok\n"
                                                "\\[IPC\\] request 3 method=c\n"));
}

// Values from outside (request ids, method names, paths, session ids, error
// texts quoted from input) end up inside diagnostic lines. None of them may
// start a line of its own or drive the terminal that shows standard error:
// control characters and bytes that are not UTF-8 are written as visible
// escapes, and every other character as it is.
struct HostileValue {
    const char* name;
    std::string value;
    std::string shown;
};

const std::vector<HostileValue>& hostile_values() {
    static const std::vector<HostileValue> values = {
        {"line feed forging a log line", "a\n2026-12-14T04:54:29.802177Z  INFO t: forged",
         "a\\n2026-12-14T04:54:29.802177Z  INFO t: forged"},
        {"line feed forging a trace line", "x\n[IPC] response 1 method=x status=ok",
         "x\\n[IPC] response 1 method=x status=ok"},
        {"carriage return", "ok\rforged", "ok\\rforged"},
        {"tab", "a\tb", "a\\tb"},
        {"escape sequences", "\x1b[2J\x1b[31mred\x1b]0;title\x07", "\\x1b[2J\\x1b[31mred\\x1b]0;title\\x07"},
        {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 control", "a\xc2\x9b" "31m", "a\\u{9b}31m"},
        {"invalid UTF-8", "a\xff\xc3(b\xed\xa0\x80 \xe2\x82", "a\\xff\\xc3(b\\xed\\xa0\\x80 \\xe2\\x82"},
        {"valid multibyte text", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xc2\xa0\\n",
         "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xc2\xa0\\n"},
    };
    return values;
}

TEST(StderrLogger, ShowsOutsideValuesOnTheirOwnLineWithVisibleEscapes) {
    for (const HostileValue& c : hostile_values()) {
        SCOPED_TRACE(c.name);
        CapturedStderr captured;
        {
            auto logger = app::make_stderr_logger("t", false);
            logger->warn("request failed id={} error={}", c.value, c.value);
            logger->flush();
        }
        const std::string text = captured.finish();
        EXPECT_THAT(text, ::testing::EndsWith("Z  WARN t: request failed id=" + c.shown + " error=" + c.shown + "\n"));
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    }
}

TEST(StderrLines, ShowOutsideValuesOnTheirOwnLineWithVisibleEscapes) {
    for (const HostileValue& c : hostile_values()) {
        SCOPED_TRACE(c.name);
        CapturedStderr captured;
        platform::hold_stderr_line("[IPC] request " + c.value + " method=m");
        platform::write_stderr_line("[IPC] response r method=" + c.value + " status=ok");
        EXPECT_EQ(captured.finish(), "[IPC] request " + c.shown + " method=m\n" +  //
                                         "[IPC] response r method=" + c.shown + " status=ok\n");
    }
}

// A batch keeps the calling thread's lines in memory until it ends; a line
// of another thread, or a log line, sends what waits first, so the lines
// still come out in the order in which they were made.
TEST(StderrLogger, BatchedLinesWaitAndKeepTheirPlace) {
    CapturedStderr captured;
    struct EndBatch {
        ~EndBatch() { platform::end_stderr_batch(); }
    } end_batch;
    {
        auto logger = app::make_stderr_logger("t", false);
        platform::begin_stderr_batch();
        platform::hold_stderr_line("[IPC] request 1 method=a");
        platform::write_stderr_line("[IPC] response 1 method=a status=ok");
        platform::release_held_stderr_line();
        EXPECT_EQ(captured.written(), "");
        std::thread([] { platform::write_stderr_line("from another thread"); }).join();
        EXPECT_EQ(captured.written(),
                  "[IPC] request 1 method=a\n[IPC] response 1 method=a status=ok\nfrom another thread\n");

        platform::write_stderr_line("batched again");
        logger->warn("a log line");
        logger->flush();
        platform::hold_stderr_line("[IPC] request 2 method=b");
        platform::end_stderr_batch();
        platform::write_stderr_line("after the batch");
    }
    EXPECT_THAT(captured.finish(), MatchesRegex("\\[IPC\\] request 1 method=a\n"
                                                "\\[IPC\\] response 1 method=a status=ok\n"
                                                "from another thread\n"
                                                "batched again\n"
                                                ".*  WARN t: a log line\n"
                                                "\\[IPC\\] request 2 method=b\n"
                                                "after the batch\n"));
}

}  // namespace
