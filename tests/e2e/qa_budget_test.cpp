// The QA budget across processes: agents sharing one ledger folder, where
// the owner lock gives one of them the active scope; and a runtime killed
// in the middle of a budgeted request, whose request the next agent to open
// the ledger marks as of unknown usage without ever lowering what was spent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/protocol_client.hpp"
#include "http/client.hpp"
#include "providers/capabilities.hpp"
#include "providers/model_provider.hpp"
#include "qa_budget/budgeted_provider.hpp"
#include "support/fake_model_server.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "unit/qa_budget/qa_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string enable_params(std::string_view scope) {
    return R"({"scope_id":")" + std::string(scope) + R"(","max_requests":4,"max_output_tokens_per_request":2048,)"
    R"("max_estimated_input_tokens_per_request":50000,"max_reported_input_tokens":4000000,)"
    R"("baseline_reported_input_tokens":3731068,"baseline_cached_input_tokens":2687533,)"
    R"("baseline_output_tokens":195161,"prior_unresolved_requests":0,"operator_authorized":true})";
}

std::string qa_folder_param(const fs::path& folder) { return R"(,"qa_budget_storage_root":)" + e2e::quoted(folder.string()); }

json::Value member_of(const std::string& line, std::string_view key, std::string_view inner) {
    const json::Value outer = e2e::ProtocolClient::member(line, key);
    const json::Value* found = outer.find(inner);
    return found != nullptr ? *found : json::Value();
}

TEST(QaBudgetE2e, TwoAgentsOnOneLedgerFolderLetOnlyTheOwnerChangeIt) {
    test_support::TempDir dir;
    const fs::path shared = dir.path() / "qa";
    e2e::ProtocolClient first(dir.path() / "env-a");
    e2e::ProtocolClient second(dir.path() / "env-b");
    ASSERT_THAT(first.initialize(dir.path() / "store-a", qa_folder_param(shared)), HasSubstr(R"("result")"));
    ASSERT_THAT(second.initialize(dir.path() / "store-b", qa_folder_param(shared)), HasSubstr(R"("result")"));

    const std::string enabled = first.call("qa_budget/enable", enable_params("qa-run"));
    EXPECT_EQ(member_of(enabled, "result", "consistency"), json::Value("controller_owned"));

    // The second agent opened the folder before the scope existed: it may
    // look, but not take the scope, nor end it.
    const std::string stolen = second.call("qa_budget/enable", enable_params("mine"));
    EXPECT_EQ(member_of(stolen, "error", "code"), json::Value(-32602));
    EXPECT_THAT(member_of(stolen, "error", "message").as_string(),
                StartsWith("cannot acquire exclusive QA scope ownership: "));
    const std::string ended = second.call("qa_budget/disable", R"({"operator_authorized":true})");
    EXPECT_THAT(member_of(ended, "error", "message").as_string(), StartsWith("QA ledger is owned by another runtime: "));
    const std::string seen = second.call("qa_budget/status");
    EXPECT_EQ(member_of(seen, "result", "observation"), json::Value("unlocked_disk_snapshot"));
    EXPECT_EQ(member_of(seen, "result", "authoritative"), json::Value(false));
    EXPECT_EQ(member_of(seen, "result", "scope_id"), json::Value("qa-run"));

    // A third agent started while the scope is held finds the ledger
    // unavailable for its whole life.
    e2e::ProtocolClient third(dir.path() / "env-c");
    ASSERT_THAT(third.initialize(dir.path() / "store-c", qa_folder_param(shared)), HasSubstr(R"("result")"));
    EXPECT_EQ(third.call("qa_budget/status"),
              R"({"version":"0.1","id":"2","error":{"code":-32603,"message":"QA ledger status is unknown because the )"
              R"(ledger is unavailable","data":{"kind":"qa_budget_ledger_unavailable"}}})");
    EXPECT_THAT(third.call("qa_budget/enable", enable_params("other")),
                HasSubstr(R"("message":"QA ledger is unavailable: QA scope is active in another runtime: )"));

    // The owner ends the scope; the lock goes with it.
    EXPECT_EQ(member_of(first.call("qa_budget/disable", R"({"operator_authorized":true})"), "result", "enabled"),
              json::Value(false));
    EXPECT_EQ(member_of(second.call("qa_budget/status"), "result", "status_state"), json::Value("disabled"));
    EXPECT_TRUE(first.finish().status);
    EXPECT_TRUE(second.finish().status);
    EXPECT_TRUE(third.finish().status);
}

// In a child process: opens the ledger, enables the scope, sends one
// budgeted request and reports on `ready` once the response is streaming;
// then waits to be killed. Never returns.
[[noreturn]] void budgeted_request_until_killed(const fs::path& folder, const std::string& base_url, int ready) {
    auto budget = qa_budget::QaBudget::open(folder);
    qa_budget::QaBudgetConfig config = qa_test::accepted_config();
    config.max_output_tokens_per_request = 2048;
    if (!budget->enable_scope("qa-run", config, true)) ::_exit(2);
    auto settings = providers::default_non_secret_config();
    settings.active_provider = records::ProviderKind::CustomOpenAiCompatible;
    settings.custom.base_url = base_url;
    settings.custom.model = "m1";
    records::ModelCapabilityMetadata caps;
    caps.model_id = "m1";
    caps.provenance = records::CapabilityProvenance::ProviderReported;
    caps.supported_parameters = std::vector<std::string>{"max_tokens"};
    settings.custom.capabilities = caps;
    auto client = http::Client::create();
    if (!client) ::_exit(3);
    auto provider = qa_budget::wrap_with_qa_budget(
        providers::OpenAiCompatibleProvider::with_client(settings, "sk", *client), budget);
    providers::ProviderRequest request;
    providers::ProviderMessage user;
    user.content = "count the files";
    request.messages = {user};
    auto stream = provider->stream_chat(request);
    if (!stream || !stream->next()) ::_exit(4);
    const char byte = 'r';
    if (::write(ready, &byte, 1) != 1) ::_exit(5);
    for (;;) ::pause();
}

TEST(QaBudgetE2e, ARuntimeKilledMidRequestLeavesItUnresolvedForTheNextStart) {
    test_support::TempDir dir;
    const fs::path folder = dir.path() / "qa";
    // The child is forked before the model server starts its thread: a fork
    // taken while another thread holds an allocator lock can leave the child
    // stuck forever. The child learns the server's address through a pipe.
    int url_fds[2];
    ASSERT_EQ(::pipe2(url_fds, O_CLOEXEC), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(url_fds[1]);
        ::close(pipe_fds[0]);
        std::string url;
        char chunk[256];
        for (ssize_t n; (n = ::read(url_fds[0], chunk, sizeof chunk)) > 0;) url.append(chunk, static_cast<std::size_t>(n));
        budgeted_request_until_killed(folder, url, pipe_fds[1]);
    }
    ::close(url_fds[0]);
    test_support::FakeModelServer server;
    auto stalled = test_support::ScriptedResponse::sse(
        {R"({"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":30}})"});
    stalled.stall_after_writes = true;  // the usage came, the end never does
    server.enqueue(stalled);
    const std::string url = server.base_url();
    const bool sent = ::write(url_fds[1], url.data(), url.size()) == static_cast<ssize_t>(url.size());
    ::close(url_fds[1]);
    EXPECT_TRUE(sent);
    ::close(pipe_fds[1]);
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const bool streaming = ::poll(&ready, 1, 30'000) == 1 && (ready.revents & POLLIN) != 0;
    char byte = 0;
    const bool reported = streaming && ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
    ::kill(child, SIGKILL);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(reported) << "the child never reached the stream; exit status " << wait_status;
    ASSERT_TRUE(WIFSIGNALED(wait_status));

    // The request went out recorded "in_flight"; the usage it streamed was
    // never settled.
    const std::string before = test_support::read_bytes(folder / "qa-budget-v1.json");
    EXPECT_THAT(before, HasSubstr(R"("estimated_input_tokens":)"));
    EXPECT_THAT(before, HasSubstr(R"("state":"in_flight")"));
    EXPECT_THAT(before, HasSubstr(R"("cumulative_reported_input_tokens":3731068,)"));
    EXPECT_THAT(server.requests().at(0).body, HasSubstr(R"("max_tokens":2048)"));

    // The next agent to start on the folder takes the orphaned scope over and
    // closes the request as unresolved; spending stays as recorded.
    e2e::ProtocolClient next(dir.path() / "env");
    ASSERT_THAT(next.initialize(dir.path() / "store", qa_folder_param(folder)), HasSubstr(R"("result")"));
    const std::string after = test_support::read_bytes(folder / "qa-budget-v1.json");
    EXPECT_THAT(after, HasSubstr(R"("state":"unresolved","reported_input_tokens":null)"));
    EXPECT_THAT(after, HasSubstr(R"("cumulative_reported_input_tokens":3731068,)"));
    const std::string status = next.call("qa_budget/status");
    EXPECT_EQ(member_of(status, "result", "observation"), json::Value("controller_owned"));
    EXPECT_EQ(member_of(status, "result", "unresolved_requests"), json::Value(1));
    EXPECT_EQ(member_of(status, "result", "requests_counted"), json::Value(1));
    EXPECT_EQ(member_of(status, "result", "reported_input_tokens"), json::Value(3731068));
    EXPECT_EQ(member_of(next.call("qa_budget/disable", R"({"operator_authorized":true})"), "error", "message"),
              json::Value("QA mode cannot be disabled while request usage is in flight or unresolved"));
    EXPECT_TRUE(next.finish().status);
}

}  // namespace
