// The request handler's defaults and validators, and the server state's
// fresh values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "server/request_defaults_and_checks.hpp"
#include "server/server_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Pins the values the request handler falls back to and the inputs it turns down, by calling its
// free functions directly with no dispatcher in between. A validator gives back either the
// accepted value or an error text, which the tests compare whole or by its fixed start, while the
// lookup helpers answer nullopt or a null pointer for what they can't find. Each test builds its
// own state, and those that need the disk work in a temporary directory of their own.
TEST(RequestDefaults, GeneratedTurnIdsAreDistinctEvenWithinOneMillisecond) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.insert(server::default_turn_id());
    // The set drops duplicates, so a single repeated id would leave 999.
    EXPECT_EQ(ids.size(), 1000u);
    // The whole string has to match: exactly thirteen digits, a dash and at least one more digit.
    EXPECT_TRUE(std::regex_match(*ids.begin(), std::regex("turn-[0-9]{13}-[0-9]+")));
}

TEST(RequestDefaults, SkillIdentityIsOneTo256PrintableBytes) {
    const std::string ok_256(256, 'a');
    // ok_256 sits exactly on the upper limit and one more 'a' makes 257 bytes. The bytes c2 85 are
    // valid UTF-8 for U+0085, a control character, and are refused, while c3 a9 (é) passes: bytes
    // above 0x7f are not refused as such.
    const std::pair<std::string, bool> cases[] = {
        {"my skill/v2", true}, {ok_256, true},         {"", false},       {ok_256 + "a", false},
        {"a\nb", false},       {"tab\there", false},    {"del\x7f", false}, {"c1\xc2\x85", false},
        {"caf\xc3\xa9", true},
    };
    for (const auto& [name, accepted] : cases) {
        auto checked = server::printable_name_or_none(name);
        EXPECT_EQ(checked.has_value(), accepted) << name;
        // An accepted name comes back unchanged, and every refusal here carries the same text.
        EXPECT_EQ(checked ? *checked : checked.error(), accepted ? name : "skill identity is invalid");
    }
}

TEST(RequestDefaults, WorkspaceRootMustResolveToADirectory) {
    test_support::TempDir dir;
    fs::create_directory(dir.path() / "ws");
    fs::create_directory_symlink(dir.path() / "ws", dir.path() / "link");
    std::ofstream(dir.path() / "file") << "x";

    // The first link leads to ws, ".." then goes to the directory that holds ws, and the second
    // link leads to ws again, so the answer has no link left in it.
    EXPECT_EQ(server::validate_workspace_root(dir.path() / "link" / ".." / "link"), fs::canonical(dir.path() / "ws"));
    auto missing = server::validate_workspace_root(dir.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(),
                StartsWith("Failed to canonicalize workspace root '" + (dir.path() / "absent").string() + "': "));
    auto file = server::validate_workspace_root(dir.path() / "." / "file");
    ASSERT_FALSE(file);
    // The message quotes the resolved path, without the "." that was passed in; a path that can't
    // be resolved is quoted as given.
    EXPECT_EQ(file.error(), "Workspace root path '" + fs::canonical(dir.path() / "file").string() + "' is not a directory");
}

TEST(RequestDefaults, EffectiveWorkspaceRoot) {
    using server::effective_workspace_root;
    const std::optional<std::string> none;
    // A blank root still counts as given: it yields nothing instead of falling back to the
    // default.
    EXPECT_EQ(effective_workspace_root(std::string(" \t"), std::string("/default")), std::nullopt);
    // Blanks are only looked at to decide whether the root is empty; the value itself is not
    // trimmed.
    EXPECT_EQ(effective_workspace_root(std::string(" /mine "), std::string("/default")), " /mine ");
    EXPECT_EQ(effective_workspace_root(none, std::string("/default")), "/default");
    // An empty default counts as no default at all.
    EXPECT_EQ(effective_workspace_root(none, std::string()), std::nullopt);
    EXPECT_EQ(effective_workspace_root(none, none), std::nullopt);
}

TEST(RequestDefaults, ContextBudgetAndMetadataFallBackQuietly) {
    server::ServerState state;
    // No session store is set yet, and that too must give nullopt.
    EXPECT_EQ(server::resolve_context_budget(state, "sess-1"), std::nullopt);
    test_support::TempDir dir;
    state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(dir.path()));
    auto meta = state.session_store->create_session("x");
    EXPECT_EQ(server::resolve_context_budget(state, meta->session_id), std::nullopt);
    ASSERT_TRUE(state.session_store->set_max_context_tokens(meta->session_id, 9000));
    EXPECT_EQ(server::resolve_context_budget(state, meta->session_id), 9000u);
    EXPECT_EQ(server::load_session_metadata_opt(state, "missing"), std::nullopt);
}

TEST(ServerStateDefaults, AFreshStateHasTheGatewayOnTheDefaultModel) {
    server::ServerState state;
    EXPECT_EQ(state.provider_config.active_provider, records::ProviderKind::MoradelGateway);
    EXPECT_EQ(state.provider_config.moradel.model, "default-model");
    EXPECT_EQ(state.provider_config.moradel.reasoning_effort, records::NormalizedReasoning::Auto);
    EXPECT_EQ(state.provider_config.custom.base_url, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(state.provider_config.custom.model, "default-model");
    EXPECT_FALSE(state.session_store);
    EXPECT_FALSE(state.qa_budget);
    EXPECT_FALSE(state.initialized);
    // The queue is dereferenced without a check, so it has to exist in a fresh state, unlike the
    // session store above.
    EXPECT_FALSE(state.queue->blocked());
}

TEST(ServerStateDefaults, QueueLookups) {
    server::QueueEntries queue(3);
    // q1 and q3 share session s1, so a lookup by session alone could not tell them apart.
    const char* ids[][3] = {{"q1", "s1", "t1"}, {"q2", "s2", "t2"}, {"q3", "s1", "t3"}};
    for (std::size_t i = 0; i < 3; ++i) {
        queue[i].record.queue_id = ids[i][0];
        queue[i].record.session_id = ids[i][1];
        queue[i].record.request.turn_id = ids[i][2];
    }
    EXPECT_TRUE(server::queue_has_session(queue, "s2"));
    EXPECT_FALSE(server::queue_has_session(queue, "s9"));
    EXPECT_EQ(server::queue_position(queue, "q3"), 2u);
    // q2 exists, but under s2: the queue id and the session must both match.
    EXPECT_EQ(server::find_queue_entry(queue, "q2", "s1"), nullptr);
    // The pointer leads into the queue itself, not to a copy of the entry.
    EXPECT_EQ(server::find_queue_entry(queue, "q3", "s1"), &queue[2]);
    EXPECT_EQ(server::find_queue_entry_by_turn(queue, "t2", "s2"), &queue[1]);
    EXPECT_EQ(server::find_queue_entry_by_turn(queue, "t2", "s1"), nullptr);
}

}  // namespace
