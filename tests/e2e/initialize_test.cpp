// `initialize` seen from a front end: the answer, ownership of the storage
// root between processes, recovery of what a stopped process left behind,
// and the refusal of a journal that cannot be trusted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/protocol_client.hpp"
#include "session/queue_records.hpp"
#include "session/store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts the real agent through ProtocolClient on folders of its own temporary directory
// and checks the raw response line, then stderr or what is left on disk. The recovery tests first
// write a session in-process through SessionStore and let that store go before an agent opens the
// same root. Request ids count up from 1 per client, so the id in an expected line depends on how
// many calls came before it.
constexpr std::string_view kOldUnreferenced = "0f8fad5b-d9cb-469f-a165-70867728950e.pdf";
constexpr std::string_view kYoungUnreferenced = "7c9e6679-7425-40de-944b-e07fc1f90ae7.png";

// The agent's own --build-info output, parsed and rewritten compactly so it can be spliced into an
// expected response line. A failed run or unparsable output records a failure and yields an empty
// string.
std::string build_info_value() {
    e2e::SpawnOptions options;
    options.args = {"--build-info"};
    auto done = e2e::run_agent(options);
    EXPECT_TRUE(done);
    auto value = json::parse_value(done ? done->out : "");
    EXPECT_TRUE(value);
    return value ? json::write_compact(*value) : "";
}

// Moves the modification time back, so 200 days becomes 4800 hours before now.
void age_days(const fs::path& path, int days) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

void place_attachments(const fs::path& root) {
    fs::create_directories(root / "attachments");
    std::ofstream(root / "attachments" / kOldUnreferenced) << "old";
    std::ofstream(root / "attachments" / kYoungUnreferenced) << "young";
    // Ageing has to follow the writes, since writing sets the modification time again. The two
    // ages must stay on either side of the agent's pruning limit: 200 days is removed, 30 days is
    // kept.
    age_days(root / "attachments" / kOldUnreferenced, 200);
    age_days(root / "attachments" / kYoungUnreferenced, 30);
}

// A session whose turn was running when its process stopped, and an old and
// a young attachment that nothing refers to.
std::string seed_session_with_open_turn(const fs::path& root) {
    // The store is local to this helper, so it is gone before the caller starts an agent on the
    // root.
    auto store = *session::SessionStore::open(root);
    const std::string id = store.create_session("work")->session_id;
    // With no later event ending turn-1, the journal shows a turn still open.
    EXPECT_TRUE(store.append_durable_event(id, "turn_started", "turn-1", json::Object{}));
    place_attachments(root);
    return id;
}

int count_of(const std::vector<records::SessionEvent>& events, std::string_view kind) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.event_kind == kind; }));
}

TEST(InitializeE2e, AnswersWithTheAgentsIdentity) {
    test_support::TempDir dir;
    e2e::ProtocolClient client(dir.path() / "env");
    // The extra text starts with a comma because initialize() pastes it between the storage root
    // and the closing brace.
    const std::string line = client.initialize(dir.path() / "root", R"(,"workspace_root":"/w")");
    EXPECT_EQ(line, R"({"version":"0.1","id":"1","result":{"agent_build":)" + build_info_value() +
                        R"(,"agent_name":"vedidur-eriza-vadir","agent_version":"1.2.2","benchmark_tool_policy":null,)"
                        R"("protocol_version":"0.1","status":"initialized"}})");
    // Finishing first gives the complete stderr to search.
    auto done = client.finish();
    EXPECT_THAT(done.err, HasSubstr("[vedidur-eriza-vadir] Initialized by client: fe v1.0\n"));
    EXPECT_THAT(done.err, HasSubstr("[IPC] response 1 method=initialize status=ok\n"));
}

TEST(InitializeE2e, TheDefaultRootIsPrivateAndAPlantedOneIsRefused) {
    test_support::TempDir dir;
    {
        // The initialize() helper always sends a storage root, so call() is used here to leave it
        // out and get the default under the temporary folder.
        e2e::ProtocolClient client(dir.path());
        EXPECT_THAT(client.call("initialize", R"({"client_name":"fe","client_version":"1"})"),
                    HasSubstr(R"("status":"initialized")"));
    }
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link would not pass with its target's mode.
    ASSERT_EQ(::lstat((dir.path() / "tmp" / "moradel_zaver_storage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((dir.path() / "tmp" / "moradel_zaver_storage" / ".runtime-owner.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    test_support::TempDir other;
    fs::create_directory(other.path() / "elsewhere");
    fs::create_directories(other.path() / "tmp");
    fs::create_directory_symlink(other.path() / "elsewhere", other.path() / "tmp" / "moradel_zaver_storage");
    e2e::ProtocolClient client(other.path());
    const std::string line = client.call("initialize", R"({"client_name":"fe","client_version":"1"})");
    EXPECT_THAT(line, HasSubstr(R"({"code":-32603,"message":"Could not acquire exclusive runtime ownership for this )"
                                R"(session store: Refusing unsafe storage root: )"));
    // An empty target shows that the agent wrote nothing through the link before refusing.
    EXPECT_TRUE(fs::is_empty(other.path() / "elsewhere"));
}

TEST(InitializeE2e, ASecondProcessCannotOwnTheSameRoot) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    e2e::ProtocolClient first(dir.path() / "env1");
    // Without a first owner, the refusal below would prove nothing, so the test stops here.
    ASSERT_THAT(first.initialize(root), HasSubstr(R"("status":"initialized")"));
    {
        e2e::ProtocolClient second(dir.path() / "env2");
        // The two clients have separate environments and share only the root. The last raw string
        // needs its own delimiter because the message contains a parenthesis followed by a quote.
        EXPECT_EQ(second.initialize(root),
                  R"({"version":"0.1","id":"1","error":{"code":-32603,"message":"Could not acquire exclusive runtime )"
                  R"-(ownership for this session store: Resource temporarily unavailable (os error 11)"}})-");
        // The refusal is not traced as a response.
        auto done = second.finish();
        EXPECT_THAT(done.err, Not(HasSubstr("[IPC] response 1")));
    }
    // The first still serves its store; once it ends, the root is free.
    EXPECT_EQ(first.call("session/list"), R"({"version":"0.1","id":"2","result":[]})");
    // The first agent must have ended before the third tries to take the root.
    first.finish();
    e2e::ProtocolClient third(dir.path() / "env3");
    EXPECT_THAT(third.initialize(root), HasSubstr(R"("status":"initialized")"));
}

TEST(InitializeE2e, InterruptedTurnsAreClosedOnceAndUnreferencedOldAttachmentsGo) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const std::string id = seed_session_with_open_turn(root);
    // The first run closes the turn and the second must find nothing left to close, so the count
    // below stays at 1 instead of 2.
    for (int run = 0; run < 2; ++run) {
        e2e::ProtocolClient client(dir.path() / "env");
        EXPECT_THAT(client.initialize(root), HasSubstr(R"("status":"initialized")"));
    }
    auto store = *session::SessionStore::open(root);
    auto events = store.load_events_verified(id);
    ASSERT_TRUE(events);
    EXPECT_EQ(count_of(*events, "turn_interrupted"), 1);
    EXPECT_EQ(events->back().payload, json::Value(json::Object{{"reason", "Process exited before turn completion"}}));
    EXPECT_EQ(store.read_metadata(id)->status, records::SessionStatus::Interrupted);
    EXPECT_FALSE(fs::exists(root / "attachments" / kOldUnreferenced));
    EXPECT_TRUE(fs::exists(root / "attachments" / kYoungUnreferenced));
}

TEST(InitializeE2e, ACorruptJournalIsRefusedAndNothingIsPruned) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    const std::string id = seed_session_with_open_turn(root);
    std::ofstream(root / "sessions" / id / "events.jsonl", std::ios::app) << "{\"seq_num\":\n";

    e2e::ProtocolClient client(dir.path() / "env");
    EXPECT_EQ(client.initialize(root),
              R"({"version":"0.1","id":"1","error":{"code":-32013,"message":"Could not safely recover sessions )"
              R"(because a journal is incomplete or corrupt: Corrupted session event log: session )" + id +
                  R"( has invalid JSON at line 2: EOF while parsing a value at line 1 column 11",)"
              R"("data":{"kind":"idempotency_journal_unavailable"}}})");
    // A successful recovery removes this same file, so its survival shows that pruning was not
    // reached.
    EXPECT_TRUE(fs::exists(root / "attachments" / kOldUnreferenced));
    // The open turn was not closed either.
    std::ifstream journal(root / "sessions" / id / "events.jsonl");
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, Not(HasSubstr("turn_interrupted")));
}

TEST(InitializeE2e, StoreBackedMethodsNeedInitializeFirst) {
    test_support::TempDir dir;
    e2e::ProtocolClient client(dir.path());
    // Starts after the id, so each expectation below supplies only its own number; refused calls
    // use up ids too.
    const std::string refused = R"(,"error":{"code":-32603,"message":"SessionStore is not initialized"}})";
    EXPECT_EQ(client.call("session/list"), R"({"version":"0.1","id":"1")" + refused);
    // A missing store wins over missing parameters.
    EXPECT_EQ(client.call("session/open"), R"({"version":"0.1","id":"2")" + refused);
    EXPECT_EQ(client.call("session/create", "{}"), R"({"version":"0.1","id":"3")" + refused);
    // Parameters of the wrong type get the same answer, as do the plausible ones in the next call,
    // so the store is checked before the parameters.
    EXPECT_EQ(client.call("session/rename", "7"), R"({"version":"0.1","id":"4")" + refused);
    EXPECT_EQ(client.call("session/delete", R"({"session_id":"x"})"), R"({"version":"0.1","id":"5")" + refused);
    EXPECT_EQ(client.call("session/context_budget", "null"), R"({"version":"0.1","id":"6")" + refused);
    // Nothing was created under the default root.
    EXPECT_FALSE(fs::exists(dir.path() / "tmp" / "moradel_zaver_storage"));
}

}  // namespace
