// The stdio protocol seen from a front end: the real executable over pipes,
// its answers on standard output, its trace and diagnostics on standard
// error, and how it ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.hpp"
#include "support/temp_dir.hpp"
#include "server/dispatcher.hpp"

// Starts the real executable, feeds it request lines and compares its output streams and exit
// status with text built by small helpers. Most tests go through run, which writes the input,
// closes it and collects the output, and then through expect_clean_exit. Tests that need an open
// input, a closed output or an unreadable input start the process in their own way. Because each
// answer is compared literally, the helpers hold the wire format in one place, and the temporary
// directory gives each test an environment of its own.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Upper bound for each wait on the agent; a healthy run ends long before it, so it only matters
// when something hangs.
constexpr auto kPatience = 30s;
// Used only to check that the text is absent, so it has to match the executable's own wording for
// those checks to mean anything.
constexpr std::string_view kDeadlineMessage = "Shutdown deadline reached";

// Nothing is escaped, which lets a test send raw bytes in the id or method. Params are JSON text
// and the key is left out when they are empty. The newline is left to the caller, so that a test
// can also send a last line without one.
std::string request(std::string_view id, std::string_view method, std::string_view params = {}) {
    std::string line = R"({"version":"0.1","id":")" + std::string(id) + R"(","method":")" + std::string(method) + '"';
    if (!params.empty()) line += R"(,"params":)" + std::string(params);
    return line + "}";
}

// Has no trailing newline, so it can be compared both with a single line read from the agent and,
// with a newline added, with the whole output.
std::string not_found(std::string_view id, std::string_view method) {
    return R"({"version":"0.1","id":")" + std::string(id) +
           R"(","error":{"code":-32601,"message":"Method not found: )" + std::string(method) + R"("}})";
}

// Both lines form one string, so a substring match also requires the response trace to follow its
// request directly, with nothing logged in between.
std::string traces(std::string_view id, std::string_view method) {
    return "[IPC] request " + std::string(id) + " method=" + std::string(method) + "\n[IPC] response " +
           std::string(id) + " method=" + std::string(method) + " status=error error=Method not found: " +
           std::string(method) + "\n";
}

// A final line counts whether or not a newline ends it, so tests that need to pin the last newline
// compare the whole output instead.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class StdioProtocol : public ::testing::Test {
protected:
    e2e::SpawnOptions options() const {
        e2e::SpawnOptions out;
        out.env = e2e::isolated_environment(dir_.path());
        return out;
    }

    // The whole run: input written, input closed, everything read.
    e2e::Finished run(std::string_view input) {
        auto done = e2e::run_agent(options(), input, kPatience);
        EXPECT_TRUE(done) << (done ? "" : done.error());
        // After a failed start the caller gets an empty result, with the failure already recorded.
        // A missing status below means the agent ran out of time.
        if (!done) return {};
        EXPECT_TRUE(done->status) << "timed out; stderr:\n" << done->err;
        return std::move(*done);
    }

    static void expect_clean_exit(const e2e::Finished& done) {
        // A fatal assertion leaves only this helper, not the calling test. It has to come first,
        // since the next line dereferences the status.
        ASSERT_TRUE(done.status);
        EXPECT_EQ(done.status->code, 0) << done.err;
        EXPECT_THAT(done.err, Not(HasSubstr(kDeadlineMessage)));
    }

    test_support::TempDir dir_;
};

TEST_F(StdioProtocol, UnknownMethodIsAnsweredAndTraced) {
    const auto done = run(request("7", "no/such/method") + "\n");
    expect_clean_exit(done);
    EXPECT_EQ(done.out, not_found("7", "no/such/method") + "\n");
    EXPECT_THAT(done.err, HasSubstr(traces("7", "no/such/method")));
}

// A protocol method without a body answers as an unknown one, by its exact
// name, in the order asked.
TEST_F(StdioProtocol, UnbuiltMethodsAnswerMethodNotFound) {
    std::string input;
    std::string expected;
    int n = 0;
    std::vector<std::string_view> unbuilt;
    for (const auto& entry : server::method_table()) {
        // The list is taken from the server's own table, so a method drops out of this test once
        // it is given a handler.
        if (entry.handler == nullptr) unbuilt.push_back(entry.name);
    }
    for (const auto name : unbuilt) {
        const server::MethodEntry entry{name};
        // Ids count up from m0, so each answer and trace can be tied to one method even though all
        // the requests go in together.
        const std::string id = "m" + std::to_string(n++);
        input += request(id, entry.name, "{}") + "\n";
        expected += not_found(id, entry.name) + "\n";
    }
    const auto done = run(input);
    expect_clean_exit(done);
    EXPECT_EQ(done.out, expected);
    // Restarted so that the same walk over the names yields the same ids again: the second name is
    // m1 both times.
    n = 0;
    for (const auto name : unbuilt) {
        EXPECT_THAT(done.err, HasSubstr(traces("m" + std::to_string(n++), name)));
    }
}

TEST_F(StdioProtocol, ParseErrorIsAnsweredAndTheNextLineServed) {
    const auto done = run("not json\n" + request("after", "x") + "\n");
    expect_clean_exit(done);
    // The leading n looks like the start of null, and the o at column 2 breaks it, hence the
    // reported position. No id could be read, so the answer carries "unknown".
    EXPECT_EQ(done.out,
              R"({"version":"0.1","id":"unknown","error":{"code":-32700,"message":"Parse error: expected ident at line 1 column 2"}})"
              "\n" +
                  not_found("after", "x") + "\n");
    EXPECT_THAT(done.err,
                HasSubstr("[vedidur-eriza-vadir] Error parsing JSONL protocol message: expected ident at line 1 column 2\n"));
}

// Lines the reader refuses, lines the gate refuses, and lines the gate drops
// in silence, one after the other.
TEST_F(StdioProtocol, EnvelopeAndVersionGate) {
    const auto done = run(
        R"({"version":"0.1","id":7,"method":"m"})" "\n"
        R"({"version":"0.1"})" "\n"
        R"({"version":"0.1","id":"r","result":{}})" "\n"
        R"({"version":"0.1","id":"r","method":5})" "\n"
        R"({"version":"0.1","event":"turn/completed"})" "\n"
        R"({"version":"0.10","id":"v","method":"initialize"})" "\n"
        R"({"version":"0.2","event":"e"})" "\n"
        R"({"id":"w","method":"initialize"})" "\n");
    expect_clean_exit(done);
    // Eight lines go in and five answers come out. The numeric id and the bare version fail to
    // parse, and the columns, 37 and 17, are the lengths of those lines. The result, the method
    // that is a number and the 0.1 event get no answer. Version 0.10 is refused, so it is not read
    // as the number 0.1, and it keeps its id v. The 0.2 event has no id to return, and the line
    // without a version is answered as "unknown" although it names w.
    EXPECT_EQ(lines_of(done.out),
              (std::vector<std::string>{
                  R"({"version":"0.1","id":"unknown","error":{"code":-32700,"message":"Parse error: data did not match any variant of untagged enum MessagePayload at line 1 column 37"}})",
                  R"({"version":"0.1","id":"unknown","error":{"code":-32700,"message":"Parse error: data did not match any variant of untagged enum MessagePayload at line 1 column 17"}})",
                  R"({"version":"0.1","id":"v","error":{"code":-32602,"message":"Unsupported protocol version: 0.10. Expected: 0.1"}})",
                  R"({"version":"0.1","id":"unknown","error":{"code":-32602,"message":"Unsupported protocol version: 0.2. Expected: 0.1"}})",
                  R"({"version":"0.1","id":"unknown","error":{"code":-32700,"message":"Parse error: missing field `version` at line 1 column 32"}})",
              }));
    // Neither the refused version nor the dropped messages reach the dispatcher.
    EXPECT_THAT(done.err, Not(HasSubstr("[IPC]")));
}

// Skill requests with an operation id take the background road, which never
// reaches the dispatcher (no trace lines) but still checks the protocol
// version; without one they are dispatched.
TEST_F(StdioProtocol, BackgroundSkillRequests) {
    // The null operation_id of s1 shows that the key being present is what counts, not its value.
    // s2 is refused for its version before its params matter, and s3 has no key.
    const auto done = run(request("s1", "skills/install", R"({"operation_id":null})") + "\n" +
                          R"({"version":"0.2","id":"s2","method":"skills/discover","params":{"operation_id":"op"}})" "\n" +
                          request("s3", "skills/install", "{}") + "\n");
    expect_clean_exit(done);
    // s1 and s3 get the same error text, so the answers alone cannot tell the two roads apart; the
    // trace checks below do.
    EXPECT_EQ(lines_of(done.out),
              (std::vector<std::string>{
                  R"({"version":"0.1","id":"s1","error":{"code":-32602,"message":"Invalid skill install params: missing field `scope`"}})",
                  R"({"version":"0.1","id":"s2","error":{"code":-32602,"message":"Unsupported protocol version: 0.2. Expected: 0.1"}})",
                  R"({"version":"0.1","id":"s3","error":{"code":-32602,"message":"Invalid skill install params: missing field `scope`"}})",
              }));
    EXPECT_THAT(done.err, Not(HasSubstr("[IPC] request s1")));
    EXPECT_THAT(done.err, Not(HasSubstr("[IPC] request s2")));
    EXPECT_THAT(done.err, HasSubstr("[IPC] request s3 method=skills/install"));
}

TEST_F(StdioProtocol, BlankLinesProduceNothing) {
    // An empty line, one of spaces and a tab, one with only a carriage return, and another empty
    // one.
    const auto done = run("\n   \t  \n\r\n\n");
    expect_clean_exit(done);
    EXPECT_EQ(done.out, "");
    EXPECT_THAT(done.err, Not(HasSubstr("Error parsing")));
}

// Invalid bytes become U+FFFD before the line is read, so the request is
// still served, with the replacement in its place.
TEST_F(StdioProtocol, InvalidUtf8IsReplacedBeforeReading) {
    // The byte FF can never occur in UTF-8. C3 opens a two-byte sequence that 28, an opening
    // parenthesis, cannot complete.
    const auto done = run(request("u\xFF", "bad\xC3\x28") + "\n");
    expect_clean_exit(done);
    // EF BF BD is U+FFFD in UTF-8. Only the C3 is replaced; the parenthesis after it survives as a
    // character of its own.
    EXPECT_EQ(done.out, not_found("u\xEF\xBF\xBD", "bad\xEF\xBF\xBD(") + "\n");
}

TEST_F(StdioProtocol, LastLineWithoutNewlineIsServed) {
    const auto done = run(request("a", "x") + "\n" + request("last", "y"));
    expect_clean_exit(done);
    EXPECT_EQ(done.out, not_found("a", "x") + "\n" + not_found("last", "y") + "\n");
}

TEST_F(StdioProtocol, RequestLongerThanTheReadBufferIsReadWhole) {
    const std::string big(50000, 'p');
    // The second request shows that reading resumes at the right byte after the long line, with
    // nothing lost or left over.
    const auto done = run(request("long", "x", R"({"text":")" + big + R"("})") + "\n" + request("next", "y") + "\n");
    expect_clean_exit(done);
    EXPECT_EQ(done.out, not_found("long", "x") + "\n" + not_found("next", "y") + "\n");
}

// Answers come while the input is still open, one per request, in order.
TEST_F(StdioProtocol, RequestsAreAnsweredInOrderAsTheyArrive) {
    auto agent = e2e::AgentProcess::spawn(options());
    ASSERT_TRUE(agent) << agent.error();
    ASSERT_TRUE(agent->write_stdin(request("first", "a") + "\n" + request("second", "b") + "\n"));
    EXPECT_EQ(agent->read_stdout_line(kPatience), not_found("first", "a"));
    EXPECT_EQ(agent->read_stdout_line(kPatience), not_found("second", "b"));
    // Sent only after two answers have been read, so a server that held its answers back until the
    // end of input would fail above.
    ASSERT_TRUE(agent->write_stdin(request("third", "c") + "\n"));
    EXPECT_EQ(agent->read_stdout_line(kPatience), not_found("third", "c"));
    const auto done = agent->finish(kPatience);
    expect_clean_exit(done);
    // The three answers were already taken line by line, so anything left here would be an extra
    // one.
    EXPECT_EQ(done.out, "");
}

TEST_F(StdioProtocol, EndOfInputWithNothingRunningExitsCleanly) {
    const auto done = run("");
    expect_clean_exit(done);
    EXPECT_EQ(done.out, "");
}

TEST_F(StdioProtocol, ClosedStdoutEndsWithStatusOne) {
    auto opts = options();
    opts.stdout_closed = true;
    // Calls run_agent directly, because run offers no way to pass changed options.
    auto done = e2e::run_agent(opts, request("1", "x") + "\n" + request("2", "y") + "\n", kPatience);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->status);
    EXPECT_EQ(done->status->code, 1);
    // 32 is EPIPE on Linux. The write has to fail with that error rather than the process dying of
    // SIGPIPE, or this message could not be printed.
    EXPECT_THAT(done->err, HasSubstr("Error: Broken pipe (os error 32)\n"));
    // The loop stopped at the failed write: the second request was never read.
    EXPECT_THAT(done->err, Not(HasSubstr("[IPC] request 2")));
    EXPECT_THAT(done->err, Not(HasSubstr(kDeadlineMessage)));
}

// Standard input that cannot be read (a directory) ends the server with the
// read error, without the shutdown sequence.
TEST_F(StdioProtocol, UnreadableStdinEndsWithStatusOne) {
    const std::string err_path = (dir_.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A directory can be opened read-only, but read on it fails with EISDIR, so the error arises
    // at the agent's first read and not at its start.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/", O_RDONLY | O_DIRECTORY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string exe = e2e::agent_path().string();
    // posix_spawn wants pointers to non-const characters but does not change the strings. The list
    // must end with a null pointer.
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    pid_t waited = 0;
    // waitpid gives 0 while the child runs, its pid once it has ended and -1 on an error. After an
    // error the status would still be the initial 0, which reads as exit code 0 and fails the
    // check for 1.
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Still running at the deadline: the child is killed and then waited for, so that it does not
    // outlive the test or stay behind as a zombie.
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the agent did not end";
    }
    // The exit code is only meaningful after a normal exit, so a death by signal has to be ruled
    // out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(err_path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(err, HasSubstr("Error: Is a directory (os error 21)\n"));
}

}  // namespace
