// The executable's command line and start-up, seen from outside: exit
// statuses, what reaches standard output and standard error, and that a
// refused start leaves the storage root alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/agent_process.hpp"
#include "support/temp_dir.hpp"
#include "json/json.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Includes the newline, so a match in standard error means the whole line was written.
constexpr std::string_view kBanner = "[vedidur-eriza-vadir] Stdio server initialized (v0.1)\n";

// Counts overlapping matches, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". An empty needle would give the length plus one.
std::size_t count_of(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Computes the digest with OpenSSL in the test process, so the hash the agent reports about itself
// is compared with an independent value. A file that cannot be opened would yield the digest of
// empty input.
std::string file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> chunk(1 << 20);
    // A short final read sets the stream's fail state yet still delivers bytes, so gcount() has to
    // be checked too or the tail would be left out of the hash. With 2.5 MiB there are two full
    // chunks, then half a chunk, then a read of zero that ends the loop.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx, chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // OpenSSL sets length to the bytes really written, 32 for SHA-256, while the buffer has room
    // for the largest digest. The loop below therefore yields 64 hex digits.
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two hex digits and the terminating null. The %02x keeps a leading zero, so byte 10
        // becomes "0a" and the text length stays fixed.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Gives each test its own temporary directory, which serves as the agent's working directory and
// as the base of its isolated environment. run() covers the usual case of start, feed input and
// wait; options() is there for tests that must change the set-up before starting the agent.
class CliTest : public ::testing::Test {
protected:
    // Not created by the tests themselves: whether the agent creates it is
    // part of what they check.
    [[nodiscard]] std::string storage_root() const { return (dir_.path() / "storage").string(); }
    // Used by the export test, whose command lines name no storage root, to check that nothing
    // appears at this place either.
    [[nodiscard]] std::filesystem::path default_storage_root() const {
        return dir_.path() / "tmp" / "moradel_zaver_storage";
    }

    // With the default empty input the agent meets end of input at once, which is what lets the
    // server cases finish.
    e2e::Finished run(std::vector<std::string> args, std::string_view input = {},
                      std::chrono::milliseconds timeout = 30s) {
        auto done = e2e::run_agent(options(std::move(args)), input, timeout);
        if (!done) {
            // ADD_FAILURE rather than ASSERT, which cannot be used in a function that returns a
            // value. The caller carries on with an empty result, so further expectations may fail
            // after this one; the first message is the cause.
            ADD_FAILURE() << done.error();
            return {};
        }
        return std::move(*done);
    }

    // Returns a fresh value, so a test can alter its copy without affecting later runs. Tests with
    // a local variable named options have to call it through this->.
    e2e::SpawnOptions options(std::vector<std::string> args) {
        return e2e::SpawnOptions{
            .args = std::move(args),
            .env = e2e::isolated_environment(dir_.path()),
            .working_directory = dir_.path(),
        };
    }

    static e2e::ExitStatus exited(int code) { return e2e::ExitStatus{code, 0}; }

    test_support::TempDir dir_;
};

// ----------------------------------------------------------- --build-info

TEST_F(CliTest, BuildInfoPrintsOneCompactLineOfProvenance) {
    const e2e::Finished done = run({"--build-info"});
    EXPECT_EQ(done.status, exited(0));
    EXPECT_EQ(done.err, "");
    // One newline in total, and the next check puts it at the end: together they prove that the
    // output is a single line.
    ASSERT_EQ(count_of(done.out, "\n"), 1u) << done.out;
    ASSERT_TRUE(done.out.ends_with("\n"));
    const std::string line = done.out.substr(0, done.out.size() - 1);

    auto value = json::parse_value(line);
    ASSERT_TRUE(value.has_value()) << line;
    ASSERT_TRUE(value->is_object());
    // The count rules out extra members; the comparison of the whole line at the end of the test
    // names the six.
    EXPECT_EQ(value->as_object().size(), 6u);
    // Turns an absent or non-string member into "<missing>", so a wrong report shows up as a
    // failed comparison instead of a null dereference.
    const auto text = [&](std::string_view key) -> std::string {
        const json::Value* member = value->find(key);
        return member != nullptr && member->is_string() ? member->as_string() : std::string("<missing>");
    };

    const std::string commit = text("source_commit");
    EXPECT_THAT(commit, ::testing::MatchesRegex("[0-9a-f]{40}"));
    const json::Value* dirty = value->find("source_dirty");
    // Fatal because the next line dereferences the pointer and reads it as a boolean.
    ASSERT_TRUE(dirty != nullptr && dirty->is_bool());
    const std::string dirty_text = dirty->as_bool() ? "true" : "false";
    EXPECT_EQ(text("target_triple"), "x86_64-unknown-linux-gnu");
    const std::string marker = text("build_marker");
    EXPECT_EQ(marker, "moradel-agent-build:" + commit + ":" + dirty_text + ":x86_64-unknown-linux-gnu");
    if (!dirty->as_bool()) {
        // Adds up as 20 for "moradel-agent-build:", 40 for the commit, 1 for a colon, 5 for
        // "false", 1 for a colon and 24 for the target triple. A dirty build says "true" and is
        // one shorter, hence the condition.
        EXPECT_EQ(marker.size(), 91u);
    }
    const std::string sha = file_sha256(e2e::agent_path());
    // The reported hash must be that of the executable file the tests start, read from disk here.
    EXPECT_EQ(text("binary_sha256"), sha);

    // Declaration order and no white space: the whole line is fixed by the
    // values above.
    EXPECT_EQ(line, R"({"agent_version":"1.2.2","source_commit":")" + commit + R"(","source_dirty":)" + dirty_text +
                        R"(,"target_triple":"x86_64-unknown-linux-gnu","build_marker":")" + marker +
                        R"(","binary_sha256":")" + sha + R"("})");
}

TEST_F(CliTest, BuildInfoWinsOverEveryOtherMode) {
    const std::string expected = run({"--build-info"}).out;
    // Without this, a plain run that printed nothing would let the comparisons below pass on two
    // empty strings.
    ASSERT_FALSE(expected.empty());

    // Some of these would be refused without --build-info: an export without ids and a tool list
    // with a duplicate both exit with status 1 in later tests. Success here shows that the build
    // information is answered before those checks are made.
    const std::vector<std::vector<std::string>> cases = {
        {"--export-task-report", "--build-info"},
        {"--build-info", "--export-task-report", "--session-id", "s", "--turn-id", "t", "--storage-root",
         storage_root()},
        {"--build-info", "--benchmark-mode", "--storage-root", storage_root(), "--benchmark-allowed-tools",
         "read_file,read_file"},
        {"-s", "--build-info"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const e2e::Finished done = run(args);
        EXPECT_EQ(done.status, exited(0));
        EXPECT_EQ(done.out, expected);
        EXPECT_EQ(done.err, "");
        EXPECT_FALSE(std::filesystem::exists(storage_root()));
    }
}

TEST_F(CliTest, ClosedStandardOutputIsAWriteErrorNotASilentDeath) {
    auto options = this->options({"--build-info"});
    options.stdout_closed = true;
    // Calls run_agent directly because run() builds its own options and would lose the closed
    // output.
    auto done = e2e::run_agent(options);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->status, exited(1));
    EXPECT_THAT(done->err, StartsWith("Error: "));
}

// ----------------------------------------------------------- server start

TEST_F(CliTest, ServerRunsUntilEndOfInputWithOneBanner) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-s"},
        {"--stdio"},
        // Outside benchmark mode the storage root is only a setting: nothing
        // is created before `initialize`.
        {"--storage-root", storage_root()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const e2e::Finished done = run(args);
        // End of input is a normal way to stop the server, so the status is 0. With no request
        // read there is nothing to answer, and standard output stays empty.
        EXPECT_EQ(done.status, exited(0));
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(count_of(done.err, kBanner), 1u) << done.err;
        EXPECT_FALSE(std::filesystem::exists(storage_root()));
    }
}

// libcurl and the thirty-odd libraries it brings cost a run some 15 ms to
// map: only the server, which speaks HTTP, loads them.
TEST_F(CliTest, OnlyTheServerLoadsTheHttpLibrary) {
    struct Case {
        std::vector<std::string> args;
        bool loads;
    };
    const std::vector<Case> cases = {
        {{"--build-info"}, false},
        {{"--export-task-report", "--storage-root", storage_root(), "--session-id", "s", "--turn-id", "t"}, false},
        {{}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A folder per case keeps one run's traces from being read as another's, which matters
        // because the last case is expected to load libcurl and the others are not.
        SCOPED_TRACE(::testing::PrintToString(cases[i].args));
        // The dynamic loader names each library it loads in files of its own.
        const std::filesystem::path traces = dir_.path() / ("loads-" + std::to_string(i));
        std::filesystem::create_directories(traces);
        auto options = this->options(cases[i].args);
        // These two variables are read by the glibc dynamic loader, not by the agent. The second
        // sends the trace to files instead of standard error and has the process id added to its
        // name, which is why the folder is listed below rather than one known file opened.
        options.env.emplace_back("LD_DEBUG", "files");
        options.env.emplace_back("LD_DEBUG_OUTPUT", (traces / "trace").string());
        auto done = e2e::run_agent(options, "", 30s);
        ASSERT_TRUE(done.has_value()) << done.error();
        std::string loaded;
        for (const auto& file : std::filesystem::directory_iterator(traces)) {
            std::ifstream in(file.path(), std::ios::binary);
            loaded.append(std::istreambuf_iterator<char>(in), {});
        }
        // Proves that a trace was really captured. An empty one would otherwise satisfy the cases
        // that expect no libcurl.
        ASSERT_THAT(loaded, HasSubstr("libc.so.6"));
        EXPECT_EQ(loaded.find("libcurl.so") != std::string::npos, cases[i].loads);
    }
}

TEST_F(CliTest, BannerComesBeforeAnyInputIsRead) {
    // Uses spawn and not run(), which would supply the input and wait for the exit before the
    // banner could be looked for.
    auto agent = e2e::AgentProcess::spawn(options({}));
    ASSERT_TRUE(agent.has_value()) << agent.error();
    // Standard input stays open: the banner must not wait for it.
    EXPECT_TRUE(agent->wait_for_stderr(kBanner, 20s)) << agent->stderr_so_far();
    // Standard error is counted again after the exit, so a second banner printed during shutdown
    // would be noticed too.
    const e2e::Finished done = agent->finish(20s);
    EXPECT_EQ(done.status, exited(0));
    EXPECT_EQ(count_of(done.err, kBanner), 1u) << done.err;
}

TEST_F(CliTest, BenchmarkModeAcceptsAskUserBesideRegistryTools) {
    // The tool option is given twice and one value holds a comma-separated pair, so three names
    // from two occurrences have to be accepted together.
    const e2e::Finished done = run({"--benchmark-mode", "--storage-root", storage_root(), "--benchmark-allowed-tools",
                                    "ask_user,read_file", "--benchmark-allowed-tools", "git_diff"});
    EXPECT_EQ(done.status, exited(0));
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(count_of(done.err, kBanner), 1u) << done.err;
}

// ----------------------------------------------------------- refusals

TEST_F(CliTest, UsageErrorsExitWithStatusTwo) {
    // Mostly combinations that break a requirement between options, such as an id without the
    // export or benchmark mode without its root or its tools. They end with status 2 and the usage
    // text, while arguments that parse but are refused later end with status 1, as the export and
    // benchmark tests below show.
    const std::vector<std::vector<std::string>> cases = {
        {"--session-id", "s"},
        {"--turn-id", "t"},
        {"--objective-success", "true"},
        {"--export-task-report", "--session-id", "s", "--turn-id", "t", "--objective-success", "yes"},
        {"--benchmark-mode", "--benchmark-allowed-tools", "read_file"},
        {"--benchmark-mode", "--storage-root", storage_root()},
        {"--benchmark-allowed-tools", "read_file", "--storage-root", storage_root()},
        {"--benchmark-mode", "--storage-root", storage_root(), "--benchmark-allowed-tools", "read_file",
         "--export-task-report", "--session-id", "s", "--turn-id", "t"},
        {"--storage-root"},
        // Requirements are checked while the command line is read, before
        // --build-info is looked at.
        {"--build-info", "--session-id", "s"},
        {"--no-such-option"},
        {"positional"},
        // The PDF worker is recognised only with exactly its two paths.
        {"--attachment-pdf-worker", "in.pdf", "out.txt", "extra"},
        {"--attachment-pdf-worker", "in.pdf"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const e2e::Finished done = run(args);
        EXPECT_EQ(done.status, exited(2));
        EXPECT_EQ(done.out, "");
        EXPECT_THAT(done.err, HasSubstr("Usage: vedidur-eriza-vadir"));
        // No banner means the server was not started before the refusal.
        EXPECT_EQ(count_of(done.err, kBanner), 0u);
        EXPECT_FALSE(std::filesystem::exists(storage_root()));
    }
}

// Both act while the command line is read, so they win over --build-info.
TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
    const std::vector<std::vector<std::string>> help = {{"--help"}, {"-h"}, {"--build-info", "--help"}};
    for (const auto& args : help) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const e2e::Finished done = run(args);
        EXPECT_EQ(done.status, exited(0));
        EXPECT_EQ(done.err, "");
        EXPECT_THAT(done.out, HasSubstr("Redaroz Iroda Agent - Stdio JSONL Protocol Executable"));
        // The upper-case names are the value placeholders shown in the help text, so renaming an
        // option's value breaks this test as well.
        for (const char* expected : {"--stdio", "--export-task-report", "SESSION_ID", "TURN_ID", "STORAGE_ROOT",
                                     "--benchmark-mode", "BENCHMARK_ALLOWED_TOOLS", "OBJECTIVE_SUCCESS",
                                     "Print build provenance for the current executable as JSON"}) {
            EXPECT_THAT(done.out, HasSubstr(expected));
        }
    }
    const std::vector<std::vector<std::string>> version = {{"--version"}, {"-V"}, {"-V", "--build-info"}};
    for (const auto& args : version) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const e2e::Finished done = run(args);
        EXPECT_EQ(done.status, exited(0));
        EXPECT_EQ(done.out, "vedidur-eriza-vadir 1.2.2\n");
        EXPECT_EQ(done.err, "");
    }
}

TEST_F(CliTest, ExportChecksItsArgumentsAndCreatesNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The session id is checked before the turn id: with neither given, the error names
    // --session-id. Status 1 rather than 2 shows that the command line itself was accepted.
    const std::vector<Case> cases = {
        {{"--export-task-report"}, "Error: --session-id is required with --export-task-report\n"},
        {{"--export-task-report", "--turn-id", "t"}, "Error: --session-id is required with --export-task-report\n"},
        {{"--export-task-report", "--session-id", "s"}, "Error: --turn-id is required with --export-task-report\n"},
        // With both ids the export opens the store: task_report_test.cpp.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const e2e::Finished done = run(c.args);
        EXPECT_EQ(done.status, exited(1));
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(storage_root()));
        // No case passes --storage-root, so the default place is the one a hasty start would have
        // created.
        EXPECT_FALSE(std::filesystem::exists(default_storage_root()));
    }
}

TEST_F(CliTest, RefusedBenchmarkStartLeavesNoTrace) {
    struct Case {
        std::vector<std::string> tools;  // values of --benchmark-allowed-tools, one per occurrence
        std::string err;
    };
    // The names are checked before the store is opened: although a valid storage root is given in
    // each case, it must still be absent afterwards.
    const std::vector<Case> cases = {
        {{"read_file,read_file"}, "Error: Benchmark tool allowlist contains duplicate tool names\n"},
        // Occurrences append, so a name repeated across them is a duplicate.
        {{"read_file", "list_files,read_file"}, "Error: Benchmark tool allowlist contains duplicate tool names\n"},
        {{"read_file,run_shell"}, "Error: Benchmark tool allowlist contains unknown tool 'run_shell'\n"},
    };
    for (const Case& c : cases) {
        // Rebuilds the command line with one option per entry in tools. The second case therefore
        // passes the option twice, first with "read_file" and then with "list_files,read_file".
        std::vector<std::string> args = {"--benchmark-mode", "--storage-root", storage_root()};
        for (const std::string& value : c.tools) {
            args.push_back("--benchmark-allowed-tools");
            args.push_back(value);
        }
        SCOPED_TRACE(::testing::PrintToString(args));
        const e2e::Finished done = run(args);
        EXPECT_EQ(done.status, exited(1));
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(storage_root()));
    }
}

TEST_F(CliTest, PdfWorkerFormIsDivertedBeforeTheParser) {
    const std::filesystem::path output = dir_.path() / "out.txt";
    // in.pdf was not created, so the worker itself fails. Status 1 with the worker's message,
    // instead of 2 with the usage text, shows that the arguments did not reach the ordinary
    // parser.
    const e2e::Finished done = run({"--attachment-pdf-worker", (dir_.path() / "in.pdf").string(), output.string()});
    EXPECT_EQ(done.status, exited(1));
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err,
              "PDF extraction worker failed: PDF text extraction failed; the file may be encrypted, damaged, or "
              "image-only\n");
    // A failed extraction must not leave an output file that could be taken for a result.
    EXPECT_FALSE(std::filesystem::exists(output));

    // An input that is a FIFO is refused, not waited on for a writer.
    ASSERT_EQ(::mkfifo((dir_.path() / "pipe.pdf").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // limit of 5 s instead of the usual 30 makes such a wait show up quickly as a failure.
    const e2e::Finished piped =
        run({"--attachment-pdf-worker", (dir_.path() / "pipe.pdf").string(), output.string()}, {}, 5s);
    EXPECT_EQ(piped.status, exited(1));
    // Compared with the first run's output: a FIFO and a missing file give the same message.
    EXPECT_EQ(piped.err, done.err);
    EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
