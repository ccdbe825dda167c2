/*
 * Checks how command lines become either parsed arguments or an early exit that carries a status.
 * The tests run their words through one helper, which calls the parser with string streams in
 * place of the real output streams, so a test can check the result and the printed text together.
 * Accepted command lines are compared field by field. Refused ones must give status 2 with text on
 * the error stream only, while help and version use the same exit path with status 0 and text on
 * the output stream only. A second helper cuts one option's entry out of the help text.
 */
#include "app/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Outcome of one parser call. Help and version requests also land on the error side of `result`,
// so a missing value does not by itself mean bad usage; `status` tells the two apart.
struct Parsed {
    std::expected<app::Args, app::ParserExit> result;
    std::string out;
    std::string err;
};

// Takes the words without the program name and by value, because the name is put in front of them
// here. The pointers in `argv` point into `args`, so `args` must stay unchanged from the loop
// until the parser returns.
Parsed parse(std::vector<std::string> args) {
    // Has to come before the pointers are collected: inserting at the front moves the strings and
    // would leave earlier `c_str()` pointers dangling.
    args.insert(args.begin(), "vedidur-eriza-vadir");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out;
    std::ostringstream err;
    auto result = app::parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
    return Parsed{std::move(result), out.str(), err.str()};
}

// The help entry of `option`: the line that declares it and the lines that
// continue it (the description moves to the next line when the option's
// own text is long).
std::string option_entry(const std::string& help, std::string_view option) {
    std::istringstream lines(help);
    std::string entry;
    for (std::string line; std::getline(lines, line);) {
        // Is npos for a blank or empty line, which is why `declares` tests it before indexing.
        const std::size_t start = line.find_first_not_of(' ');
        const bool declares = start != std::string::npos && line[start] == '-';
        if (!entry.empty()) {
            // The entry ends at the next line that starts with a dash or at a blank line. A
            // wrapped description line that itself began with a dash would therefore cut the entry
            // short.
            if (declares || start == std::string::npos) break;
            entry += '\n' + line;
            continue;
        }
        // The name must be followed by a space or the end of the line, so a longer option with the
        // same beginning does not match. For "  --turn-id X", `start` is 2, nine characters are
        // compared, and position 11 must be a space. An option listed after a short form on the
        // same line is not found.
        if (declares && line.compare(start, option.size(), option) == 0 &&
            (line.size() == start + option.size() || line[start + option.size()] == ' ')) {
            entry = line;
        }
    }
    // Empty when no line declares the option, which makes a caller's substring check fail.
    return entry;
}

TEST(ParseCommandLine, NothingGivenMeansTheStdioServerWithDefaults) {
    // Only the first element spells out its type; the compiler deduces the list's element type
    // from it and converts the other braces to match.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-s"}, {"--stdio"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Parsed p = parse(args);
        ASSERT_TRUE(p.result.has_value()) << p.err;
        const app::Args& a = *p.result;
        EXPECT_TRUE(a.stdio);
        EXPECT_FALSE(a.export_task_report);
        EXPECT_EQ(a.session_id, std::nullopt);
        EXPECT_EQ(a.turn_id, std::nullopt);
        EXPECT_EQ(a.storage_root, std::nullopt);
        EXPECT_FALSE(a.benchmark_mode);
        EXPECT_TRUE(a.benchmark_allowed_tools.empty());
        // Unset is distinct from false here: an outcome that was never given must not read as a
        // reported failure.
        EXPECT_EQ(a.objective_success, std::nullopt);
        EXPECT_FALSE(a.build_info);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "");
    }
}

TEST(ParseCommandLine, AllowedToolsSplitAtCommasAndAppendAcrossOccurrences) {
    const Parsed p = parse({"--benchmark-mode", "--storage-root", "/srv/bench", "--benchmark-allowed-tools",
                            "read_file", "--benchmark-allowed-tools", "list_files,search_text"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    EXPECT_TRUE(p.result->benchmark_mode);
    EXPECT_EQ(p.result->storage_root, std::filesystem::path("/srv/bench"));
    // Order matters as well as content: one name from the first occurrence, then two from the
    // second, give a flat list of three in the order typed.
    EXPECT_THAT(p.result->benchmark_allowed_tools, ElementsAre("read_file", "list_files", "search_text"));
}

TEST(ParseCommandLine, ExportTakesItsIdsAndAnOptionalOutcome) {
    struct Case {
        std::vector<std::string> extra;
        std::optional<bool> outcome;
    };
    // Covers no outcome, both words, and the value joined with an equals sign. The last two cases
    // must give the same result.
    for (const Case& c : {Case{{}, std::nullopt}, Case{{"--objective-success", "true"}, true},
                          Case{{"--objective-success", "false"}, false},
                          Case{{"--objective-success=false"}, false}}) {
        std::vector<std::string> args = {"--export-task-report", "--session-id", "sess-1", "--turn-id", "turn-2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const Parsed p = parse(args);
        ASSERT_TRUE(p.result.has_value()) << p.err;
        EXPECT_TRUE(p.result->export_task_report);
        EXPECT_EQ(p.result->session_id, "sess-1");
        EXPECT_EQ(p.result->turn_id, "turn-2");
        // Compares optionals, so an empty one does not equal one holding false.
        EXPECT_EQ(p.result->objective_success, c.outcome);
    }
}

TEST(ParseCommandLine, ExportIdsAreCheckedLaterNotByTheParser) {
    // Missing ids get the export's own messages (exit status 1), so the
    // parser must let these through.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--export-task-report"}, {"--export-task-report", "--session-id", "s"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_TRUE(parse(args).result.has_value());
    }
}

TEST(ParseCommandLine, UsageErrorsEndWithStatusTwoOnStandardError) {
    // The groups are: options given without the export they belong to, outcome values other than
    // lowercase true and false, benchmark options that lack a partner or are combined with export,
    // then missing or repeated values and unknown words.
    const std::vector<std::vector<std::string>> cases = {
        {"--session-id", "s"},
        {"--turn-id", "t"},
        {"--objective-success", "false"},
        {"--export-task-report", "--session-id", "s", "--turn-id", "t", "--objective-success", "yes"},
        {"--export-task-report", "--session-id", "s", "--turn-id", "t", "--objective-success", "1"},
        {"--export-task-report", "--session-id", "s", "--turn-id", "t", "--objective-success", "TRUE"},
        {"--benchmark-mode", "--benchmark-allowed-tools", "read_file"},
        {"--benchmark-mode", "--storage-root", "r"},
        {"--benchmark-allowed-tools", "read_file"},
        {"--benchmark-mode", "--storage-root", "r", "--benchmark-allowed-tools", "read_file", "--export-task-report"},
        // One value per occurrence: the second word is not swallowed into the list.
        {"--benchmark-mode", "--storage-root", "r", "--benchmark-allowed-tools", "read_file", "list_files"},
        {"--session-id"},
        {"--session-id", "a", "--session-id", "b", "--export-task-report"},
        {"--attachment-pdf-worker"},
        {"--unknown"},
        {"stray"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Parsed p = parse(args);
        // Must stop the test on failure, since calling `error()` on a result that holds a value is
        // undefined.
        ASSERT_FALSE(p.result.has_value());
        EXPECT_EQ(p.result.error().status, 2);
        EXPECT_EQ(p.out, "");
        EXPECT_THAT(p.err, HasSubstr("Usage: vedidur-eriza-vadir [OPTIONS]"));
        EXPECT_THAT(p.err, HasSubstr("--help"));
    }
}

TEST(ParseCommandLine, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
    const Parsed help = parse({"--help"});
    ASSERT_FALSE(help.result.has_value());
    EXPECT_EQ(help.result.error().status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* text : {"Redaroz Iroda Agent - Stdio JSONL Protocol Executable",
                             "Run agent in JSONL stdio server mode (default)",
                             "Export a machine-readable report for one completed or interrupted turn",
                             "Require durable telemetry storage for controlled local benchmark runs",
                             "Comma-separated tool names permitted during a benchmark-mode runtime",
                             "Optional externally verified outcome; agent completion alone is not objective success",
                             "Print build provenance for the current executable as JSON", "SESSION_ID", "TURN_ID",
                             "STORAGE_ROOT", "BENCHMARK_ALLOWED_TOOLS", "OBJECTIVE_SUCCESS"}) {
        // Each text has to appear unbroken, so a description wrapped in the middle would fail
        // here.
        EXPECT_THAT(help.out, HasSubstr(text));
    }
    // Each option that takes a value says what the value is for.
    const std::vector<std::pair<std::string, std::string>> described{
        {"--session-id", "Session of the turn that --export-task-report reports"},
        {"--turn-id", "Turn that --export-task-report reports"},
        {"--storage-root", "Storage root that --export-task-report reads (default: "
                           "$TMPDIR/moradel_zaver_storage) and --benchmark-mode opens"},
    };
    // Searches only the option's own entry, so a description attached to the wrong option fails
    // even though the full help contains it.
    for (const auto& [option, text] : described) {
        EXPECT_THAT(option_entry(help.out, option), HasSubstr(text)) << help.out;
    }

    const Parsed version = parse({"--version"});
    ASSERT_FALSE(version.result.has_value());
    EXPECT_EQ(version.result.error().status, 0);
    // Compares the whole output, newline included, so this line has to change along with the
    // program's version number.
    EXPECT_EQ(version.out, "vedidur-eriza-vadir 1.2.2\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
