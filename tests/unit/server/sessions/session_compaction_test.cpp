// "session/compact" over a real session store, with a scripted model server
// standing in for the provider.
#include <gtest/gtest.h>

#include <string>

#include "protocol/error_codes.hpp"
#include "server/dispatcher.hpp"
#include "server/server_state.hpp"
#include "support/fake_model_server.hpp"
#include "support/scripted_summary.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::FakeModelServer;
using test_support::ScriptedResponse;

// Drives a manual compaction end to end: a request goes through the dispatcher, the session is
// read from a store in a temporary directory, the scripted model is asked for a summary and, if
// that shrinks the context, a checkpoint event is appended to the journal. The fixture ties the
// store and the model's address to one server state, writes sessions as finished turns and reads
// the journal back to show what changed. A model answer has to be queued or set as the fallback
// before the call that needs it.
constexpr std::string_view kSummary = test_support::kScriptedSummary;

ScriptedResponse answer(std::string_view text) { return test_support::summary_answer(text); }

struct Fixture {
    // Members are destroyed in reverse order, so the state and its hold on the store go before the
    // model server and the directory they use.
    test_support::TempDir dir;
    FakeModelServer model;
    server::ServerState state;

    Fixture() {
        state.session_store = std::make_shared<session::SessionStore>(*session::SessionStore::open(dir.path()));
        // A fresh state has the gateway active; without this switch the base URL and model set
        // below would not be the active provider's.
        state.provider_config.active_provider = records::ProviderKind::CustomOpenAiCompatible;
        state.provider_config.custom.base_url = model.base_url();
        state.provider_config.custom.model = "m1";
    }

    // Standard error is captured so that what the dispatcher logs stays out of the test's output.
    // The answer is dereferenced as it is, so this suits only methods whose answer the dispatcher
    // returns.
    protocol::ProtocolResponse call(json::Value params) {
        testing::internal::CaptureStderr();
        auto answer = server::handle_request(state, protocol::ProtocolRequest{"r", "session/compact", std::move(params)});
        (void)testing::internal::GetCapturedStderr();
        return std::get<protocol::ProtocolResponse>(answer->payload);
    }

    // A finished turn per (request, answer) pair.
    std::string session_with(const std::vector<std::pair<std::string, std::string>>& turns) {
        auto& store = *state.session_store;
        const std::string id = store.create_session(std::nullopt)->session_id;
        int n = 0;
        for (const auto& [user, assistant] : turns) {
            const std::string turn = "t" + std::to_string(++n);
            // These four events, in this order and under one turn id, make a finished turn. EXPECT
            // is used because ASSERT can't be used in a function that returns a value.
            EXPECT_TRUE(store.append_durable_event(id, "user_message", turn, json::Object{{"text", user}}));
            EXPECT_TRUE(store.append_durable_event(id, "turn_started", turn, json::Object{}));
            EXPECT_TRUE(store.append_durable_event(id, "assistant_response", turn, json::Object{{"text", assistant}}));
            EXPECT_TRUE(store.append_durable_event(id, "turn_completed", turn, json::Object{}));
        }
        return id;
    }

    std::vector<records::SessionEvent> events(const std::string& id) {
        return state.session_store->load_events_verified(id).value();
    }
};

json::Value params_for(const std::string& id) { return json::Object{{"session_id", id}}; }

// Joins code and message, as in "-32603 SessionStore is not initialized", so that one comparison
// checks both and a mismatch prints both.
std::string error_of(const protocol::ProtocolResponse& response) {
    return response.error ? std::to_string(response.error->code) + " " + response.error->message : "no error";
}

TEST(SessionCompaction, RefusalsInTheirOrder) {
    {
        server::ServerState bare;
        testing::internal::CaptureStderr();
        // Null params and well-formed ones get the same answer, which shows that the store is
        // checked before the params are parsed.
        for (json::Value params : {json::Value(), params_for("s")}) {
            auto answer = server::handle_request(bare, protocol::ProtocolRequest{"r", "session/compact", params});
            EXPECT_EQ(error_of(std::get<protocol::ProtocolResponse>(answer->payload)),
                      "-32603 SessionStore is not initialized");
        }
        (void)testing::internal::GetCapturedStderr();
    }
    Fixture f;
    EXPECT_TRUE(error_of(f.call(json::Object{})).starts_with("-32602 Invalid session compact params: "));
    // The running turn belongs to session "s" while the request names "missing": a turn in another
    // session blocks compaction too, and does so before the metadata is read.
    ASSERT_TRUE(f.state.active_turn->begin(server::ActiveTurn::Registration{"other-turn", "s", {}, std::nullopt}));
    EXPECT_EQ(error_of(f.call(params_for("missing"))),
              "-32602 Wait for the active turn to finish before compacting this chat");
    f.state.active_turn->release("other-turn");
    // With the turn released, the same request gets as far as the store and fails there instead.
    EXPECT_EQ(error_of(f.call(params_for("missing"))),
              "-32603 Could not read session metadata: Session not found: missing");
}

TEST(SessionCompaction, NothingEligibleLeavesTheJournalAlone) {
    Fixture f;
    const std::string id = f.session_with({{"only request", "ok"}});
    const auto before = f.events(id).size();
    // The latest request is never summarised; its answer is, so a first manual
    // compaction asks for a summary. Here the model's summary is larger than
    // the answer, so it is refused as ineffective.
    f.model.set_fallback(answer(kSummary));
    const auto rejected = f.call(params_for(id));
    ASSERT_TRUE(rejected.result) << error_of(rejected);
    // A summary that doesn't help is reported as a result with a reason, not as a protocol error.
    EXPECT_EQ(*rejected.result->find("compacted"), json::Value(false));
    EXPECT_EQ(*rejected.result->find("reason"),
              json::Value("The model summary did not safely reduce the context. The previous context and checkpoint "
                          "were preserved."));
    // The refused summary must leave no trace, so the event count is the same as before the call.
    EXPECT_EQ(f.events(id).size(), before);

    // A session without turns has nothing to summarise, which gives a different reason from the
    // one above.
    const std::string lone = f.state.session_store->create_session(std::nullopt)->session_id;
    const auto empty = f.call(params_for(lone));
    ASSERT_TRUE(empty.result) << error_of(empty);
    EXPECT_EQ(*empty.result->find("compacted"), json::Value(false));
    EXPECT_EQ(*empty.result->find("reason"), json::Value("No eligible context blocks were found"));
    // The full set of stats comes back even when nothing was compacted; adding or removing a field
    // changes this count.
    EXPECT_EQ(empty.result->find("stats")->as_object().size(), 38U);
}

TEST(SessionCompaction, ACheckpointIsWrittenAndRestoredFrom) {
    Fixture f;
    // The 6,000-character answer is what makes the summary a real saving; with an answer as short
    // as "ok" it would be refused, as in the test above.
    const std::string id = f.session_with({{"old task", std::string(6'000, 'a')}, {"latest", "working on it"}});
    f.model.enqueue(answer(kSummary));
    const auto first = f.call(params_for(id));
    ASSERT_TRUE(first.result) << error_of(first);
    EXPECT_EQ(*first.result->find("compacted"), json::Value(true));
    // On success the reason is left out altogether, not set to null.
    EXPECT_EQ(first.result->find("reason"), nullptr);
    EXPECT_LT(first.result->find("after")->find("estimated_tokens")->as_u64(),
              first.result->find("before")->find("estimated_tokens")->as_u64());

    const auto events = f.events(id);
    // This refers into the local vector, which therefore has to outlive it.
    const records::SessionEvent& checkpoint = events.back();
    EXPECT_EQ(checkpoint.event_kind, "context_compacted");
    // The checkpoint belongs to the session as a whole, so it carries no turn id.
    EXPECT_EQ(checkpoint.turn_id, std::nullopt);
    EXPECT_EQ(*checkpoint.payload.find("source"), json::Value("hybrid_context_compactor"));
    // The journal has to record the same figures that the caller was given.
    EXPECT_EQ(*checkpoint.payload.find("stats"), *first.result->find("stats"));
    EXPECT_EQ(*checkpoint.payload.find("after"), *first.result->find("after"));
    EXPECT_EQ(*checkpoint.payload.find("before"), *first.result->find("before"));
    const auto& blocks = checkpoint.payload.find("context_blocks")->as_array();
    // The summary, then the latest request; every answer is summarised.
    ASSERT_EQ(blocks.size(), 2U);
    // "old task" has no block of its own any more: of the two requests only the latest is kept
    // word for word.
    EXPECT_TRUE(blocks[0].find("AssistantResponse")->find("text")->as_string().starts_with("[Model-generated"));
    EXPECT_EQ(*blocks[1].find("UserMessage")->find("content"), json::Value("latest"));

    // The next compaction starts from the checkpoint: it already holds a
    // summary and fits, so no model call and nothing new in the journal.
    const auto second = f.call(params_for(id));
    ASSERT_TRUE(second.result) << error_of(second);
    // Equal estimates show that the second run measured the context the checkpoint holds, not the
    // longer history before it.
    EXPECT_EQ(second.result->find("before")->find("estimated_tokens")->as_u64(),
              first.result->find("after")->find("estimated_tokens")->as_u64());
    // The count covers both calls, and the one request is the first compaction's.
    EXPECT_EQ(f.model.requests().size(), 1U);
}

}  // namespace
